#pragma once
// A count of prescaled ticks that follows board time: an input clock of some rate, divided by a
// prescaler (input cycles per tick). Every timed model counts with one of these: the core's
// cycles, SysTick, the timers' prescalers, both watchdogs. Nothing is stepped; the count at a time
// and the time of a count are arithmetic on an anchor (a time, the count there and the input
// cycles already counted towards the next tick), exact to the picosecond however long it runs.
//
// One rule for everything that interrupts the input clock: a change of rate or prescaler, a
// clock gate (RCC enable off) and a debug freeze all keep the count and the whole input cycles
// already counted towards the next tick, as stopping or switching the clock of a prescaler does
// on the chip. An input cycle only partly elapsed when the clock changes is not counted: the new
// clock's cycles begin at the change.
#include <cstdint>

#include "time/scheduler.hpp"

namespace ksim {

class PrescaledCounter {
public:
    PrescaledCounter() = default;
    PrescaledCounter(Picos now, std::uint64_t hz, std::uint64_t divisor) { reset(now, hz, divisor); }

    // Starts over at `now`: count 0, nothing counted towards the first tick, not gated or frozen.
    void reset(Picos now, std::uint64_t hz, std::uint64_t divisor);

    // The input clock: its rate (0 while there is none), gate and debug freeze.
    void set_rate(Picos now, std::uint64_t hz);
    void set_gated(Picos now, bool gated);
    void set_frozen(Picos now, bool frozen);
    // A new prescaler: the input cycles counted towards the next tick are kept (a tick already
    // due by them completes on the next input cycle).
    void set_divisor(Picos now, std::uint64_t divisor);
    // A new prescaler taken at tick `n` (at or before now), when the prescaler is empty: the
    // preload of a timer's PSC at its update event.
    void set_divisor_at_tick(std::uint64_t n, std::uint64_t divisor);
    // The prescaler clears at `now`: the next tick is a whole divisor of input cycles away.
    void restart_prescaler(Picos now);

    bool running() const { return hz_ != 0 && !gated_ && !frozen_; }
    std::uint64_t rate_hz() const { return hz_; }
    std::uint64_t divisor() const { return divisor_; }

    // Ticks counted up to and including time `t` (t at or after the last change).
    std::uint64_t count_at(Picos t) const {
        if (!running() || t <= anchor_time_) return anchor_count_;
        return anchor_count_ + (phase_ + cycles_within(t - anchor_time_)) / divisor_;
    }
    // The time tick `n` comes: kNever while stopped, the anchor's time for a count already reached.
    Picos time_of(std::uint64_t n) const {
        if (n <= anchor_count_) return anchor_time_;
        if (!running()) return kNever;
        return anchor_time_ + cycles_to_ps((n - anchor_count_) * divisor_ - phase_, hz_);
    }
    // The first count whose time is at or after `t` (t at or after the last change).
    std::uint64_t first_count_from(Picos t) const;

    // Moves the anchor forward by whole blocks of input cycles that last a whole number of
    // picoseconds, up to `t`: no count or time changes, and the arithmetic stays in 64 bits.
    void keep_near(Picos t) {
        if (running() && t > anchor_time_ && t - anchor_time_ > kNearSpan) move_anchor(t);
    }

private:
    // Whole input cycles within `span` of the anchor: the largest k with cycles_to_ps(k) <= span.
    std::uint64_t cycles_within(Picos span) const {
        if (span < short_span_) return ((span + 1) * hz_ - 1 - hz_ / 2) / kPsPerSecond;
        return cycles_within_long(span);
    }
    std::uint64_t cycles_within_long(Picos span) const;
    // Brings the anchor to `now`, counting what the running clock counted since.
    void settle(Picos now);
    void move_anchor(Picos t);
    void set_factors();

    static constexpr Picos kNearSpan = 50 * kPsPerMs;

    Picos anchor_time_ = 0;
    std::uint64_t anchor_count_ = 0;
    std::uint64_t phase_ = 0;  // input cycles counted towards tick anchor_count_ + 1
    std::uint64_t hz_ = 0;
    std::uint64_t divisor_ = 1;
    bool gated_ = false;
    bool frozen_ = false;
    // Every block_cycles_ input cycles last exactly block_ps_; spans under short_span_ take the
    // 64-bit path.
    std::uint64_t block_cycles_ = 1;
    Picos block_ps_ = kNever;
    Picos short_span_ = 0;
};

}  // namespace ksim
