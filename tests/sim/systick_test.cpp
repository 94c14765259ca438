// SysTick: count sequence and period, COUNTFLAG, the HCLK/8 reference, writes to LOAD and VAL
// in the middle of a count, clock changes and the exception it pends.
#include "core/systick.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ksim {
namespace {

struct PendRecorder : InterruptLines {
    explicit PendRecorder(Scheduler& s) : scheduler(s) {}
    void set_irq_line(unsigned, bool) override {}
    void pend_exception(unsigned exception) override {
        EXPECT_EQ(exception, SysTick::kException);
        times.push_back(scheduler.now());
    }
    Scheduler& scheduler;
    std::vector<Picos> times;
};

constexpr std::uint32_t kRunWithIrq = SysTick::CTRL_ENABLE | SysTick::CTRL_TICKINT | SysTick::CTRL_CLKSOURCE;

class SysTickTest : public ::testing::Test {
protected:
    std::uint32_t rd(std::uint32_t offset) { return systick.read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t value) { systick.write(offset, 4, value); }
    Picos cyc(std::uint64_t n) const { return cycles_to_ps(n, clocks.hclk_hz()); }
    void at(Picos t) { scheduler.run_until(t); }
    // LOAD, VAL = 0, CTRL: the usual start, at t0.
    void start(std::uint32_t load, std::uint32_t ctrl) {
        at(t0);
        wr(SysTick::LOAD, load);
        wr(SysTick::VAL, 0);
        wr(SysTick::CTRL, ctrl);
    }

