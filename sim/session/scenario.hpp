#pragma once
// A scenario file: a board's options and the steps a test takes on it (wait for console text,
// change the sensor or the button, check pins, type into the console, record values), in the
// shape of Wokwi's automation scenarios. load_scenario() checks a file whole before anything runs;
// run_scenario() (scenario_runner.hpp) runs it on a session.
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/scenario_pattern.hpp"
#include "session/virtual_board.hpp"

namespace ksim {

// What is wrong with a file, and where: "FILE:LINE:COLUMN: message" (line and column from 1).
struct ScenarioError : std::runtime_error {
    ScenarioError(const std::string& file, int line, int column, const std::string& message);
    std::string file;
    int line, column;
    std::string message;
};

namespace step {
struct WaitSerial {
    ConsolePattern pattern;
    Picos timeout;
};
struct ExpectSerialNot {
    ConsolePattern pattern;
    Picos window;
};
struct Record {
    ConsolePattern pattern;  // always a regex
    std::string name;
    Picos timeout;
};
struct SetTemperature {
    double celsius;
};
struct SetPlugged {
    bool plugged;
};
struct SetButton {
    bool pressed;
};
struct Press {
    Picos hold;
};
struct Delay {
    Picos duration;
};
struct ExpectPin {
    std::string pin;
    bool high;
};
struct WaitPin {
    std::string pin;
    bool high;
    Picos timeout;
};
struct WriteSerial {
    std::string bytes;
};
}  // namespace step

struct ScenarioStep {
    using Action = std::variant<step::WaitSerial, step::ExpectSerialNot, step::Record, step::SetTemperature,
                                step::SetPlugged, step::SetButton, step::Press, step::Delay, step::ExpectPin,
                                step::WaitPin, step::WriteSerial>;
    Action action;
    std::string keyword;  // "wait-serial", "set-control", ...
    int line = 0;         // where the step starts in the file
    std::string summary;  // the step in one line, for messages: wait-serial "Hello 1wire"
};

struct Scenario {
    std::string file;  // as given to the loader, for messages
    std::string name;
    // The image the scenario is written for, relative to the file's folder made whole; empty when
    // the file names none. A front end given an image runs that one instead.
    std::string image;
    VirtualBoardOptions board;
    std::vector<ScenarioStep> steps;
};

// Values of a case (a campaign's parameters): each "{key}" in the file's text becomes the value
// before it is read, and a key that is a board option sets that option over the file's own.
using ScenarioParams = std::map<std::string, std::string>;

// Reads and checks a whole scenario; throws ScenarioError naming the line and column at fault
// (an unknown step or key, a wrong type, a value out of range, a bad regex, an unknown pin).
// `file` names the text in messages; a temperature profile's path is taken relative to its folder.
Scenario load_scenario(std::string_view text, const std::string& file, const ScenarioParams& params = {});
Scenario load_scenario_file(const std::string& path, const ScenarioParams& params = {});

// Default limits of a wait that names none, in board time.
inline constexpr Picos kDefaultWaitTimeout = 10 * kPsPerSecond;
inline constexpr Picos kDefaultPressHold = 200 * kPsPerMs;

// "500ms", "2s", "1.5 us", "100ns" in picoseconds; nullopt for anything else.
std::optional<Picos> parse_duration(std::string_view text);
// The other way: in the largest unit that holds it whole ("500ms", "2s", "1.5s" as "1500ms").
std::string format_duration(Picos ps);

}  // namespace ksim
