// IWDG: the key sequence, the count from 0xFFF at the start, (RL + 1) periods of LSI / (4 << PR)
// to the reset (the datasheet's timeout table), the update flags, the window, the debug freeze.
#include "soc/iwdg.hpp"

#include <gtest/gtest.h>

namespace ksim {
namespace {

class IwdgTest : public ::testing::Test {
protected:
    std::uint32_t rd(std::uint32_t offset) { return iwdg.read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t value) { iwdg.write(offset, 4, value); }
    void run_until(Picos t) { scheduler.run_until(t); }
    // Start, then PR and RLR under the key, wait for the update, reload: the manual's order.
    void start(std::uint32_t pr, std::uint32_t rlr) {
        wr(Iwdg::KR, Iwdg::KEY_START);
        wr(Iwdg::KR, Iwdg::KEY_ENABLE);
        wr(Iwdg::PR, pr);
        wr(Iwdg::RLR, rlr);
        run_until(scheduler.now() + Iwdg::kUpdateCycles * 25 * kPsPerUs);
        ASSERT_EQ(rd(Iwdg::SR), 0u);
        wr(Iwdg::KR, Iwdg::KEY_RELOAD);
    }

    Scheduler scheduler;
    Diagnostics diag;
    std::vector<Picos> resets;
    Iwdg iwdg{scheduler, diag, [this] { resets.push_back(scheduler.now()); }};
};

constexpr Picos kCount = 100 * kPsPerUs;  // LSI / 4 at 40 kHz

TEST_F(IwdgTest, ResetValuesAndACountFromFullScaleAtTheStart) {
    EXPECT_EQ(rd(Iwdg::PR), 0u);
    EXPECT_EQ(rd(Iwdg::RLR), 0xFFFu);
    EXPECT_EQ(rd(Iwdg::WINR), 0xFFFu);
    EXPECT_EQ(rd(Iwdg::SR), 0u);
    run_until(kPsPerSecond);
    EXPECT_TRUE(resets.empty());  // not started: nothing counts

    // "The counter starts counting down from the reset value of 0xFFF": 4096 counts, 409.6 ms.
    wr(Iwdg::KR, Iwdg::KEY_START);
    run_until(kPsPerSecond + 4096 * kCount - 1);
    EXPECT_TRUE(resets.empty());
    run_until(kPsPerSecond + 4096 * kCount);
    EXPECT_EQ(resets, std::vector<Picos>{kPsPerSecond + 4096 * kCount});
}

TEST_F(IwdgTest, TimeoutIsReloadPlusOnePrescaledPeriods) {
    const struct {
        std::uint32_t pr, rlr;
        Picos timeout;
    } cases[] = {
        {0, 0, 100 * kPsPerUs},               // the datasheet's minimum at /4
        {0, 0xFFF, 409'600 * kPsPerUs},       // and its maximum
        {3, 99, 80 * kPsPerMs},               // /32
        {6, 0xFFF, 26'214'400 * kPsPerUs},    // /256
        {7, 0, 6'400 * kPsPerUs},             // PR = 7 divides by 256 as well
    };
    for (const auto& c : cases) {
        iwdg.reset();
        resets.clear();
        start(c.pr, c.rlr);
        const Picos reloaded = scheduler.now();
        run_until(reloaded + c.timeout - 1);
        EXPECT_TRUE(resets.empty()) << "PR " << c.pr << " RLR " << c.rlr;
        run_until(reloaded + c.timeout);
        EXPECT_EQ(resets.size(), 1u) << "PR " << c.pr << " RLR " << c.rlr;
    }
}

TEST_F(IwdgTest, UpdateFlagsLastFiveLsiCycles) {
    wr(Iwdg::KR, Iwdg::KEY_ENABLE);
    wr(Iwdg::PR, 2);
    wr(Iwdg::RLR, 0x123);
    wr(Iwdg::WINR, 0x456);
    EXPECT_EQ(rd(Iwdg::SR), Iwdg::SR_PVU | Iwdg::SR_RVU | Iwdg::SR_WVU);
    EXPECT_EQ(rd(Iwdg::PR), 2u);
    run_until(125 * kPsPerUs - 1);
    EXPECT_NE(rd(Iwdg::SR), 0u);
    run_until(125 * kPsPerUs);
    EXPECT_EQ(rd(Iwdg::SR), 0u);
}

TEST_F(IwdgTest, RegistersNeedTheKeyAndAnyOtherKeyLocksThemAgain) {
    wr(Iwdg::PR, 4);
    EXPECT_EQ(rd(Iwdg::PR), 0u);
    EXPECT_TRUE(diag.any(Finding::GuestError));
    wr(Iwdg::KR, Iwdg::KEY_ENABLE);
    wr(Iwdg::KR, Iwdg::KEY_RELOAD);
    wr(Iwdg::RLR, 5);
    EXPECT_EQ(rd(Iwdg::RLR), 0xFFFu);
    wr(Iwdg::KR, Iwdg::KEY_ENABLE);
    wr(Iwdg::RLR, 5);
    EXPECT_EQ(rd(Iwdg::RLR), 5u);
}

TEST_F(IwdgTest, ReloadAboveTheWindowResets) {
    start(0, 0x3FF);
    wr(Iwdg::KR, Iwdg::KEY_ENABLE);
    wr(Iwdg::WINR, 0x100);  // also reloads the counter, once the update is through
    run_until(scheduler.now() + 125 * kPsPerUs);
    const Picos windowed = scheduler.now();
    wr(Iwdg::KR, Iwdg::KEY_RELOAD);  // counter 0x3FF > 0x100
    EXPECT_EQ(resets, std::vector<Picos>{windowed});

    iwdg.reset();
    resets.clear();
    start(0, 0x3FF);
    wr(Iwdg::KR, Iwdg::KEY_ENABLE);
    wr(Iwdg::WINR, 0x100);
    run_until(scheduler.now() + 125 * kPsPerUs);
    run_until(scheduler.now() + (0x3FF - 0x100) * kCount);  // down to 0x100: inside the window
    EXPECT_EQ(iwdg.counter(), 0x100u);
    wr(Iwdg::KR, Iwdg::KEY_RELOAD);
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(iwdg.counter(), 0x3FFu);
}

TEST_F(IwdgTest, FrozenWhileTheDebuggerHaltsTheCore) {
    start(0, 99);  // 10 ms
    run_until(scheduler.now() + 5 * kPsPerMs);
    iwdg.set_frozen(true);
    run_until(scheduler.now() + kPsPerSecond);
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(iwdg.counter(), 49u);
    iwdg.set_frozen(false);
    const Picos resumed = scheduler.now();
    run_until(resumed + 50 * kCount);
    EXPECT_EQ(resets, std::vector<Picos>{resumed + 50 * kCount});
}

// DBG_IWDG_STOP holds the LSI prescaler too: half a count done before a 1 us halt is half a count
// still to go after it.
TEST_F(IwdgTest, AFreezeHoldsThePrescalersPhase) {
    start(0, 1);  // two counts of 100 us to the reset
    const Picos reloaded = scheduler.now();
    run_until(reloaded + kCount / 2);
    iwdg.set_frozen(true);
    run_until(reloaded + kCount / 2 + kPsPerUs);
    iwdg.set_frozen(false);
    run_until(reloaded + kCount + kPsPerUs - 1);
    EXPECT_EQ(iwdg.counter(), 1u);
    run_until(reloaded + kCount + kPsPerUs);
    EXPECT_EQ(iwdg.counter(), 0u);
    run_until(reloaded + 2 * kCount + kPsPerUs);
    EXPECT_EQ(resets, std::vector<Picos>{reloaded + 2 * kCount + kPsPerUs});
}

// A new PR reaches the LSI domain five LSI cycles after the write; the counter goes on at the new
// division from there, with the LSI cycles already counted towards its next count.
TEST_F(IwdgTest, NewPrescalerKeepsTheCountAndTheLsiCyclesCounted) {
    start(0, 9);  // /4: a count every 4 LSI cycles (100 us)
    const Picos reloaded = scheduler.now();
    wr(Iwdg::KR, Iwdg::KEY_ENABLE);
    wr(Iwdg::PR, 1);  // /8, in effect 5 LSI cycles (125 us) on: a count and one cycle in
    run_until(reloaded + 125 * kPsPerUs);
    EXPECT_EQ(iwdg.counter(), 8u);
    // 1 of 8 cycles counted: the next count 7 cycles (175 us) on.
    run_until(reloaded + 300 * kPsPerUs - 1);
    EXPECT_EQ(iwdg.counter(), 8u);
    run_until(reloaded + 300 * kPsPerUs);
    EXPECT_EQ(iwdg.counter(), 7u);
}

}  // namespace
}  // namespace ksim