    Scheduler scheduler;
    Clocks clocks;
    PendRecorder lines{scheduler};
    SysTick systick{scheduler, clocks, lines};
    const Picos t0 = 3 * kPsPerUs;
};

TEST_F(SysTickTest, ResetValuesAndWordAccessOnly) {
    EXPECT_EQ(rd(SysTick::CTRL), 0u);
    EXPECT_EQ(rd(SysTick::LOAD), 0u);
    EXPECT_EQ(rd(SysTick::VAL), 0u);
    EXPECT_EQ(rd(SysTick::CALIB), 0x4000'1770u);
    EXPECT_TRUE(systick.accepts(SysTick::VAL, 4));
    EXPECT_FALSE(systick.accepts(SysTick::VAL, 2));
    EXPECT_FALSE(systick.accepts(SysTick::CTRL, 1));
    wr(SysTick::LOAD, 0xFFFF'FFFF);
    EXPECT_EQ(rd(SysTick::LOAD), 0x00FF'FFFFu);
}

TEST_F(SysTickTest, CountsLoadDownToZeroThenReloads) {
    clocks.set(48'000'000, 48'000'000, 48'000'000);  // a period that is not a whole number of ps
    start(99, SysTick::CTRL_ENABLE | SysTick::CTRL_CLKSOURCE);
    const struct {
        std::uint64_t cycles;
        Picos extra;
        std::uint32_t val;
    } cases[] = {
        {0, 0, 0}, {1, 0, 99}, {2, 0, 98}, {3, static_cast<Picos>(-1), 98}, {99, 0, 1}, {100, 0, 0}, {101, 0, 99},
        {250, 0, 50},
    };
    for (const auto& c : cases) {
        at(t0 + cyc(c.cycles) + c.extra);
        EXPECT_EQ(rd(SysTick::VAL), c.val) << "after " << c.cycles << " cycles";
    }
}

TEST_F(SysTickTest, PendsTheExceptionEveryLoadPlusOneCycles) {
    clocks.set(48'000'000, 48'000'000, 48'000'000);
    start(99, kRunWithIrq);
    at(t0 + cyc(1000));
    std::vector<Picos> expected;
    for (std::uint64_t n = 1; n <= 10; ++n) expected.push_back(t0 + cyc(100 * n));
    EXPECT_EQ(lines.times, expected);
}

TEST_F(SysTickTest, ReferenceClockIsHclkDividedBy8) {
    start(9, SysTick::CTRL_ENABLE | SysTick::CTRL_TICKINT);
    at(t0 + cyc(7));
    EXPECT_EQ(rd(SysTick::VAL), 0u);
    at(t0 + cyc(8));
    EXPECT_EQ(rd(SysTick::VAL), 9u);
    at(t0 + cyc(16));
    EXPECT_EQ(rd(SysTick::VAL), 8u);
    at(t0 + cyc(160));
    EXPECT_EQ(lines.times, (std::vector<Picos>{t0 + cyc(80), t0 + cyc(160)}));
}

TEST_F(SysTickTest, CountflagSetAtZeroClearedByReadingCtrlOrWritingVal) {
    start(4, SysTick::CTRL_ENABLE | SysTick::CTRL_CLKSOURCE);  // no TICKINT: polled
    at(t0 + cyc(4));
    EXPECT_EQ(rd(SysTick::CTRL) & SysTick::CTRL_COUNTFLAG, 0u);
    at(t0 + cyc(5));
    wr(SysTick::CTRL, SysTick::CTRL_ENABLE | SysTick::CTRL_CLKSOURCE);  // a write keeps it
    EXPECT_NE(rd(SysTick::CTRL) & SysTick::CTRL_COUNTFLAG, 0u);
    EXPECT_EQ(rd(SysTick::CTRL) & SysTick::CTRL_COUNTFLAG, 0u);  // the read cleared it
    at(t0 + cyc(9));
    EXPECT_EQ(rd(SysTick::CTRL) & SysTick::CTRL_COUNTFLAG, 0u);
    at(t0 + cyc(10));
    wr(SysTick::VAL, 7);
    EXPECT_EQ(rd(SysTick::CTRL) & SysTick::CTRL_COUNTFLAG, 0u);
    EXPECT_TRUE(lines.times.empty());
}

TEST_F(SysTickTest, WritingValReloadsOnTheNextCycle) {
    start(99, kRunWithIrq);
    at(t0 + cyc(30));
    EXPECT_EQ(rd(SysTick::VAL), 70u);
    wr(SysTick::VAL, 1234);
    EXPECT_EQ(rd(SysTick::VAL), 0u);
    at(t0 + cyc(31));
    EXPECT_EQ(rd(SysTick::VAL), 99u);
    at(t0 + cyc(300));
    EXPECT_EQ(lines.times, (std::vector<Picos>{t0 + cyc(130), t0 + cyc(230)}));
}

TEST_F(SysTickTest, NewLoadTakesEffectAtTheNextReload) {
    start(99, kRunWithIrq);
    at(t0 + cyc(50));
    wr(SysTick::LOAD, 9);
    EXPECT_EQ(rd(SysTick::VAL), 50u);
    at(t0 + cyc(120));
    EXPECT_EQ(lines.times, (std::vector<Picos>{t0 + cyc(100), t0 + cyc(110), t0 + cyc(120)}));
}

TEST_F(SysTickTest, ClockChangeKeepsTheCountAtTheNewRate) {
    start(999, kRunWithIrq);
    const Picos t1 = t0 + cyc(501);
    at(t1);
    EXPECT_EQ(rd(SysTick::VAL), 499u);
    clocks.set(48'000'000, 48'000'000, 24'000'000);
    at(t1 + cycles_to_ps(498, 48'000'000));
    EXPECT_EQ(rd(SysTick::VAL), 1u);
    at(t1 + cycles_to_ps(2000, 48'000'000));
    EXPECT_EQ(lines.times, (std::vector<Picos>{t1 + cycles_to_ps(499, 48'000'000),
                                               t1 + cycles_to_ps(1499, 48'000'000)}));
    // Only PCLK changing leaves the phase alone.
    const Picos t2 = t1 + cycles_to_ps(2000, 48'000'000) + 7;
    at(t2);
    clocks.set(48'000'000, 48'000'000, 48'000'000);
    at(t1 + cycles_to_ps(2499, 48'000'000));
    EXPECT_EQ(lines.times.back(), t1 + cycles_to_ps(2499, 48'000'000));
}

TEST_F(SysTickTest, DisablingFreezesTheCount) {
    start(99, kRunWithIrq);
    at(t0 + cyc(40));
    wr(SysTick::CTRL, SysTick::CTRL_TICKINT | SysTick::CTRL_CLKSOURCE);
    at(t0 + cyc(500));
    EXPECT_EQ(rd(SysTick::VAL), 60u);
    EXPECT_TRUE(lines.times.empty());
    wr(SysTick::CTRL, kRunWithIrq);  // resumes from VAL
    at(t0 + cyc(600));
    EXPECT_EQ(lines.times, (std::vector<Picos>{t0 + cyc(560)}));
}

TEST_F(SysTickTest, LongRunKeepsEveryEdgeAndCountflag) {
    // Thousands of ticks of about 1.3 ms (periods that are no whole number of picoseconds) at
    // 48 MHz: the count, the exception times and COUNTFLAG stay those of edges counted from the
    // start.
    const struct {
        std::uint32_t ctrl;
        std::uint32_t load;
        std::uint64_t divider;
    } cases[] = {{kRunWithIrq, 62'496, 1}, {SysTick::CTRL_ENABLE | SysTick::CTRL_TICKINT, 7'812, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.divider);
        Scheduler scheduler;
        Clocks clocks;
        clocks.set(48'000'000, 48'000'000, 48'000'000);
        PendRecorder lines{scheduler};
        SysTick systick{scheduler, clocks, lines};
        auto cyc = [&](std::uint64_t n) { return cycles_to_ps(n, 48'000'000); };
        auto flag = [&] { return (systick.read(SysTick::CTRL, 4) & SysTick::CTRL_COUNTFLAG) != 0; };
        scheduler.run_until(t0);
        systick.write(SysTick::LOAD, 4, c.load);
        systick.write(SysTick::VAL, 4, 0);
        systick.write(SysTick::CTRL, 4, c.ctrl);
        const std::uint64_t period = (std::uint64_t{c.load} + 1) * c.divider;  // HCLK cycles per tick

        // Half-way into tick 3000, 3 s on: a value on the way down, 3000 ticks so far.
        const std::uint64_t edges = 3000 * (c.load + 1) + c.load / 2;
        scheduler.run_until(t0 + cyc(edges * c.divider) + 1);
        EXPECT_EQ(systick.read(SysTick::VAL, 4), c.load - (edges - 1) % (c.load + 1));
        ASSERT_EQ(lines.times.size(), 3000u);
        EXPECT_EQ(lines.times[1499], t0 + cyc(1500 * period));
        EXPECT_EQ(lines.times.back(), t0 + cyc(3000 * period));
        EXPECT_TRUE(flag());
        EXPECT_FALSE(flag());

        // Cleared in tick 3000: still clear until the next zero, set by it and cleared again.
        scheduler.run_until(t0 + cyc(3001 * period) - 1);
        EXPECT_FALSE(flag());
        scheduler.run_until(t0 + cyc(3001 * period));
        EXPECT_EQ(lines.times.back(), t0 + cyc(3001 * period));
        EXPECT_TRUE(flag());
        EXPECT_FALSE(flag());
        // Many ticks later, never read in between: set once, whatever the number of zeros.
        scheduler.run_until(t0 + cyc(4500 * period + 7 * c.divider));
        EXPECT_EQ(systick.read(SysTick::VAL, 4), c.load - 6);
        EXPECT_EQ(lines.times.size(), 4500u);
        EXPECT_TRUE(flag());
        EXPECT_FALSE(flag());
        // Read once in every tick: each zero sets it again.
        for (std::uint64_t tick = 4501; tick <= 4600; ++tick) {
            scheduler.run_until(t0 + cyc(tick * period + 7 * c.divider));
            EXPECT_EQ(lines.times.back(), t0 + cyc(tick * period));
            EXPECT_EQ(systick.read(SysTick::VAL, 4), c.load - 6);
            EXPECT_TRUE(flag()) << "tick " << tick;
        }
    }
}

TEST_F(SysTickTest, ZeroReloadNeverFires) {
    start(0, kRunWithIrq);
    at(t0 + cyc(10'000));
    EXPECT_EQ(rd(SysTick::VAL), 0u);
    EXPECT_EQ(rd(SysTick::CTRL) & SysTick::CTRL_COUNTFLAG, 0u);
    EXPECT_TRUE(lines.times.empty());
}

// The HCLK/8 reference is a divider of HCLK: the HCLK cycles it has counted towards the next edge
// are kept when HCLK changes speed.
TEST_F(SysTickTest, ReferenceDividerKeepsItsCyclesAcrossAClockChange) {
    start(9, SysTick::CTRL_ENABLE | SysTick::CTRL_TICKINT);
    at(t0 + cyc(8 + 3));  // one edge (VAL 0 -> 9) and 3 cycles of the next
    EXPECT_EQ(rd(SysTick::VAL), 9u);
    const Picos changed = scheduler.now();
    clocks.set(16'000'000, 16'000'000, 16'000'000);
    const Picos edge = changed + cycles_to_ps(5, 16'000'000);
    at(edge - 1);
    EXPECT_EQ(rd(SysTick::VAL), 9u);
    at(edge);
    EXPECT_EQ(rd(SysTick::VAL), 8u);
    at(edge + cycles_to_ps(8 * 8, 16'000'000));
    EXPECT_EQ(lines.times, std::vector<Picos>{edge + cycles_to_ps(8 * 8, 16'000'000)});
}

}  // namespace
}  // namespace ksim
