// Reads a scenario file into steps, checking all of it before anything runs.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "devices/ds18b20.hpp"
#include "session/scenario.hpp"
#include "session/scenario_board_options.hpp"
#include "session/scenario_yaml.hpp"

namespace ksim {

namespace {

using scenario_yaml::Reader;
using scenario_yaml::shown;

// "{key}" -> value for every parameter, before the text is read.
std::string substitute(std::string_view text, const ScenarioParams& params) {
    std::string out(text);
    for (const auto& [key, value] : params) {
        const std::string token = "{" + key + "}";
        for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + value.size()))
            out.replace(at, token.size(), value);
    }
    return out;
}

std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

class StepReader {
public:
    explicit StepReader(const Reader& reader) : r_(reader) {}

    ScenarioStep read(const YAML::Node& item) {
        if (!item.IsMap()) r_.fail(item, "a step must be a mapping with one step (wait-serial: ..., delay: ...)");
        ScenarioStep step;
        step.line = item.Mark().line + 1;
        std::string name;
        const YAML::Node* body = nullptr;
        const YAML::Node* keyword_node = nullptr;
        YAML::Node key_copy, body_copy;
        for (const auto& entry : item) {
            const std::string key = r_.string(entry.first, "a step's key");
            if (key == "name") {
                name = r_.string(entry.second, "name");
                continue;
            }
            if (keyword_node) r_.fail(entry.first, fmt::format("one step per item: '{}' after '{}'", shown(key), step.keyword));
            step.keyword = key;
            key_copy = entry.first;
            body_copy = entry.second;
            keyword_node = &key_copy;
            body = &body_copy;
        }
        if (!body) r_.fail(item, "the item names no step");
        step.action = action(step.keyword, *keyword_node, *body);
        step.summary = name.empty() ? summary_ : fmt::format("{} ({})", name, summary_);
        return step;
    }

private:
    using Action = ScenarioStep::Action;

    Action action(const std::string& keyword, const YAML::Node& key, const YAML::Node& body) {
        if (keyword == "wait-serial") {
            auto [pattern, timeout] = console_pattern(keyword, body, "timeout", kDefaultWaitTimeout);
            summary_ = fmt::format("wait-serial {}", pattern.describe());
            return step::WaitSerial{std::move(pattern), timeout};
        }
        if (keyword == "expect-serial-not") {
            auto [pattern, window] = console_pattern(keyword, body, "for", kDefaultWaitTimeout);
            summary_ = fmt::format("expect-serial-not {} for {}", pattern.describe(), format_duration(window));
            return step::ExpectSerialNot{std::move(pattern), window};
        }
        if (keyword == "record") return record(body);
        if (keyword == "set-control") return set_control(body);
        if (keyword == "press") return press(body);
        if (keyword == "delay") {
            const Picos d = r_.duration(body, "delay");
            summary_ = fmt::format("delay {}", format_duration(d));
            return step::Delay{d};
        }
        if (keyword == "expect-pin" || keyword == "wait-pin") return pin_step(keyword, body);
        if (keyword == "write-serial") {
            std::string bytes = r_.string(body, "write-serial");
            summary_ = fmt::format("write-serial \"{}\"", printable(bytes));
            return step::WriteSerial{std::move(bytes)};
        }
        r_.fail(key, fmt::format("unknown step '{}' (known: wait-serial, expect-serial-not, record, set-control, "
                                 "press, delay, expect-pin, wait-pin, write-serial)",
                                 shown(keyword)));
    }

    ConsolePattern regex(const YAML::Node& node) {
        const std::string source = r_.string(node, "regex");
        try {
            return ConsolePattern::regex(source);
        } catch (const PatternError& e) {
            // The column of the pattern's fault when the scalar is plain text on one line.
            YAML::Mark mark = node.Mark();
            if (node.Tag() == "?") mark.column += static_cast<int>(e.offset);
            r_.fail(mark, e.what());
        }
    }

