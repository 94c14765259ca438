#pragma once
// What a page may ask of the board over its WebSocket: one JSON object a message, its "type"
// naming the request. Every message is checked whole before anything happens: its size, that it
// is an object with exactly the fields its type takes, and each value's kind and range. A message
// that fails any check is refused with the reason and changes nothing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ksim::web {

struct Command {
    enum class Kind : unsigned char {
        Temperature,  // value: degC, -55 to 125
        Plugged,      // flag: the sensor on the line or not
        Button,       // flag: B1 held down or let go
        Console,      // text: bytes typed into the console
        Pause,
        Run,
        Step,         // one slice of board time, then paused
        Speed,        // value: 0 as fast as possible, else times real time
    };
    Kind kind;
    double value = 0;
    bool flag = false;
    std::string text;
};

struct ParsedMessage {
    std::optional<Command> command;
    std::string error;  // why it was refused, when command is empty
};

// Longest message taken; longer ones are refused unread.
inline constexpr std::size_t kMaxMessageBytes = 1024;
// Most bytes one console message may carry.
inline constexpr std::size_t kMaxConsoleBytes = 256;
inline constexpr double kMinTemperature = -55, kMaxTemperature = 125;
inline constexpr double kMaxSpeed = 1000;

ParsedMessage parse_message(std::string_view text);

}  // namespace ksim::web
