#include "session/scenario_yaml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

#include "session/session.hpp"

namespace ksim {

ScenarioError::ScenarioError(const std::string& file, int line, int column, const std::string& message)
    : std::runtime_error(line > 0 ? fmt::format("{}:{}:{}: {}", file, line, column, message)
                                  : fmt::format("{}: {}", file, message)),
      file(file), line(line), column(column), message(message) {}

std::optional<Picos> parse_duration(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"ns", 1e3}, {"us", 1e6}, {"ms", 1e9}, {"s", 1e12}};
    for (const auto& [unit, ps] : kUnits) {
        if (!text.ends_with(unit)) continue;
        std::string_view digits = text.substr(0, text.size() - unit.size());
        while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
        double value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(value) ||
            value < 0 || value * ps > 1e18)
            return std::nullopt;
        return static_cast<Picos>(std::llround(value * ps));
    }
    return std::nullopt;
}

std::string format_duration(Picos ps) {
    static constexpr std::pair<std::string_view, Picos> kUnits[] = {
        {"s", kPsPerSecond}, {"ms", kPsPerMs}, {"us", kPsPerUs}, {"ns", 1000}};
    for (const auto& [unit, size] : kUnits)
        if (ps % size == 0) return fmt::format("{}{}", ps / size, unit);
    return fmt::format("{}ns", static_cast<double>(ps) / 1e3);
}

namespace scenario_yaml {

namespace {

const char* kind_name(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: return "a mapping";
        case YAML::NodeType::Sequence: return "a list";
        case YAML::NodeType::Null: return "nothing";
        default: return "a scalar";
    }
}

}  // namespace

std::string shown(std::string_view text, std::size_t longest) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < longest; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += c < 0x20 || c == 0x7F ? fmt::format("\\x{:02x}", c) : std::string(1, text[i]);
    }
    return text.size() > longest ? out + "..." : out;
}

void Reader::fail(const YAML::Mark& mark, const std::string& message) const {
    // A node made rather than read (a key that is missing) has no place: the file's start stands in.
    throw ScenarioError(file_, std::max(mark.line, 0) + 1, std::max(mark.column, 0) + 1, message);
}

std::string Reader::string(const YAML::Node& node, std::string_view what) const {
    if (!node.IsScalar()) fail(node, fmt::format("{} must be a text, not {}", what, kind_name(node)));
    return node.Scalar();
}

double Reader::number(const YAML::Node& node, std::string_view what, double low, double high) const {
    const std::string text = string(node, what);
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(value))
        fail(node, fmt::format("{} must be a number, not '{}'", what, shown(text)));
    if (value < low || value > high) fail(node, fmt::format("{} {} is outside {} to {}", what, shown(text), low, high));
    return value;
}

std::uint64_t Reader::whole_number(const YAML::Node& node, std::string_view what) const {
    const std::string text = string(node, what);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        fail(node, fmt::format("{} must be a whole number, not '{}'", what, shown(text)));
    return value;
}

bool Reader::boolean(const YAML::Node& node, std::string_view what) const {
    const std::string text = string(node, what);
    if (text == "1" || text == "true") return true;
    if (text == "0" || text == "false") return false;
    fail(node, fmt::format("{} must be 0 or 1 (false or true), not '{}'", what, shown(text)));
}

Picos Reader::duration(const YAML::Node& node, std::string_view what) const {
    const std::string text = string(node, what);
    const auto ps = parse_duration(text);
    if (!ps) fail(node, fmt::format("{} must be a duration with its unit (500ms, 2s, 10us, 100ns), not '{}'", what, shown(text)));
    return *ps;
}

std::string Reader::pin(const YAML::Node& node) const {
    std::string name = string(node, "pin");
    if (!parse_pin(name))
        fail(node, fmt::format("'{}' is not a pin of the STM32F051R8 (PA0-15, PB0-15, PC0-15, PD2, PF0-1, PF4-7)", shown(name)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    return name;
}

void Reader::each_key(const YAML::Node& map, std::string_view what, const std::vector<std::string_view>& known,
                      const std::function<void(const std::string&, const YAML::Node&, const YAML::Node&)>& each) const {
    if (!map.IsMap()) fail(map, fmt::format("{} must be a mapping, not {}", what, kind_name(map)));
    std::set<std::string> seen;
    for (const auto& entry : map) {
        const std::string key = string(entry.first, "a key");
        if (std::find(known.begin(), known.end(), key) == known.end())
            fail(entry.first, fmt::format("unknown key '{}' in {} (known: {})", shown(key), what, fmt::join(known, ", ")));
        if (!seen.insert(key).second) fail(entry.first, fmt::format("'{}' is given twice in {}", shown(key), what));
        each(key, entry.first, entry.second);
    }
}

}  // namespace scenario_yaml
}  // namespace ksim
