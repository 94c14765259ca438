#include "web/messages.hpp"

#include <cmath>
#include <fmt/format.h>
#include <initializer_list>
#include <nlohmann/json.hpp>

namespace ksim::web {

namespace {

using nlohmann::json;

struct Refused {
    std::string why;
};

// Each type with the fields it takes besides "type".
struct Shape {
    std::string_view type;
    Command::Kind kind;
    std::string_view field;  // empty: none
};
constexpr Shape kShapes[] = {
    {"temperature", Command::Kind::Temperature, "value"},
    {"plugged", Command::Kind::Plugged, "value"},
    {"button", Command::Kind::Button, "pressed"},
    {"console", Command::Kind::Console, "text"},
    {"pause", Command::Kind::Pause, ""},
    {"run", Command::Kind::Run, ""},
    {"step", Command::Kind::Step, ""},
    {"speed", Command::Kind::Speed, "value"},
};

double number_within(const json& value, std::string_view field, double low, double high) {
    if (!value.is_number()) throw Refused{fmt::format("'{}' must be a number", field)};
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < low || number > high)
        throw Refused{fmt::format("'{}' must be from {} to {}", field, low, high)};
    return number;
}

bool boolean(const json& value, std::string_view field) {
    if (!value.is_boolean()) throw Refused{fmt::format("'{}' must be true or false", field)};
    return value.get<bool>();
}

Command command_from(const json& message) {
    if (!message.is_object()) throw Refused{"a message is a JSON object"};
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) throw Refused{"'type' must be a string"};
    const std::string& name = type->get_ref<const std::string&>();
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
        if (s.type == name) shape = &s;
    if (!shape) throw Refused{fmt::format("unknown type '{}'", name.substr(0, 32))};
    const std::size_t fields = shape->field.empty() ? 1 : 2;
    if (message.size() != fields || (!shape->field.empty() && !message.contains(shape->field)))
        throw Refused{shape->field.empty() ? fmt::format("'{}' takes no fields", name)
                                           : fmt::format("'{}' takes exactly the field '{}'", name, shape->field)};

    Command command{.kind = shape->kind, .text = {}};
    if (shape->field.empty()) return command;
    const json& value = message.at(shape->field);
    switch (shape->kind) {
        case Command::Kind::Temperature:
            command.value = number_within(value, shape->field, kMinTemperature, kMaxTemperature);
            break;
        case Command::Kind::Speed: command.value = number_within(value, shape->field, 0, kMaxSpeed); break;
        case Command::Kind::Plugged:
        case Command::Kind::Button: command.flag = boolean(value, shape->field); break;
        case Command::Kind::Console:
            if (!value.is_string()) throw Refused{"'text' must be a string"};
            command.text = value.get<std::string>();
            if (command.text.empty() || command.text.size() > kMaxConsoleBytes)
                throw Refused{fmt::format("'text' must be 1 to {} bytes", kMaxConsoleBytes)};
            break;
        default: break;
    }
    return command;
}

}  // namespace

ParsedMessage parse_message(std::string_view text) {
    if (text.size() > kMaxMessageBytes) return {std::nullopt, fmt::format("a message is at most {} bytes", kMaxMessageBytes)};
    // No exceptions from the parser: a malformed text gives a discarded value.
    const json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) return {std::nullopt, "not valid JSON"};
    try {
        return {command_from(message), {}};
    } catch (const Refused& refused) {
        return {std::nullopt, refused.why};
    }
}

}  // namespace ksim::web
