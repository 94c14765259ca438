#include "devices/temperature_profile.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "devices/ds18b20.hpp"

namespace ksim {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool parse_number(std::string_view text, double& value) {
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() && std::isfinite(value);
}

// Text from the file as a message shows it: quoted, control bytes escaped (a backspace or a carriage
// return would rewrite the terminal's line), and cut short, so the error stays one readable line.
std::string quoted(std::string_view text) {
    constexpr std::size_t kMaxShown = 40;
    std::string out = "'";
    for (const char c : text.substr(0, kMaxShown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            out += fmt::format("\\x{:02X}", byte);
        else
            out += c;
    }
    return out + (text.size() > kMaxShown ? "...'" : "'");
}

std::string number_text(double v) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc{} ? std::string(buf, end) : std::string("?");
}

}  // namespace

TemperatureProfile TemperatureProfile::parse_csv(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw ProfileError(path + ": cannot open: " + std::strerror(errno));
    return parse(in, path);
}

TemperatureProfile TemperatureProfile::parse(std::istream& in, const std::string& source_name) {
    std::vector<Point> points;
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const auto fail = [&](const std::string& why) {
            throw ProfileError(source_name + ":" + std::to_string(number) + ": " + why);
        };
        std::string_view content = line;
        content = trim(content.substr(0, content.find('#')));
        if (content.empty()) continue;
        const auto comma = content.find(',');
        if (comma == std::string_view::npos || content.find(',', comma + 1) != std::string_view::npos)
            fail("expected 'seconds, celsius', got " + quoted(content));
        const auto time_text = trim(content.substr(0, comma));
        const auto value_text = trim(content.substr(comma + 1));
        Point p{};
        if (!parse_number(time_text, p.seconds)) fail("time " + quoted(time_text) + " is not a number");
        if (!parse_number(value_text, p.celsius))
            fail("temperature " + quoted(value_text) + " is not a number");
        if (p.seconds < 0) fail("time " + number_text(p.seconds) + " s is negative");
        if (!points.empty() && p.seconds <= points.back().seconds)
            fail("time " + number_text(p.seconds) + " s is not after the previous point's " +
                 number_text(points.back().seconds) + " s");
        if (p.celsius < Ds18b20::kMinCelsius || p.celsius > Ds18b20::kMaxCelsius)
            fail("temperature " + number_text(p.celsius) + " degC is outside -55..125 degC");
        points.push_back(p);
    }
    if (points.empty()) throw ProfileError(source_name + ": no 'seconds, celsius' points");
    return TemperatureProfile(std::move(points));
}

double TemperatureProfile::at(Picos t) const {
    const double seconds = static_cast<double>(t / kPsPerSecond) +
                           static_cast<double>(t % kPsPerSecond) / static_cast<double>(kPsPerSecond);
    const auto after = std::upper_bound(points_.begin(), points_.end(), seconds,
                                        [](double s, const Point& p) { return s < p.seconds; });
    if (after == points_.begin()) return points_.front().celsius;
    if (after == points_.end()) return points_.back().celsius;
    const Point& a = *(after - 1);
    const Point& b = *after;
    return a.celsius + (b.celsius - a.celsius) * (seconds - a.seconds) / (b.seconds - a.seconds);
}

}  // namespace ksim
