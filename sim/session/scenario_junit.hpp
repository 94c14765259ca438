#pragma once
// A JUnit XML report of scenario runs, as CI systems read it: a test suite per scenario, a test
// case per step (failed, passed, or skipped after a failure), the console's text as its output.
#include <ostream>
#include <string>
#include <vector>

#include "session/scenario_runner.hpp"

namespace ksim {

struct ScenarioReport {
    const Scenario* scenario;
    const ScenarioResult* result;
    std::string console;
};

void write_junit(std::ostream& out, const std::vector<ScenarioReport>& runs);

}  // namespace ksim
