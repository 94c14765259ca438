#include "runner/exit_status.hpp"

namespace ksim {

int exit_status(const RunOutcome& o) {
    if (o.killed) return 0;
    // An image that exits after its fault handler reported is its own judge.
    if (o.end == RunEnd::Exited) {
        if (o.image_status != 0 || !o.strict || o.findings == 0) return o.image_status;
        return kExitStrict;
    }
    if (o.end == RunEnd::Fault || o.fault_unshown) return kExitFault;
    if (o.strict && o.findings != 0) return kExitStrict;
    return 0;
}

}  // namespace ksim
