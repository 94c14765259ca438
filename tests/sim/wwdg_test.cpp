// WWDG: tWWDG = tPCLK x 4096 x 2^WDGTB x (T[5:0] + 1), the early wake-up at 0x40, the resets a
// refresh above the window and a cleared T6 give, and the bits only a reset clears.
#include "soc/wwdg.hpp"

#include <gtest/gtest.h>

#include "serial_bench.hpp"

namespace ksim {
namespace {

class WwdgTest : public ::testing::Test {
protected:
    std::uint32_t rd(std::uint32_t offset) { return wwdg.read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t value) { wwdg.write(offset, 4, value); }
    void run_until(Picos t) { scheduler.run_until(t); }

    Scheduler scheduler;
    Clocks clocks;  // PCLK 8 MHz: one count at WDGTB = 0 is 512 us
    Diagnostics diag;
    test::RecordingInterrupts irqs{scheduler};
    std::vector<Picos> resets;
    Wwdg wwdg{scheduler, clocks, irqs, diag, [this] { resets.push_back(scheduler.now()); }};
};

constexpr Picos kCount = 512 * kPsPerUs;

TEST_F(WwdgTest, ResetValues) {
    EXPECT_EQ(rd(Wwdg::CR), 0x7Fu);
    EXPECT_EQ(rd(Wwdg::CFR), 0x7Fu);
    EXPECT_EQ(rd(Wwdg::SR), 0u);
}

TEST_F(WwdgTest, TimeoutFollowsTheManualsFormula) {
    const struct {
        std::uint32_t wdgtb, t;
    } cases[] = {{0, 0x7F}, {0, 0x40}, {1, 0x50}, {3, 0x7F}};
    for (const auto& c : cases) {
        wwdg.reset();
        resets.clear();
        wr(Wwdg::CFR, (c.wdgtb << 7) | 0x7F);
        const Picos start = scheduler.now();
        wr(Wwdg::CR, Wwdg::CR_WDGA | c.t);
        const Picos timeout = (kCount << c.wdgtb) * ((c.t & 0x3F) + 1);
        run_until(start + timeout - 1);
        EXPECT_TRUE(resets.empty()) << "WDGTB " << c.wdgtb << " T 0x" << std::hex << c.t;
        run_until(start + timeout);
        EXPECT_EQ(resets.size(), 1u) << "WDGTB " << c.wdgtb << " T 0x" << std::hex << c.t;
        run_until(scheduler.now() + 10 * kPsPerMs);
    }
}

TEST_F(WwdgTest, EarlyWakeupInterruptAtHexForty) {
    wr(Wwdg::CFR, Wwdg::CFR_EWI | 0x7F);
    wr(Wwdg::CR, Wwdg::CR_WDGA | 0x45);
    run_until(5 * kCount - 1);
    EXPECT_EQ(rd(Wwdg::SR), 0u);
    run_until(5 * kCount);
    EXPECT_EQ(rd(Wwdg::SR), Wwdg::SR_EWIF);
    EXPECT_TRUE(irqs.level[Wwdg::kIrq]);
    EXPECT_EQ(rd(Wwdg::CR), Wwdg::CR_WDGA | 0x40);
    wr(Wwdg::SR, Wwdg::SR_EWIF);  // writing 1 does nothing
    EXPECT_EQ(rd(Wwdg::SR), Wwdg::SR_EWIF);
    wr(Wwdg::SR, 0);
    EXPECT_FALSE(irqs.level[Wwdg::kIrq]);
    wr(Wwdg::CFR, 0x7F);  // EWI is not cleared by software
    EXPECT_EQ(rd(Wwdg::CFR) & Wwdg::CFR_EWI, Wwdg::CFR_EWI);
    wr(Wwdg::CR, 0x7F);  // neither is WDGA
    EXPECT_EQ(rd(Wwdg::CR), Wwdg::CR_WDGA | 0x7F);
}

TEST_F(WwdgTest, RefreshOutsideTheWindowOrClearingT6Resets) {
    // "If the refresh is done while the counter is greater than the window", a reset.
    const struct {
        std::uint32_t counter_at_refresh;
        bool resets;
    } cases[] = {{0x7F, true}, {0x51, true}, {0x50, false}, {0x41, false}};
    for (const auto& c : cases) {
        wwdg.reset();
        resets.clear();
        wr(Wwdg::CFR, 0x50);
        const Picos start = scheduler.now();
        wr(Wwdg::CR, Wwdg::CR_WDGA | 0x7F);
        run_until(start + (0x7F - c.counter_at_refresh) * kCount);
        ASSERT_EQ(rd(Wwdg::CR) & Wwdg::CR_T, c.counter_at_refresh);
        wr(Wwdg::CR, Wwdg::CR_WDGA | 0x7F);
        EXPECT_EQ(resets.size(), c.resets ? 1u : 0u) << "at 0x" << std::hex << c.counter_at_refresh;
    }
    resets.clear();
    wr(Wwdg::CFR, 0x7F);
    wr(Wwdg::CR, Wwdg::CR_WDGA | 0x3F);  // T6 = 0: the software reset
    EXPECT_EQ(resets.size(), 1u);
}

TEST_F(WwdgTest, CountsAtThePclkInForceAndHoldsWithoutIt) {
    wr(Wwdg::CR, Wwdg::CR_WDGA | 0x7F);
    run_until(32 * kCount);  // halfway, 0x5F
    clocks.set(48'000'000, 48'000'000, 24'000'000);  // PCLK three times faster
    const Picos changed = scheduler.now();
    EXPECT_EQ(rd(Wwdg::CR) & Wwdg::CR_T, 0x5Fu);
    clocks.set(0, 0, 0);  // Stop mode: no PCLK
    run_until(changed + kPsPerSecond);
    EXPECT_TRUE(resets.empty());
    clocks.set(48'000'000, 48'000'000, 24'000'000);
    const Picos resumed = scheduler.now();
    run_until(resumed + 32 * kCount / 3);
    EXPECT_EQ(resets, std::vector<Picos>{resumed + 32 * kCount / 3});
}

// DBG_WWDG_STOP and WWDGEN stop the counter's clock, PCLK / 4096 included: half a count done
// before a 1 us stop is half a count still to go after it, not a whole one.
TEST_F(WwdgTest, AFreezeOrAGateHoldsTheCountersPhase) {
    const struct {
        const char* name;
        void (Wwdg::*stop)(bool);
        bool stopped;
    } cases[] = {{"debug freeze", &Wwdg::set_frozen, true}, {"RCC gate", &Wwdg::set_clocked, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwdg.reset();
        resets.clear();
        const Picos start = scheduler.now();
        wr(Wwdg::CR, Wwdg::CR_WDGA | 0x41);
        run_until(start + kCount / 2);
        (wwdg.*c.stop)(c.stopped);
        run_until(start + kCount / 2 + kPsPerUs);
        EXPECT_EQ(rd(Wwdg::CR) & Wwdg::CR_T, 0x41u);
        (wwdg.*c.stop)(!c.stopped);
        run_until(start + kCount + kPsPerUs - 1);
        EXPECT_EQ(rd(Wwdg::CR) & Wwdg::CR_T, 0x41u);
        run_until(start + kCount + kPsPerUs);
        EXPECT_EQ(rd(Wwdg::CR) & Wwdg::CR_T, 0x40u);
        run_until(start + 2 * kCount + kPsPerUs);
        EXPECT_EQ(resets, std::vector<Picos>{start + 2 * kCount + kPsPerUs});
    }
}

// A new WDGTB divides the same PCLK / 4096 count: the counter goes on from where it is.
TEST_F(WwdgTest, NewTimebaseKeepsTheCountAndThePclkCyclesCounted) {
    wr(Wwdg::CR, Wwdg::CR_WDGA | 0x7F);
    run_until(kCount / 4);  // a quarter of a WDGTB = 0 count
    wr(Wwdg::CFR, (1u << 7) | 0x7F);  // WDGTB = 1: counts twice as long
    run_until(2 * kCount - 1);
    EXPECT_EQ(rd(Wwdg::CR) & Wwdg::CR_T, 0x7Fu);
    run_until(2 * kCount);
    EXPECT_EQ(rd(Wwdg::CR) & Wwdg::CR_T, 0x7Eu);
}

}  // namespace
}  // namespace ksim
