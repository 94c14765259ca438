// The core's clock: cycles counted against board time, exactly, at any HCLK.
#include "core/cpu.hpp"

#include <limits>
#include <numeric>

namespace ksim {

void Cpu::rebase_epoch() {
    epoch_time_ = now();
    epoch_cycles_ = cycles_;
    if (clocks_.hclk_hz() != 0) hz_ = clocks_.hclk_hz();
    set_clock_factors();
    limit_ = 0;
}

void Cpu::set_clock_factors() {
    // Every block_cycles_ cycles of this clock last exactly block_ps_ picoseconds.
    const std::uint64_t common = std::gcd(kPsPerSecond, hz_);
    block_cycles_ = hz_ / common;
    block_ps_ = kPsPerSecond / common;
    short_span_ = (kNever - kPsPerSecond) / hz_;
}

void Cpu::advance_epoch() {
    // Whole blocks move the epoch without changing any time now() gives (their length is exact),
    // and keep the cycles since the epoch few enough for 64-bit arithmetic.
    const std::uint64_t blocks = (cycles_ - epoch_cycles_) / block_cycles_;
    epoch_cycles_ += blocks * block_cycles_;
    epoch_time_ += blocks * block_ps_;
}

std::uint64_t Cpu::cycle_at(Picos t) const {
    if (t == kNever) return std::numeric_limits<std::uint64_t>::max();
    if (t <= epoch_time_) return epoch_cycles_;
    // The first cycle count k whose time is at or after t. With d = t - epoch_time_ and the
    // rounding of cycles_to_ps, time(k) >= t  <=>  k * 1e12 + hz/2 >= d * hz.
    const Picos d = t - epoch_time_;
    if (d <= short_span_) return epoch_cycles_ + (d * hz_ - hz_ / 2 + kPsPerSecond - 1) / kPsPerSecond;
    const auto num = static_cast<unsigned __int128>(d) * hz_ - hz_ / 2;
    return epoch_cycles_ + static_cast<std::uint64_t>((num + kPsPerSecond - 1) / kPsPerSecond);
}

}  // namespace ksim
