#pragma once
// kelvane-sim --scenario FILE: the file's steps on the image, the console on stdout as in any run,
// a failed step named on stderr (its line, the board time, the console's tail), and optionally a
// JUnit report.
#include <csignal>
#include <string>

namespace ksim {

// Exit statuses of a scenario run, besides the 1 of an image that does not load.
inline constexpr int kExitScenarioBadFile = 2;
inline constexpr int kExitScenarioFailed = 5;

struct ScenarioRunOptions {
    std::string scenario_path;
    std::string image_path;  // empty: the image the file names
    std::string junit_path;  // empty: no report
    bool timestamps = false;
};

// Runs it; returns the exit status (0 when every step passed). `interrupted` (Ctrl-C) stops the
// run at the next slice, which fails the step under way.
int run_scenario_file(const ScenarioRunOptions& options, const volatile std::sig_atomic_t& interrupted);

}  // namespace ksim
