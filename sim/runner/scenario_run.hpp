#pragma once
// kelvane-sim --scenario FILE: the file's steps on the image, the console on stdout as in any run,
// a failed step named on stderr (its line, the board time, the console's tail), and optionally a
// JUnit report.
#include <functional>
#include <string>

#include "session/session.hpp"

namespace ksim {

struct ScenarioRunOptions {
    std::string scenario_path;
    std::string image_path;  // empty: the image the file names
    std::string junit_path;  // empty: no report
    bool timestamps = false;
};

// Runs it; returns the exit status (0 every step passed, kExitScenarioFailed, kExitUsage for a bad
// file, kExitLoadError). `running` hears of the session while it runs (nullptr at the end), for a
// Ctrl-C handler to interrupt it: the step under way then fails.
int run_scenario_file(const ScenarioRunOptions& options, const std::function<void(Session*)>& running);

}  // namespace ksim