    // "text" | {text: ..., LIMIT: ...} | {regex: ..., LIMIT: ...}
    std::pair<ConsolePattern, Picos> console_pattern(const std::string& keyword, const YAML::Node& body,
                                                     const char* limit_key, Picos default_limit) {
        if (body.IsScalar()) {
            if (body.Scalar().empty()) r_.fail(body, fmt::format("{} needs a text to look for", keyword));
            return {ConsolePattern::text(body.Scalar()), default_limit};
        }
        std::optional<ConsolePattern> pattern;
        Picos limit = default_limit;
        r_.each_key(body, keyword, {"text", "regex", limit_key}, [&](const std::string& k, const YAML::Node& key_node, const YAML::Node& v) {
            if (k == limit_key) {
                limit = r_.duration(v, limit_key);
                return;
            }
            if (pattern) r_.fail(key_node, fmt::format("{} takes text or regex, not both", keyword));
            pattern = k == "text" ? ConsolePattern::text(r_.string(v, "text")) : regex(v);
            if (pattern->matches_empty()) r_.fail(v, fmt::format("the {} can match empty console text", k));
        });
        if (!pattern) r_.fail(body, fmt::format("{} needs text or regex", keyword));
        return {std::move(*pattern), limit};
    }

    Action record(const YAML::Node& body) {
        std::optional<ConsolePattern> pattern;
        std::string name;
        Picos timeout = kDefaultWaitTimeout;
        r_.each_key(body, "record", {"regex", "as", "timeout"}, [&](const std::string& k, const YAML::Node& key_node, const YAML::Node& v) {
            if (k == "regex") pattern = regex(v);
            if (k == "regex" && pattern->matches_empty()) r_.fail(v, "the regex can match empty console text");
            if (k == "timeout") timeout = r_.duration(v, "timeout");
            if (k != "as") return;
            name = r_.string(v, "as");
            if (name.empty()) r_.fail(v, "as must name the record");
            if (!records_.insert(name).second) r_.fail(v, fmt::format("a record named '{}' is already kept", shown(name)));
            (void)key_node;
        });
        if (!pattern || name.empty()) r_.fail(body, "record needs regex and as");
        summary_ = fmt::format("record {} as {}", pattern->describe(), name);
        return step::Record{std::move(*pattern), std::move(name), timeout};
    }

    // {part-id: ds18b20, control: temperature|plugged, value: ...} or {part-id: b1, control: pressed, value: 0|1}
    Action set_control(const YAML::Node& body) {
        std::optional<YAML::Node> given[3];  // part-id, control, value
        r_.each_key(body, "set-control", {"part-id", "control", "value"}, [&](const std::string& k, const YAML::Node&, const YAML::Node& v) {
            given[k == "part-id" ? 0 : k == "control" ? 1 : 2] = v;
        });
        if (!given[0] || !given[1] || !given[2]) r_.fail(body, "set-control needs part-id, control and value");
        const YAML::Node &part = *given[0], &control = *given[1], &value = *given[2];
        const std::string part_id = r_.string(part, "part-id");
        const std::string name = r_.string(control, "control");
        summary_ = fmt::format("set-control {}.{} = {}", part_id, name, value.IsScalar() ? value.Scalar() : "?");
        if (part_id == "ds18b20") {
            if (name == "temperature")
                return step::SetTemperature{r_.number(value, "temperature", Ds18b20::kMinCelsius, Ds18b20::kMaxCelsius)};
            if (name == "plugged") return step::SetPlugged{r_.boolean(value, "plugged")};
            r_.fail(control, fmt::format("ds18b20 has no control '{}' (known: temperature, plugged)", shown(name)));
        }
        if (part_id == "b1") {
            if (name == "pressed") return step::SetButton{r_.boolean(value, "pressed")};
            r_.fail(control, fmt::format("b1 has no control '{}' (known: pressed)", shown(name)));
        }
        r_.fail(part, fmt::format("unknown part '{}' (known: ds18b20, b1)", shown(part_id)));
    }

    Action press(const YAML::Node& body) {
        Picos hold = kDefaultPressHold;
        bool has_part = false;
        r_.each_key(body, "press", {"part-id", "ms"}, [&](const std::string& k, const YAML::Node&, const YAML::Node& v) {
            if (k == "ms") {
                hold = static_cast<Picos>(std::llround(r_.number(v, "ms", 0, 1e9) * static_cast<double>(kPsPerMs)));
                return;
            }
            const std::string part_id = r_.string(v, "part-id");
            if (part_id != "b1") r_.fail(v, fmt::format("only b1 can be pressed, not '{}'", shown(part_id)));
            has_part = true;
        });
        if (!has_part) r_.fail(body, "press needs part-id: b1");
        summary_ = fmt::format("press b1 for {}", format_duration(hold));
        return step::Press{hold};
    }

