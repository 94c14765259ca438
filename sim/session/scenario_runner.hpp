#pragma once
// Runs a scenario's steps on a session, each wait an exact stop at the board time its condition
// became true. The same file gives the same result from kelvane-sim, Python and a campaign.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/scenario.hpp"
#include "session/session.hpp"

namespace ksim {

struct StepOutcome {
    enum class State { Passed, Failed, NotRun };
    State state = State::NotRun;
    Picos start = 0, end = 0;   // board time
    double wall_seconds = 0;    // host time the step took
    std::string message;        // why it failed
};

struct ScenarioResult {
    bool passed = false;
    std::optional<std::size_t> failed_step;  // index into Scenario::steps
    std::string message;                     // the failed step's message
    Picos board_time = 0;                    // when the run ended
    std::vector<std::pair<std::string, std::string>> records;  // record steps' values, in step order
    std::vector<StepOutcome> steps;                            // one for each of the scenario's steps
    double wall_seconds = 0;
};

// Runs the steps on a board already built from scenario.board (a new session, or one the caller
// has subscribed to). Stops at the first step that fails.
ScenarioResult run_scenario(Session& session, const Scenario& scenario);
// Builds the session from the scenario's board options and runs it.
ScenarioResult run_scenario(const Scenario& scenario, const ElfImage& image);

// The end of the console's text, escaped (\r, \n, \xNN) on one line: at most `bytes` of it.
std::string console_tail(const std::string& text, std::size_t bytes = 160);

// Several lines for a person: the step, its line, the message, the board time and the console's tail.
std::string describe_failure(const Scenario& scenario, const ScenarioResult& result, const std::string& console);

}  // namespace ksim
