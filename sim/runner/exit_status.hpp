#pragma once
// kelvane-sim's exit status from how its run ended: a pure function, so that every rule of the
// documented table is tested on its own.
#include <cstdint>

#include "session/session.hpp"

namespace ksim {

enum ExitCode : int {
    kExitLoadError = 1,  // the image cannot be loaded, or the debug or web port cannot be opened
    kExitUsage = 2,      // a bad option or file
    kExitFault = 3,      // a HardFault or lockup that no debugger client was shown
    kExitStrict = 4,     // a finding in --strict mode
    kExitScenarioFailed = 5,  // --scenario: a step failed (a bad scenario file is kExitUsage)
};

struct RunOutcome {
    RunEnd end = RunEnd::Deadline;
    int image_status = 0;        // the image's own, when it exited
    bool fault_unshown = false;  // a HardFault or lockup happened and no debugger client saw it
    bool strict = false;
    std::uint64_t findings = 0;
    bool killed = false;         // a debugger client killed the board
};

int exit_status(const RunOutcome& outcome);

}  // namespace ksim
