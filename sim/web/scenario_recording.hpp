#pragma once
// A session's actions written as a scenario file that replays them headless: the board's options,
// then for each action a delay to its board time and the action, then a delay to where the
// recording ends. The board is deterministic, so the replay prints the same console output.
#include <cstdint>
#include <string>
#include <vector>

#include "time/scheduler.hpp"
#include "web/messages.hpp"

namespace ksim::web {

struct RecordingStart {
    double temperature = 21.5;
    std::uint64_t seed = 1;
    bool sensor = true;  // on the line from power-up
};

// An action the board took (Temperature, Plugged, Button or Console) at its board time.
struct RecordedAction {
    Picos time;
    Command command;
};

// "1500ms", "3s", "125us", "7ns": the largest unit that holds the time exactly (times finer than
// a nanosecond are rounded to one).
std::string scenario_duration(Picos time);

std::string scenario_yaml(const RecordingStart& start, const std::vector<RecordedAction>& actions, Picos end);

}  // namespace ksim::web
