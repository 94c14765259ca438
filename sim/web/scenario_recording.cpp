#include "web/scenario_recording.hpp"

#include <fmt/format.h>

namespace ksim::web {

namespace {

// A YAML double-quoted scalar: the bytes as they are, control characters escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    return out + "\"";
}

// The shortest text that reads back as the same double.
std::string number(double value) { return fmt::format("{}", value); }

std::string step(const Command& command) {
    const auto control = [](const char* part, const char* name, const std::string& value) {
        return fmt::format("  - set-control: {{part-id: {}, control: {}, value: {}}}\n", part, name, value);
    };
    switch (command.kind) {
        case Command::Kind::Temperature: return control("ds18b20", "temperature", number(command.value));
        case Command::Kind::Plugged: return control("ds18b20", "plugged", command.flag ? "1" : "0");
        case Command::Kind::Button: return control("b1", "pressed", command.flag ? "1" : "0");
        case Command::Kind::Console: return fmt::format("  - write-serial: {}\n", quoted(command.text));
        default: return {};
    }
}

}  // namespace

std::string scenario_duration(Picos time) {
    const Picos ns = (time + kPsPerUs / 2000) / (kPsPerUs / 1000);
    if (ns % 1'000'000'000 == 0 && ns != 0) return fmt::format("{}s", ns / 1'000'000'000);
    if (ns % 1'000'000 == 0 && ns != 0) return fmt::format("{}ms", ns / 1'000'000);
    if (ns % 1'000 == 0 && ns != 0) return fmt::format("{}us", ns / 1'000);
    return fmt::format("{}ns", ns);
}

std::string scenario_yaml(const RecordingStart& start, const std::vector<RecordedAction>& actions, Picos end) {
    std::string out = fmt::format("name: recorded\nversion: 1\nboard: {{temp: {}, seed: {}}}\nsteps:\n",
                                  number(start.temperature), start.seed);
    if (!start.sensor) out += step(Command{.kind = Command::Kind::Plugged, .text = {}});
    Picos at = 0;
    for (const RecordedAction& action : actions) {
        const std::string line = step(action.command);
        if (line.empty()) continue;
        if (action.time > at) out += fmt::format("  - delay: {}\n", scenario_duration(action.time - at));
        at = std::max(at, action.time);
        out += line;
    }
    if (end > at) out += fmt::format("  - delay: {}\n", scenario_duration(end - at));
    return out;
}

}  // namespace ksim::web
