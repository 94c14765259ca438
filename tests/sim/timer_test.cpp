// The timers through their registers, pins and time (RM0091 timer chapters): CNT from board time,
// the update event with its preloads, UG, URS and UDIS, the counting modes, the repetition
// counter, one-pulse mode, output compare and PWM on the pins, input capture, TIM1's dead time,
// the DMA requests and TRGO, and the features each timer has or lacks.
#include "soc/timer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "serial_bench.hpp"

namespace ksim {
namespace {

using namespace tim;

struct Edge {
    Picos time;
    bool high;
};

class TimerTest : public ::testing::Test {
protected:
    explicit TimerTest(const TimerConfig& config = timers::kTim2) : timer(config, s, clocks, diag, irqs, dma) {}

    std::uint32_t rd(std::uint32_t reg) { return timer.read(reg, 4); }
    void wr(std::uint32_t reg, std::uint32_t v) { timer.write(reg, 4, v); }
    // Kernel clock at reset: 8 MHz, 125 ns a cycle.
    static constexpr Picos cyc(std::uint64_t n) { return n * 125'000; }
    void at(Picos t) { s.run_until(t); }
    void record(unsigned ch, std::vector<Edge>& edges, bool complementary = false) {
        // Edges of the level: a released output reads as not high.
        auto fn = [this, &edges, last = false](Drive d) mutable {
            const bool high = d == Drive::High;
            if (high != last) edges.push_back({s.now(), high});
            last = high;
        };
        if (complementary) timer.set_complementary_output(ch, fn);
        else timer.set_output(ch, fn);
        edges.clear();
    }

    Scheduler s;
    Clocks clocks;
    Diagnostics diag;
    test::RecordingInterrupts irqs{s};
    test::RecordingDmaRequests dma;
    Timer timer;
};

TEST_F(TimerTest, CounterFollowsTimeThroughPrescalerAndReload) {
    wr(PSC, 1);  // a tick every 2 kernel cycles
    wr(ARR, 9);
    wr(EGR, EGR_UG);  // PSC is preloaded: UG takes it now
    wr(SR, 0);
    const Picos t0 = s.now();
    wr(CR1, CR1_CEN);
    const struct {
        std::uint64_t cycles;
        std::uint32_t cnt;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {18, 9}, {19, 9}, {20, 0}, {41, 0}, {42, 1}, {2 * 10 * 1000 + 6, 3}};
    for (const auto& c : cases) {
        at(t0 + cyc(c.cycles));
        EXPECT_EQ(rd(CNT), c.cnt) << c.cycles << " cycles";
    }
    EXPECT_TRUE(rd(SR) & SR_UIF);
    // Counting with nothing that depends on it schedules nothing.
    EXPECT_FALSE(timer.scheduled());
    EXPECT_EQ(s.pending_count(), 0u);
    wr(CR1, 0);
    at(s.now() + cyc(1000));
    EXPECT_EQ(rd(CNT), 3u);  // stopped counters hold
}

TEST_F(TimerTest, UpdateInterruptEveryPeriodUntilFlagIsLeftSet) {
    wr(PSC, 7);    // 1 MHz
    wr(ARR, 999);  // 1 kHz
    wr(EGR, EGR_UG);
    wr(SR, 0);
    wr(DIER, DIER_UIE);
    const Picos t0 = s.now();
    wr(CR1, CR1_CEN);
    for (int k = 1; k <= 3; ++k) {
        at(t0 + k * kPsPerMs - 1);
        EXPECT_FALSE(irqs.level[irq::kTim2]) << k;
        at(t0 + k * kPsPerMs);
        EXPECT_TRUE(irqs.level[irq::kTim2]) << k;
        wr(SR, ~SR_UIF);  // the handler clears UIF
        EXPECT_FALSE(irqs.level[irq::kTim2]);
    }
    // Left set, the flag keeps the line up and needs no further event.
    at(t0 + 4 * kPsPerMs);
    EXPECT_TRUE(irqs.level[irq::kTim2]);
    EXPECT_FALSE(timer.scheduled());
    EXPECT_EQ(irqs.rises[irq::kTim2].size(), 4u);
}

TEST_F(TimerTest, KernelClockIsTwicePclkWhenTheApbIsDivided) {
    clocks.set(48'000'000, 48'000'000, 24'000'000);
    EXPECT_EQ(timer.kernel_clock_hz(), 48'000'000u);
    clocks.set(48'000'000, 48'000'000, 48'000'000);
    EXPECT_EQ(timer.kernel_clock_hz(), 48'000'000u);
    clocks.set(48'000'000, 24'000'000, 24'000'000);
    EXPECT_EQ(timer.kernel_clock_hz(), 24'000'000u);
}

// The prescaler counts kernel-clock cycles: the cycles of a tick already counted are kept when
// the clock stops (RCC gate) or changes speed, and nothing is counted while it is stopped.
TEST_F(TimerTest, PrescalerKeepsItsCyclesAcrossAStopAndAClockChange) {
    wr(PSC, 7);  // a tick every 8 kernel cycles
    wr(EGR, EGR_UG);
    const Picos t0 = s.now();
    wr(CR1, CR1_CEN);
    at(t0 + cyc(4));
    timer.set_clocked(false);
    at(t0 + kPsPerMs);
    EXPECT_EQ(rd(CNT), 0u);
    timer.set_clocked(true);
    const Picos t1 = s.now();
    at(t1 + cyc(4) - 1);
    EXPECT_EQ(rd(CNT), 0u);
    at(t1 + cyc(4));
    EXPECT_EQ(rd(CNT), 1u);
    // Half a tick at 8 MHz, then the kernel clock doubles: the other half takes 4 cycles of 62.5 ns.
    at(t1 + cyc(8));
    clocks.set(16'000'000, 16'000'000, 16'000'000);
    at(t1 + cyc(8) + 250'000 - 1);
    EXPECT_EQ(rd(CNT), 1u);
    at(t1 + cyc(8) + 250'000);
    EXPECT_EQ(rd(CNT), 2u);
    // A clock stopped altogether (Stop mode: no PCLK) holds the counter too.
    clocks.set(0, 0, 0);
    at(s.now() + kPsPerMs);
    clocks.set(8'000'000, 8'000'000, 8'000'000);
    EXPECT_EQ(rd(CNT), 2u);
}

TEST_F(TimerTest, AutoReloadPreloadWaitsForTheUpdate) {
    // ARR 9 -> 19 written at CNT 5: without preload the counter runs on to 19 at once; with
    // preload this period still ends at 9 and the next one runs to 19.
    for (const bool arpe : {false, true}) {
        timer.reset();
        wr(ARR, 9);
        wr(CR1, CR1_CEN | (arpe ? CR1_ARPE : 0));
        const Picos t0 = s.now();
        at(t0 + cyc(5));
        wr(ARR, 19);
        EXPECT_EQ(rd(ARR), 19u);
        at(t0 + cyc(12));
        EXPECT_EQ(rd(CNT), arpe ? 2u : 12u) << "ARPE " << arpe;
        at(t0 + cyc(10 + 20));
        EXPECT_EQ(rd(CNT), arpe ? 0u : 10u) << "ARPE " << arpe;
    }
}

TEST_F(TimerTest, UpdateGenerationUrsAndUdis) {
    struct Case {
        std::uint32_t cr1;
        bool uif_on_ug;         // UG sets UIF unless URS = 1 or UDIS = 1
        bool psc_taken_on_ug;   // the shadow transfer happens unless UDIS = 1
        bool uif_on_overflow;   // only UDIS stops the counter's own update
    };
    const Case cases[] = {
        {0, true, true, true},
        {CR1_URS, false, true, true},
        {CR1_UDIS, false, false, false},
    };
    for (const auto& c : cases) {
        timer.reset();
        wr(ARR, 9);
        wr(PSC, 3);
        wr(CR1, c.cr1);
        wr(CNT, 7);
        wr(EGR, EGR_UG);
        EXPECT_EQ(rd(CNT), 0u) << "UG clears the counter, cr1 " << c.cr1;
        EXPECT_EQ((rd(SR) & SR_UIF) != 0, c.uif_on_ug) << "cr1 " << c.cr1;
        wr(SR, 0);
        wr(CR1, c.cr1 | CR1_CEN);
        const Picos t0 = s.now();
        at(t0 + cyc(4));
        EXPECT_EQ(rd(CNT), c.psc_taken_on_ug ? 1u : 4u) << "cr1 " << c.cr1;
        at(t0 + cyc(4 * 10 + 4));
        EXPECT_EQ((rd(SR) & SR_UIF) != 0, c.uif_on_overflow) << "cr1 " << c.cr1;
    }
}

TEST_F(TimerTest, DownCountingUnderflowsToAutoReload) {
    wr(ARR, 4);
    wr(CR1, CR1_DIR);
    wr(EGR, EGR_UG);  // counting down, UG loads ARR
    EXPECT_EQ(rd(CNT), 4u);
    wr(SR, 0);
    wr(CR1, CR1_DIR | CR1_CEN);
    const Picos t0 = s.now();
    const std::uint32_t expected[] = {3, 2, 1, 0, 4, 3};
    for (unsigned k = 0; k < 6; ++k) {
        at(t0 + cyc(k + 1));
        EXPECT_EQ(rd(CNT), expected[k]) << k;
        EXPECT_EQ((rd(SR) & SR_UIF) != 0, k >= 4) << k;
    }
}

TEST_F(TimerTest, CentreAlignedCountsUpAndDownWithDirAndBothUpdates) {
    wr(ARR, 4);
    wr(CR1, 1u << CR1_CMS_SHIFT);
    wr(DIER, DIER_UIE);
    wr(CR1, (1u << CR1_CMS_SHIFT) | CR1_CEN);
    const Picos t0 = s.now();
    // 0 1 2 3 4 3 2 1 0 1 ...: an overflow on reaching 4, an underflow on reaching 0.
    const std::uint32_t expected[] = {1, 2, 3, 4, 3, 2, 1, 0, 1};
    std::vector<Picos> updates;
    for (unsigned k = 0; k < 9; ++k) {
        at(t0 + cyc(k + 1));
        EXPECT_EQ(rd(CNT), expected[k]) << k;
        EXPECT_EQ((rd(CR1) & CR1_DIR) != 0, k >= 3 && k < 7) << "DIR at tick " << k + 1;
        if (rd(SR) & SR_UIF) {
            updates.push_back(s.now() - t0);
            wr(SR, 0);
        }
    }
    EXPECT_EQ(updates, (std::vector<Picos>{cyc(4), cyc(8)}));
}

TEST_F(TimerTest, CentreAlignedModesChooseWhichCompareMatchesSetTheFlag) {
    // CCR1 = 2 is met counting up at tick 2 and counting down at tick 6 (ARR 4).
    const struct {
        unsigned cms;
        std::vector<Picos> flags;
    } cases[] = {{1, {cyc(6)}}, {2, {cyc(2)}}, {3, {cyc(2), cyc(6)}}};
    for (const auto& c : cases) {
        timer.reset();
        wr(ARR, 4);
        wr(CCR1, 2);
        wr(DIER, DIER_CCIE(1));
        wr(CR1, (c.cms << CR1_CMS_SHIFT) | CR1_CEN);
        const Picos t0 = s.now();
        std::vector<Picos> seen;
        for (unsigned k = 1; k <= 8; ++k) {
            at(t0 + cyc(k));
            if (irqs.level[irq::kTim2]) {
                seen.push_back(s.now() - t0);
                wr(SR, 0);
            }
        }
        EXPECT_EQ(seen, c.flags) << "CMS " << c.cms;
    }
}

class Tim1Test : public TimerTest {
protected:
    Tim1Test() : TimerTest(timers::kTim1) {}
    // CH1 and CH1N recorded, PWM mode 1 with period 100 ticks and CCR1 = `ccr`, both enabled.
    void complementary_pwm(std::uint32_t ccr) {
        record(1, oc);
        record(1, ocn, true);
        wr(ARR, 99);
        wr(CCR1, ccr);
        wr(CCMR1, OCM_PWM1 << CCMR_OCM_SHIFT);
        wr(CCER, CCER_CCE(1) | CCER_CCNE(1));
    }
    std::vector<Edge> oc, ocn;
};

TEST_F(Tim1Test, RepetitionCounterUpdatesEveryRcrPlusOneOverflows) {
    wr(ARR, 9);
    wr(RCR, 2);
    wr(EGR, EGR_UG);  // loads the repetition counter
    wr(SR, 0);
    wr(DIER, DIER_UIE);
    wr(CR1, CR1_CEN);
    const Picos t0 = s.now();
    at(t0 + cyc(45));
    std::vector<Picos> rises;
    for (Picos t : irqs.rises[irq::kTim1BrkUpTrgCom]) rises.push_back(t - t0);
    EXPECT_EQ(rises, (std::vector<Picos>{cyc(30)}));
    wr(SR, 0);
    at(t0 + cyc(61));
    EXPECT_EQ(irqs.rises[irq::kTim1BrkUpTrgCom].back() - t0, cyc(60));
    // Centre-aligned, each overflow and underflow counts: RCR = 1 gives one update a period.
    timer.reset();
    wr(ARR, 4);
    wr(RCR, 1);
    wr(EGR, EGR_UG);
    wr(SR, 0);
    wr(CR1, (3u << CR1_CMS_SHIFT) | CR1_CEN);
    const Picos t1 = s.now();
    at(t1 + cyc(7));
    EXPECT_FALSE(rd(SR) & SR_UIF);
    at(t1 + cyc(8));
    EXPECT_TRUE(rd(SR) & SR_UIF);  // the underflow after 0..4..0
}

TEST_F(TimerTest, OnePulseModeGivesOneDelayedPulseAndStops) {
    std::vector<Edge> oc;
    record(1, oc);
    // PWM mode 2 with OPM: low for CCR1 ticks, then high until the update (ARR - CCR1 + 1 ticks).
    wr(ARR, 9);
    wr(CCR1, 3);
    wr(CCMR1, OCM_PWM2 << CCMR_OCM_SHIFT);
    wr(CCER, CCER_CCE(1));
    wr(CR1, CR1_OPM | CR1_CEN);
    const Picos t0 = s.now();
    at(t0 + cyc(100));
    ASSERT_EQ(oc.size(), 2u);
    EXPECT_EQ(oc[0].time - t0, cyc(3));
    EXPECT_TRUE(oc[0].high);
    EXPECT_EQ(oc[1].time - t0, cyc(10));
    EXPECT_FALSE(oc[1].high);
    EXPECT_FALSE(rd(CR1) & CR1_CEN);
    EXPECT_EQ(rd(CNT), 0u);
    EXPECT_FALSE(timer.scheduled());
}

class Tim3Test : public TimerTest {
protected:
    Tim3Test() : TimerTest(timers::kTim3) {}
};

// The Discovery's blue LED is on PC8, TIM3_CH3.
TEST_F(Tim3Test, PwmPeriodAndDutyOnThePinWithPreloadedDutyChange) {
    std::vector<Edge> oc;
    record(3, oc);
    wr(PSC, 0);
    wr(ARR, 99);
    wr(CCR3, 25);
    wr(CCMR2, (OCM_PWM1 << CCMR_OCM_SHIFT) | CCMR_OCPE);
    wr(CCER, CCER_CCE(3));
    wr(CR1, CR1_ARPE);
    wr(EGR, EGR_UG);
    EXPECT_TRUE(timer.output(3));  // CNT 0 < CCR3: active
    oc.clear();
    wr(CR1, CR1_ARPE | CR1_CEN);
    const Picos t0 = s.now();
    at(t0 + cyc(250));
    wr(CCR3, 60);  // preloaded: the third period keeps 25, the fourth has 60
    at(t0 + cyc(399));
    std::vector<std::pair<Picos, bool>> got;
    for (const auto& e : oc) got.emplace_back(e.time - t0, e.high);
    const std::vector<std::pair<Picos, bool>> want{
        {cyc(25), false}, {cyc(100), true}, {cyc(125), false}, {cyc(200), true},
        {cyc(225), false}, {cyc(300), true}, {cyc(360), false},
    };
    EXPECT_EQ(got, want);
    // Active low: the same waveform inverted at once.
    EXPECT_FALSE(timer.output(3));  // CNT 99 >= CCR3: inactive
    wr(CCER, CCER_CCE(3) | CCER_CCP(3));
    EXPECT_TRUE(timer.output(3));  // active low: inactive is high
}

TEST_F(Tim3Test, CompareModesDriveTheReference) {
    struct Case {
        unsigned mode;
        std::vector<std::pair<Picos, bool>> edges;  // over two periods of 10 ticks, CCR1 = 4
    };
    const Case cases[] = {
        {OCM_FROZEN, {}},
        {OCM_ACTIVE, {{cyc(4), true}}},
        {OCM_TOGGLE, {{cyc(4), true}, {cyc(14), false}}},
        {OCM_FORCE_HIGH, {{0, true}}},
        {OCM_PWM1, {{0, true}, {cyc(4), false}, {cyc(10), true}, {cyc(14), false}}},
        {OCM_PWM2, {{cyc(4), true}, {cyc(10), false}, {cyc(14), true}}},
    };
    std::vector<Edge> oc;
    for (const auto& c : cases) {
        timer.reset();
        record(1, oc);
        wr(ARR, 9);
        wr(CCR1, 4);
        wr(CCER, CCER_CCE(1));
        const Picos t0 = s.now();
        wr(CCMR1, c.mode << CCMR_OCM_SHIFT);
        wr(CR1, CR1_CEN);
        at(t0 + cyc(19));
        std::vector<std::pair<Picos, bool>> got;
        for (const auto& e : oc) got.emplace_back(e.time - t0, e.high);
        EXPECT_EQ(got, c.edges) << "OCxM " << c.mode;
        // Inactive on match brings a forced-high reference down.
        if (c.mode == OCM_FORCE_HIGH) {
            wr(CCMR1, OCM_INACTIVE << CCMR_OCM_SHIFT);
            at(s.now() + cyc(10));
            EXPECT_FALSE(timer.output(1));
        }
    }
}

TEST_F(TimerTest, InputCaptureWithPolarityAndPrescaler) {
    timer.channel_input(1, false);
    wr(PSC, 7);  // 1 us ticks
    wr(EGR, EGR_UG);
    wr(SR, 0);
    wr(CR1, CR1_CEN);
    const Picos t0 = s.now();
    // A train of pulses: rising at 10, 30, 50, 70 us, each 5 us long.
    for (int k = 0; k < 4; ++k) {
        s.at(t0 + (10 + 20 * k) * kPsPerUs, [this] { timer.channel_input(1, true); });
        s.at(t0 + (15 + 20 * k) * kPsPerUs, [this] { timer.channel_input(1, false); });
    }
    struct Case {
        std::uint32_t ccer;
        unsigned psc;
        std::vector<std::uint32_t> captures;
    };
    const Case cases[] = {
        {CCER_CCE(1), 0, {10, 30, 50, 70}},
        {CCER_CCE(1) | CCER_CCP(1), 0, {15, 35, 55, 75}},
        {CCER_CCE(1) | CCER_CCP(1) | CCER_CCNP(1), 0, {10, 15, 30, 35, 50, 55, 70, 75}},
        {CCER_CCE(1), 1, {30, 70}},
    };
    // The same train again for each case: the inputs replay at 100 us intervals.
    Picos base = t0;
    for (const auto& c : cases) {
        wr(CCMR1, 1u | (c.psc << CCMR_ICPSC_SHIFT));  // CC1S = 01: IC1 on TI1
        wr(CCER, c.ccer);
        std::vector<std::uint32_t> got;
        for (int us = 1; us <= 100; ++us) {
            at(base + us * kPsPerUs);
            if (rd(SR) & SR_CCIF(1)) got.push_back(rd(CCR1) - static_cast<std::uint32_t>((base - t0) / kPsPerUs));
            EXPECT_FALSE(rd(SR) & SR_CCIF(1)) << "reading CCR1 clears CC1IF";
        }
        EXPECT_EQ(got, c.captures) << "CCER " << c.ccer << " ICPSC " << c.psc;
        wr(CCER, 0);
        base += 100 * kPsPerUs;
        for (int k = 0; k < 4; ++k) {
            s.at(base + (10 + 20 * k) * kPsPerUs, [this] { timer.channel_input(1, true); });
            s.at(base + (15 + 20 * k) * kPsPerUs, [this] { timer.channel_input(1, false); });
        }
    }
}

TEST_F(TimerTest, OvercaptureAndCaptureOfTheOtherInput) {
    timer.channel_input(1, false);
    wr(CCMR1, 2u << 8);  // CC2S = 01 is TI2; here CC2S = 10: IC2 on TI1
    wr(CCER, CCER_CCE(2));
    wr(CR1, CR1_CEN);
    at(s.now() + cyc(7));
    timer.channel_input(1, true);
    EXPECT_TRUE(rd(SR) & SR_CCIF(2));
    EXPECT_FALSE(rd(SR) & SR_CCOF(2));
    EXPECT_EQ(rd(CCR2), 7u);
    timer.channel_input(1, false);
    at(s.now() + cyc(3));
    timer.channel_input(1, true);
    wr(EGR, EGR_CCG(2));  // a software capture on top of an unread one
    EXPECT_TRUE(rd(SR) & SR_CCOF(2));
    timer.channel_input(2, false);
    timer.channel_input(2, true);  // TI2 is not IC2's input now
    EXPECT_EQ(rd(CCR2), 10u);
}

TEST_F(Tim1Test, DeadTimeDelaysEachRisingEdgeOfTheComplementaryPair) {
    complementary_pwm(40);
    at(cyc(20));
    wr(BDTR, BDTR_MOE | 10);  // DTG = 10: 10 tDTS, tDTS = tCK_INT (CKD = 0)
    EXPECT_TRUE(timer.output(1));
    EXPECT_FALSE(timer.complementary_output(1));
    oc.clear();
    wr(CR1, CR1_CEN);
    const Picos t0 = s.now();
    at(t0 + cyc(111));
    auto rel = [t0](const std::vector<Edge>& v) {
        std::vector<std::pair<Picos, bool>> r;
        for (const auto& e : v) r.emplace_back(e.time - t0, e.high);
        return r;
    };
    EXPECT_EQ(rel(oc), (std::vector<std::pair<Picos, bool>>{{cyc(40), false}, {cyc(110), true}}));
    EXPECT_EQ(rel(ocn), (std::vector<std::pair<Picos, bool>>{{cyc(50), true}, {cyc(100), false}}));

    // DTG encodings: 10x: (64 + DTG[5:0]) x 2 tDTS; CKD = 10: tDTS = 4 tCK_INT.
    wr(CR1, 0);
    wr(CR1, 2u << CR1_CKD_SHIFT);
    wr(BDTR, BDTR_MOE | 0x81);
    wr(CNT, 0);
    wr(CCR1, 0);  // the reference falls
    at(s.now() + cyc(600));
    oc.clear();
    ocn.clear();
    wr(CCR1, 100);  // CNT 0 < 100: the reference rises now, OC1 waits (64+1) x 2 x 4 cycles
    const Picos t1 = s.now();
    EXPECT_EQ(ocn.size(), 1u);
    EXPECT_TRUE(oc.empty());
    at(t1 + cyc(520) - 1);
    EXPECT_TRUE(oc.empty());
    at(t1 + cyc(520));
    ASSERT_EQ(oc.size(), 1u);
    EXPECT_TRUE(oc[0].high);
}

TEST_F(Tim1Test, PulseShorterThanDeadTimeNeverShowsAndMoeGatesTheOutputs) {
    complementary_pwm(5);
    wr(BDTR, BDTR_MOE | 10);
    wr(EGR, EGR_UG);
    at(s.now() + cyc(50));
    wr(CR1, CR1_CEN);
    at(s.now() + cyc(10));
    oc.clear();
    at(s.now() + cyc(300));
    EXPECT_TRUE(oc.empty()) << "a 5-tick pulse is shorter than the 10-tick dead time";
    // MOE = 0 with OSSI = 1: both outputs at their idle levels OIS1 / OIS1N.
    wr(CR2, CR2_OIS(1));
    wr(BDTR, BDTR_OSSI | 10);
    EXPECT_TRUE(timer.output(1));
    EXPECT_FALSE(timer.complementary_output(1));
    // A software break clears MOE and sets BIF; AOE sets MOE again at the next update.
    wr(BDTR, BDTR_MOE | BDTR_AOE | BDTR_OSSI);
    wr(EGR, EGR_BG);
    EXPECT_FALSE(rd(BDTR) & BDTR_MOE);
    EXPECT_TRUE(rd(SR) & SR_BIF);
    at(s.now() + cyc(100));
    EXPECT_TRUE(rd(BDTR) & BDTR_MOE);
}

TEST_F(TimerTest, DmaRequestsAtUpdateAndCompareUntilServed) {
    wr(ARR, 9);
    wr(CCR3, 4);
    wr(DIER, DIER_UDE | DIER_CCDE(3));
    wr(CR1, CR1_CEN);
    const Picos t0 = s.now();
    at(t0 + cyc(4));
    EXPECT_TRUE(dma.active(DmaRequest::Tim2Ch3));
    EXPECT_FALSE(dma.active(DmaRequest::Tim2Up));
    timer.dma_acknowledged(DmaRequest::Tim2Ch3);
    EXPECT_FALSE(dma.active(DmaRequest::Tim2Ch3));
    at(t0 + cyc(10));
    EXPECT_TRUE(dma.active(DmaRequest::Tim2Up));
    // CCDS = 1: the CC3 request comes with the update instead of the match.
    wr(CR2, CR2_CCDS);
    timer.dma_acknowledged(DmaRequest::Tim2Up);
    at(t0 + cyc(14));
    EXPECT_FALSE(dma.active(DmaRequest::Tim2Ch3));
    at(t0 + cyc(20));
    EXPECT_TRUE(dma.active(DmaRequest::Tim2Ch3));
    EXPECT_TRUE(dma.active(DmaRequest::Tim2Up));
    // Disabling the request drops the line.
    wr(DIER, 0);
    EXPECT_FALSE(dma.active(DmaRequest::Tim2Up));
}

TEST_F(TimerTest, TrgoOnUpdateIsScheduledOnlyWhileSomeoneListens) {
    std::vector<Picos> rises;
    const std::size_t id = timer.trgo().listen([&](bool high) {
        if (high) rises.push_back(s.now());
    });
    wr(ARR, 9);
    wr(CR2, MMS_UPDATE << CR2_MMS_SHIFT);
    wr(CR1, CR1_CEN);
    const Picos t0 = s.now();
    EXPECT_FALSE(timer.scheduled());
    timer.trgo().set_interest(id, true);
    EXPECT_TRUE(timer.scheduled());
    at(t0 + cyc(35));
    EXPECT_EQ(rises, (std::vector<Picos>{t0 + cyc(10), t0 + cyc(20), t0 + cyc(30)}));
    // MMS = enable: TRGO is CEN itself.
    wr(CR2, MMS_ENABLE << CR2_MMS_SHIFT);
    EXPECT_TRUE(timer.trgo().level());
    wr(CR1, 0);
    EXPECT_FALSE(timer.trgo().level());
}

TEST(TimerConfigTest, EachTimerHasItsOwnRegisters) {
    struct Case {
        const TimerConfig* config;
        std::uint32_t arr_reset;
        bool ccr1, ccr4, rcr, bdtr, dir;
    };
    const Case cases[] = {
        {&timers::kTim1, 0xFFFF, true, true, true, true, true},
        {&timers::kTim2, 0xFFFF'FFFF, true, true, false, false, true},
        {&timers::kTim3, 0xFFFF, true, true, false, false, true},
        {&timers::kTim6, 0xFFFF, false, false, false, false, false},
        {&timers::kTim14, 0xFFFF, true, false, false, false, false},
        {&timers::kTim15, 0xFFFF, true, false, true, true, false},
        {&timers::kTim16, 0xFFFF, true, false, true, true, false},
        {&timers::kTim17, 0xFFFF, true, false, true, true, false},
    };
    for (const auto& c : cases) {
        Scheduler s;
        Clocks clocks;
        Diagnostics diag;
        test::RecordingInterrupts irqs{s};
        test::RecordingDmaRequests dma;
        Timer t(*c.config, s, clocks, diag, irqs, dma);
        const char* n = c.config->name;
        EXPECT_EQ(t.read(ARR, 4), c.arr_reset) << n;
        for (std::uint32_t reg : {CCR1, CCR4, RCR, BDTR}) t.write(reg, 4, 0x5A);
        t.write(CR1, 4, CR1_DIR);
        EXPECT_EQ(t.read(CCR1, 4) == 0x5A, c.ccr1) << n;
        EXPECT_EQ(t.read(CCR4, 4) == 0x5A, c.ccr4) << n;
        EXPECT_EQ(t.read(RCR, 4) == 0x5A, c.rcr) << n;
        EXPECT_EQ(t.read(BDTR, 4) == 0x5A, c.bdtr) << n;
        EXPECT_EQ(t.read(CR1, 4) == CR1_DIR, c.dir) << n;
        t.write(CNT, 4, 0xFFFF'FFFF);
        EXPECT_EQ(t.read(CNT, 4), c.config->counter32 ? 0xFFFF'FFFFu : 0xFFFFu) << n;
        EXPECT_FALSE(t.accepts(CNT, 1)) << n;
        EXPECT_TRUE(t.accepts(CNT, 2)) << n;
    }
}

// "The new prescaler ratio is taken into account at the next update event": PSC written in the
// middle of a period leaves the ticks of that period at the old ratio.
TEST_F(TimerTest, PrescalerChangeWaitsForTheUpdateEvent) {
    wr(PSC, 7);  // a tick every 8 kernel cycles
    wr(ARR, 9);
    wr(EGR, EGR_UG);
    const Picos t0 = s.now();
    wr(CR1, CR1_CEN);
    at(t0 + cyc(8 * 5));
    wr(PSC, 1);  // a tick every 2 cycles from the overflow on
    EXPECT_EQ(rd(PSC), 1u);
    at(t0 + cyc(8 * 10 - 1));
    EXPECT_EQ(rd(CNT), 9u);
    at(t0 + cyc(8 * 10));
    EXPECT_EQ(rd(CNT), 0u);
    EXPECT_TRUE(rd(SR) & SR_UIF);
    at(t0 + cyc(8 * 10 + 2 * 3));
    EXPECT_EQ(rd(CNT), 3u);
    at(t0 + cyc(8 * 10 + 2 * 4 - 1));
    EXPECT_EQ(rd(CNT), 3u);
}

// A timer whose update is all that matters takes a shorter path than one with a channel in PWM
// mode (its reference moves, even unseen): both give the same interrupts and the same reads,
// through handled, unhandled and late-handled updates, reads in between and changes of mode.
TEST_F(TimerTest, UpdateOnlyTimerMatchesTheWholeModel) {
    Timer whole(timers::kTim3, s, clocks, diag, irqs, dma);
    whole.write(CCMR1, 4, OCM_PWM1 << CCMR_OCM_SHIFT);
    for (Timer* t : {&timer, &whole}) {
        t->write(PSC, 4, 7);
        t->write(ARR, 4, 999);  // 1 kHz
        t->write(EGR, 4, EGR_UG);
        t->write(SR, 4, 0);
        t->write(DIER, 4, DIER_UIE);
        t->write(CR1, 4, CR1_CEN);
    }
    const Picos t0 = s.now();
    enum class Op { ClearUif, ReadCnt, WriteCr1 };
    const struct {
        Picos at;
        Op op;
        std::uint32_t value;
    } steps[] = {
        {kPsPerMs, Op::ClearUif, 0},
        {2 * kPsPerMs, Op::ClearUif, 0},
        {2 * kPsPerMs + 250 * kPsPerUs, Op::ReadCnt, 0},
        {3 * kPsPerMs + 1, Op::ClearUif, 0},
        {6 * kPsPerMs + 500 * kPsPerUs, Op::ClearUif, 0},  // three updates came with UIF set
        {7 * kPsPerMs, Op::ReadCnt, 0},
        {7 * kPsPerMs, Op::ClearUif, 0},
        {7 * kPsPerMs + 300 * kPsPerUs, Op::WriteCr1, CR1_CEN | CR1_DIR},
        {8 * kPsPerMs + 1, Op::ClearUif, 0},
        {9 * kPsPerMs + 100 * kPsPerUs, Op::ReadCnt, 0},
        {9 * kPsPerMs + 200 * kPsPerUs, Op::ClearUif, 0},
        {10 * kPsPerMs + 200 * kPsPerUs, Op::WriteCr1, CR1_CEN | CR1_OPM},
        {10 * kPsPerMs + 300 * kPsPerUs, Op::ClearUif, 0},
        {15 * kPsPerMs, Op::ReadCnt, 0},
    };
    for (const auto& step : steps) {
        at(t0 + step.at);
        for (Timer* t : {&timer, &whole}) {
            if (step.op == Op::ClearUif) t->write(SR, 4, ~SR_UIF);
            if (step.op == Op::WriteCr1) t->write(CR1, 4, step.value);
        }
        EXPECT_EQ(timer.read(CNT, 4), whole.read(CNT, 4)) << step.at;
        EXPECT_EQ(timer.read(SR, 4) & SR_UIF, whole.read(SR, 4) & SR_UIF) << step.at;
        EXPECT_EQ(irqs.level[irq::kTim2], irqs.level[irq::kTim3]) << step.at;
    }
    EXPECT_EQ(irqs.rises[irq::kTim2], irqs.rises[irq::kTim3]);
    EXPECT_EQ(irqs.rises[irq::kTim2].size(), 9u);
    EXPECT_EQ(irqs.rises[irq::kTim2][4], t0 + 7 * kPsPerMs);
}

}  // namespace
}  // namespace ksim