    Action pin_step(const std::string& keyword, const YAML::Node& body) {
        const bool wait = keyword == "wait-pin";
        std::string pin;
        std::optional<bool> high;
        Picos timeout = kDefaultWaitTimeout;
        const std::vector<std::string_view> keys =
            wait ? std::vector<std::string_view>{"pin", "value", "timeout"} : std::vector<std::string_view>{"pin", "value"};
        r_.each_key(body, keyword, keys, [&](const std::string& k, const YAML::Node&, const YAML::Node& v) {
            if (k == "pin") pin = r_.pin(v);
            if (k == "value") high = r_.boolean(v, "value");
            if (k == "timeout") timeout = r_.duration(v, "timeout");
        });
        if (pin.empty() || !high) r_.fail(body, fmt::format("{} needs pin and value", keyword));
        summary_ = fmt::format("{} {} = {}", keyword, pin, *high ? 1 : 0);
        if (wait) return step::WaitPin{pin, *high, timeout};
        return step::ExpectPin{pin, *high};
    }

    const Reader& r_;
    std::string summary_;
    std::set<std::string> records_;
};

}  // namespace

Scenario load_scenario(std::string_view text, const std::string& file, const ScenarioParams& params) {
    const Reader r(file);
    const std::string folder = std::filesystem::path(file).parent_path().string();
    YAML::Node root;
    try {
        root = YAML::Load(substitute(text, params));
    } catch (const YAML::Exception& e) {
        r.fail(e.mark, e.msg);
    }
    if (!root.IsMap()) throw ScenarioError(file, 1, 1, "a scenario is a mapping with name, board and steps");

    Scenario scenario;
    scenario.file = file;
    bool has_steps = false;
    r.each_key(root, "the scenario", {"name", "version", "author", "description", "image", "board", "steps"},
               [&](const std::string& key, const YAML::Node&, const YAML::Node& value) {
                   if (key == "name") scenario.name = r.string(value, "name");
                   if (key == "author" || key == "description") r.string(value, key);
                   if (key == "image") {
                       const std::filesystem::path image = r.string(value, key);
                       scenario.image = (image.is_relative() ? std::filesystem::path(folder) / image : image).lexically_normal().string();
                   }
                   if (key == "version" && r.whole_number(value, "version") != 1)
                       r.fail(value, "this reader knows version 1 only");
                   if (key == "board") {
                       if (value.IsNull()) return;
                       r.each_key(value, "board", board_option_names(),
                                  [&](const std::string& option, const YAML::Node&, const YAML::Node& v) {
                                      apply_board_option(scenario.board, option, v, r, folder);
                                  });
                   }
                   if (key == "steps") {
                       if (!value.IsSequence()) r.fail(value, "steps must be a list");
                       StepReader steps(r);
                       for (const auto& item : value) scenario.steps.push_back(steps.read(item));
                       has_steps = true;
                   }
               });
    if (!has_steps) throw ScenarioError(file, 1, 1, "the scenario has no steps");
    if (scenario.name.empty()) scenario.name = std::filesystem::path(file).stem().string();

    // A case's parameters that are board options take the file's place.
    for (const auto& [key, value] : params) {
        if (!is_board_option(key)) continue;
        const Reader param(fmt::format("{} (parameter {})", file, key));
        YAML::Node node;
        try {
            node = YAML::Load(value);
        } catch (const YAML::Exception& e) {
            param.fail(e.mark, e.msg);
        }
        apply_board_option(scenario.board, key, node, param, folder);
    }
    return scenario;
}

Scenario load_scenario_file(const std::string& path, const ScenarioParams& params) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path, 0, 0, "cannot read the file");
    std::ostringstream text;
    text << in.rdbuf();
    return load_scenario(text.str(), path, params);
}

}  // namespace ksim
