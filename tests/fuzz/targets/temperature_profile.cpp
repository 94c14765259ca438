// The temperature-profile parser: any text gives a profile the sensor can follow, or a one-line
// error naming the line at fault.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include "devices/ds18b20.hpp"
#include "devices/temperature_profile.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace ksim;

// The profile holds its points' values and is linear in between, inside the sensor's range.
void check_profile(const TemperatureProfile& profile) {
    const auto& points = profile.points();
    FUZZ_CHECK(!points.empty(), "a profile without points");
    // Picos reach about 1.8e7 s; later points are only held.
    constexpr double kLastSeconds = 1.8e7;
    auto in_range = [](double c) { return c >= Ds18b20::kMinCelsius && c <= Ds18b20::kMaxCelsius; };
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        FUZZ_CHECK(p.seconds >= 0 && in_range(p.celsius), "point {} s, {} degC", p.seconds, p.celsius);
        if (i == 0) continue;
        const auto& before = points[i - 1];
        FUZZ_CHECK(p.seconds > before.seconds, "time {} s after {} s", p.seconds, before.seconds);
        if (p.seconds > kLastSeconds) continue;
        const auto middle = static_cast<Picos>((before.seconds + p.seconds) / 2 * static_cast<double>(kPsPerSecond));
        const double v = profile.at(middle);
        const double low = std::min(before.celsius, p.celsius), high = std::max(before.celsius, p.celsius);
        FUZZ_CHECK(v >= low - 1e-9 && v <= high + 1e-9, "{} degC at {} ps, between {} and {}", v, middle, low, high);
    }
    for (const Picos t : {Picos{0}, kNever}) {
        const double v = profile.at(t);
        FUZZ_CHECK(std::isfinite(v) && in_range(v), "{} degC at {} ps", v, t);
    }
}

// "NAME:LINE: ..." with a line of the text, or "NAME: ..." when the text has no point at all.
void check_error(const std::string& message, const std::string& name, const std::string& text) {
    fuzz::check_one_line_error(message, name + ":");
    const char* digits = message.data() + name.size() + 1;
    unsigned line = 0;
    const auto [end, ec] = std::from_chars(digits, message.data() + message.size(), line);
    if (ec != std::errc{}) {
        FUZZ_CHECK(message.starts_with(name + ": "), "'{}' names no line", message);
        return;
    }
    const auto lines = static_cast<unsigned>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(*end == ':' && line >= 1 && line <= lines, "'{}' names line {} of {}", message, line, lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name = "input.csv";
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    try {
        check_profile(TemperatureProfile::parse(in, name));
    } catch (const ProfileError& e) {
        check_error(e.what(), name, text);
    }
    return 0;
}
