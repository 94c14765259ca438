// The core's clock: cycles counted against board time, exactly, at any HCLK.
#include "core/cpu.hpp"

#include <limits>

namespace ksim {

// A new HCLK counts on from the cycle the core has reached.
void Cpu::clock_changed() {
    if (clocks_.hclk_hz() != 0) clock_.set_rate(now(), clocks_.hclk_hz());
    limit_ = 0;
}

std::uint64_t Cpu::cycle_at(Picos t) const {
    if (t == kNever) return std::numeric_limits<std::uint64_t>::max();
    return clock_.first_count_from(t);
}

}  // namespace ksim
