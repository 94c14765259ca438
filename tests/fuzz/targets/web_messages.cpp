// The page's message parser: any bytes a WebSocket client sends give either one command within
// the bounds the board takes or a short reason, never both; an accepted command written back as
// a message parses to the same command (the parser reads exactly the fields it checked).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_check.hpp"
#include "web/messages.hpp"

namespace {

using ksim::web::Command;

nlohmann::json written_back(const Command& command) {
    switch (command.kind) {
        case Command::Kind::Temperature: return {{"type", "temperature"}, {"value", command.value}};
        case Command::Kind::Speed: return {{"type", "speed"}, {"value", command.value}};
        case Command::Kind::Plugged: return {{"type", "plugged"}, {"value", command.flag}};
        case Command::Kind::Button: return {{"type", "button"}, {"pressed", command.flag}};
        case Command::Kind::Console: return {{"type", "console"}, {"text", command.text}};
        case Command::Kind::Pause: return {{"type", "pause"}};
        case Command::Kind::Run: return {{"type", "run"}};
        case Command::Kind::Step: return {{"type", "step"}};
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ksim::web;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ParsedMessage parsed = parse_message(text);
    FUZZ_CHECK(parsed.command.has_value() != !parsed.error.empty(), "command {} with error '{}'",
               parsed.command.has_value(), parsed.error);
    if (!parsed.command) {
        FUZZ_CHECK(parsed.error.size() <= 120, "an error of {} bytes", parsed.error.size());
        return 0;
    }
    FUZZ_CHECK(size <= kMaxMessageBytes, "a message of {} bytes taken", size);
    const Command& command = *parsed.command;
    switch (command.kind) {
        case Command::Kind::Temperature:
            FUZZ_CHECK(command.value >= kMinTemperature && command.value <= kMaxTemperature, "temperature {}", command.value);
            break;
        case Command::Kind::Speed:
            FUZZ_CHECK(command.value >= 0 && command.value <= kMaxSpeed, "speed {}", command.value);
            break;
        case Command::Kind::Console:
            FUZZ_CHECK(!command.text.empty() && command.text.size() <= kMaxConsoleBytes, "{} console bytes",
                       command.text.size());
            break;
        default: break;
    }
    const ParsedMessage again = parse_message(written_back(command).dump());
    FUZZ_CHECK(again.command && again.command->kind == command.kind && again.command->value == command.value &&
                   again.command->flag == command.flag && again.command->text == command.text,
               "the command written back parses differently: {}", again.error);
    return 0;
}
