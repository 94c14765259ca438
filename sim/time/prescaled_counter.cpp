#include "time/prescaled_counter.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace ksim {

void PrescaledCounter::reset(Picos now, std::uint64_t hz, std::uint64_t divisor) {
    anchor_time_ = now;
    anchor_count_ = 0;
    phase_ = 0;
    hz_ = hz;
    divisor_ = std::max<std::uint64_t>(divisor, 1);
    gated_ = frozen_ = false;
    set_factors();
}

void PrescaledCounter::set_factors() {
    if (hz_ == 0) {
        block_cycles_ = 1;
        block_ps_ = kNever;
        short_span_ = 0;
        return;
    }
    const std::uint64_t common = std::gcd(kPsPerSecond, hz_);
    block_cycles_ = hz_ / common;
    block_ps_ = kPsPerSecond / common;
    short_span_ = std::numeric_limits<std::uint64_t>::max() / hz_ - 1;
}

std::uint64_t PrescaledCounter::cycles_within_long(Picos span) const {
    const auto num = (static_cast<unsigned __int128>(span) + 1) * hz_ - 1 - hz_ / 2;
    return static_cast<std::uint64_t>(num / kPsPerSecond);
}

void PrescaledCounter::settle(Picos now) {
    if (running() && now > anchor_time_) {
        const std::uint64_t total = phase_ + cycles_within(now - anchor_time_);
        anchor_count_ += total / divisor_;
        phase_ = total % divisor_;
    }
    // The cycle in progress is not counted: the clock's next cycle begins here.
    if (now > anchor_time_) anchor_time_ = now;
}

void PrescaledCounter::move_anchor(Picos t) {
    const std::uint64_t blocks = cycles_within(t - anchor_time_) / block_cycles_;
    if (blocks == 0) return;
    const std::uint64_t total = phase_ + blocks * block_cycles_;
    anchor_count_ += total / divisor_;
    phase_ = total % divisor_;
    anchor_time_ += blocks * block_ps_;
}

void PrescaledCounter::set_rate(Picos now, std::uint64_t hz) {
    if (hz == hz_) return;
    settle(now);
    hz_ = hz;
    set_factors();
}

void PrescaledCounter::set_gated(Picos now, bool gated) {
    if (gated == gated_) return;
    settle(now);
    gated_ = gated;
}

void PrescaledCounter::set_frozen(Picos now, bool frozen) {
    if (frozen == frozen_) return;
    settle(now);
    frozen_ = frozen;
}

void PrescaledCounter::set_divisor(Picos now, std::uint64_t divisor) {
    divisor = std::max<std::uint64_t>(divisor, 1);
    if (divisor == divisor_) return;
    settle(now);
    divisor_ = divisor;
    phase_ = std::min(phase_, divisor_ - 1);
}

void PrescaledCounter::set_divisor_at_tick(std::uint64_t n, std::uint64_t divisor) {
    if (n > anchor_count_ && running()) {
        anchor_time_ = time_of(n);
        anchor_count_ = n;
        phase_ = 0;
    }
    divisor_ = std::max<std::uint64_t>(divisor, 1);
    phase_ = std::min(phase_, divisor_ - 1);
}

void PrescaledCounter::restart_prescaler(Picos now) {
    settle(now);
    anchor_time_ = now;
    phase_ = 0;
}

std::uint64_t PrescaledCounter::first_count_from(Picos t) const {
    if (t <= anchor_time_) return anchor_count_;
    if (!running()) return std::numeric_limits<std::uint64_t>::max();
    // The first input cycle k whose time is at or after t: with d = t - anchor and the rounding of
    // cycles_to_ps, k * 1e12 + hz/2 >= d * hz.
    const Picos d = t - anchor_time_;
    std::uint64_t k = 0;
    if (d < short_span_) {
        k = (d * hz_ - hz_ / 2 + kPsPerSecond - 1) / kPsPerSecond;
    } else {
        const auto num = static_cast<unsigned __int128>(d) * hz_ - hz_ / 2;
        k = static_cast<std::uint64_t>((num + kPsPerSecond - 1) / kPsPerSecond);
    }
    // The first tick at or after input cycle k: tick j falls on cycle j * divisor - phase.
    return anchor_count_ + (k + phase_ + divisor_ - 1) / divisor_;
}

}  // namespace ksim
