// The core: any bytes as the flash image run for a bounded time and end only in an exit, the
// deadline, a HardFault or a lockup, with the board's invariants kept all the way.
#include <cstdint>
#include <span>

#include "fuzz_board.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ksim;
    fuzz::FuzzBoard rig({.time = 10 * kPsPerMs, .work = 40'000});
    rig.flash(std::span(data, size));
    rig.check();
    rig.run_until(kNever);
    return 0;
}
