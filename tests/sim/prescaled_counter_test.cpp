// The prescaled counter every timed model counts with: the count and the time of a count at a
// rate and prescaler, and its one rule for what stops or changes the input clock (a change of
// rate or prescaler, the RCC gate, a debug freeze keep the count and the input cycles already
// counted towards the next tick), exact over long spans.
#include "time/prescaled_counter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ksim {
namespace {

constexpr std::uint64_t k8MHz = 8'000'000;
constexpr Picos kCycle8MHz = 125'000;  // one input cycle at 8 MHz

// 8 MHz, 8 cycles a tick (1 us), started at 0; each case changes the input clock part-way into
// tick 1 and tells where tick 1 then comes.
struct ClockCase {
    std::string name;
    std::function<void(PrescaledCounter&)> change;
    Picos tick1;
};

TEST(PrescaledCounterTest, EveryStopOrChangeOfTheClockKeepsTheCyclesCounted) {
    const Picos third = 3 * kCycle8MHz;
    const ClockCase cases[] = {
        {"nothing changes", [](PrescaledCounter&) {}, 8 * kCycle8MHz},
        // 3 cycles of 125 ns counted, the other 5 at 16 MHz: 5 x 62.5 ns.
        {"rate doubles after 3 cycles", [&](PrescaledCounter& c) { c.set_rate(third, 16'000'000); }, third + 312'500},
        // A change half-way through an input cycle: that cycle is not counted.
        {"rate doubles 3.5 cycles in", [&](PrescaledCounter& c) { c.set_rate(third + 62'500, 16'000'000); },
         third + 62'500 + 312'500},
        {"gated for 1 ms after 3 cycles",
         [&](PrescaledCounter& c) {
             c.set_gated(third, true);
             c.set_gated(third + kPsPerMs, false);
         },
         8 * kCycle8MHz + kPsPerMs},
        {"frozen for 1 ms after 3 cycles",
         [&](PrescaledCounter& c) {
             c.set_frozen(third, true);
             c.set_frozen(third + kPsPerMs, false);
         },
         8 * kCycle8MHz + kPsPerMs},
        // Both stops overlapping: the clock runs again only when neither holds it.
        {"gated, frozen, ungated, unfrozen",
         [&](PrescaledCounter& c) {
             c.set_gated(third, true);
             c.set_frozen(third + 10, true);
             c.set_gated(third + kPsPerMs, false);
             c.set_frozen(third + 2 * kPsPerMs, false);
         },
         8 * kCycle8MHz + 2 * kPsPerMs},
        {"no clock for 1 ms (rate 0)",
         [&](PrescaledCounter& c) {
             c.set_rate(third, 0);
             c.set_rate(third + kPsPerMs, k8MHz);
         },
         8 * kCycle8MHz + kPsPerMs},
        // The prescaler doubles: 3 of 16 cycles counted, 13 to go.
        {"divisor 8 -> 16 after 3 cycles", [&](PrescaledCounter& c) { c.set_divisor(third, 16); }, 16 * kCycle8MHz},
        // 3 cycles already make the new tick: it comes on the next cycle.
        {"divisor 8 -> 2 after 3 cycles", [&](PrescaledCounter& c) { c.set_divisor(third, 2); }, 4 * kCycle8MHz},
        {"prescaler cleared after 3 cycles", [&](PrescaledCounter& c) { c.restart_prescaler(third); },
         third + 8 * kCycle8MHz},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrescaledCounter counter(0, k8MHz, 8);
        c.change(counter);
        EXPECT_EQ(counter.time_of(1), c.tick1);
        EXPECT_EQ(counter.count_at(c.tick1 - 1), 0u);
        EXPECT_EQ(counter.count_at(c.tick1), 1u);
        EXPECT_EQ(counter.first_count_from(c.tick1 - 1), 1u);
        EXPECT_EQ(counter.first_count_from(c.tick1), 1u);
        EXPECT_EQ(counter.first_count_from(c.tick1 + 1), 2u);
    }
}

TEST(PrescaledCounterTest, StoppedClockHasNoNextTickAndKeepsItsCount) {
    PrescaledCounter counter(0, k8MHz, 8);
    counter.set_frozen(20 * kCycle8MHz, true);  // 2 ticks and 4 cycles
    EXPECT_FALSE(counter.running());
    EXPECT_EQ(counter.count_at(kPsPerSecond), 2u);
    EXPECT_EQ(counter.time_of(3), kNever);
    EXPECT_EQ(counter.time_of(2), 20 * kCycle8MHz);  // a count already reached: the last change
}

TEST(PrescaledCounterTest, DivisorTakenAtATickStartsFromThere) {
    // A timer's update event at tick 5 (5 us) loads a prescaler of 4 cycles: from that tick on,
    // a tick every 4 cycles, whenever the update is taken.
    PrescaledCounter counter(0, k8MHz, 8);
    counter.set_divisor_at_tick(5, 4);
    EXPECT_EQ(counter.time_of(6), 5 * kPsPerUs + 4 * kCycle8MHz);
    EXPECT_EQ(counter.count_at(8 * kPsPerUs), 5u + 6u);
}

// Rates whose cycle is no whole number of picoseconds, over a day: every count keeps the time
// of the cycles counted from the start, however often the anchor is brought near.
TEST(PrescaledCounterTest, ADayOfTicksHasNoDrift) {
    const struct {
        std::uint64_t hz, divisor;
    } cases[] = {{48'000'000, 48'000}, {48'000'000, 7}, {40'000, 256}, {47'923'001, 3}};
    constexpr Picos kDay = 86'400 * kPsPerSecond;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz / " + std::to_string(c.divisor));
        const Picos t0 = 3 * kPsPerUs + 7;
        PrescaledCounter near(t0, c.hz, c.divisor), far(t0, c.hz, c.divisor);
        for (Picos t = t0; t < t0 + kDay; t += 997 * kPsPerMs) near.keep_near(t);
        const std::uint64_t n = static_cast<std::uint64_t>(static_cast<unsigned __int128>(kDay) * c.hz /
                                                           kPsPerSecond / c.divisor);
        const Picos expected = t0 + cycles_to_ps(n * c.divisor, c.hz);
        for (const PrescaledCounter* counter : {&near, &far}) {
            EXPECT_EQ(counter->time_of(n), expected);
            EXPECT_EQ(counter->count_at(expected), n);
            EXPECT_EQ(counter->count_at(expected - 1), n - 1);
            EXPECT_EQ(counter->first_count_from(expected), n);
        }
    }
}

}  // namespace
}  // namespace ksim
