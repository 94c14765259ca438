// kelvane-sim's exit status, rule by rule, as --help documents it.
#include "runner/exit_status.hpp"

#include <gtest/gtest.h>

namespace {

using ksim::RunEnd;
using ksim::RunOutcome;

TEST(ExitStatus, FollowsTheDocumentedTable) {
    struct Row {
        const char* what;
        RunOutcome outcome;
        int status;
    };
    const Row rows[] = {
        {"the end of --seconds", {RunEnd::Deadline}, 0},
        {"Ctrl-C", {RunEnd::Interrupted}, 0},
        {"the image exits with its status", {RunEnd::Exited, 7}, 7},
        {"the image exits 0", {RunEnd::Exited, 0}, 0},
        {"a fault handler reports and exits", {RunEnd::Exited, 9, true}, 9},
        {"a HardFault or lockup", {RunEnd::Fault, 0, true}, ksim::kExitFault},
        {"a fault, then Ctrl-C within the grace", {RunEnd::Interrupted, 0, true}, ksim::kExitFault},
        {"a fault a debugger was shown, run on to the end", {RunEnd::Deadline, 0, false}, 0},
        {"strict with findings", {RunEnd::Deadline, 0, false, true, 2}, ksim::kExitStrict},
        {"strict with findings, the image exits 0", {RunEnd::Exited, 0, false, true, 1}, ksim::kExitStrict},
        {"strict with findings, the image exits 5", {RunEnd::Exited, 5, false, true, 1}, 5},
        {"strict, no findings", {RunEnd::Deadline, 0, false, true, 0}, 0},
        {"findings without strict", {RunEnd::Deadline, 0, false, false, 3}, 0},
        {"a fault outranks strict findings", {RunEnd::Fault, 0, true, true, 4}, ksim::kExitFault},
        {"the debugger's kill", {RunEnd::Deadline, 0, true, true, 4, true}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ksim::exit_status(row.outcome), row.status);
    }
}

}  // namespace
