// The ADC through its registers and time (RM0091, ADC chapter; STM32F051 datasheet): calibration
// and power-up, conversion times from sample time and resolution, the trigger latency, scan order
// both ways, single, continuous and discontinuous conversions, overrun with OVRMOD, the analog
// watchdog, WAIT and AUTOFF, the internal channels, and the temperature sensor read back in degrees
// with the factory calibration values from system memory.
#include "soc/adc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "bus/bus.hpp"
#include "serial_bench.hpp"
#include "soc/system_memory.hpp"

namespace ksim {
namespace {

using namespace adc;

// Stands in for the DMA: reads DR as soon as the ADC asks, so each conversion's data and end
// time are seen without a poll.
class DrReader : public DmaRequestLines {
public:
    explicit DrReader(Scheduler& s) : s_(s) {}
    void set_dma_request(DmaRequest r, bool active) override {
        ASSERT_EQ(r, DmaRequest::Adc);
        if (active && reading)
            s_.at(s_.now(), [this] { got.push_back({s_.now(), adc->read(DR, 4)}); });
    }
    struct Read {
        Picos time;
        std::uint32_t data;
    };
    Adc* adc = nullptr;
    bool reading = true;
    std::vector<Read> got;

private:
    Scheduler& s_;
};

class AdcTest : public ::testing::Test {
protected:
    AdcTest() {
        reader.adc = &adc;
        adc.set_pin_volts([this](unsigned ch) { return pins[ch]; });
    }
    std::uint32_t rd(std::uint32_t reg) { return adc.read(reg, 4); }
    void wr(std::uint32_t reg, std::uint32_t v) { adc.write(reg, 4, v); }
    void at(Picos t) { s.run_until(t); }
    void after(Picos dt) { s.run_until(s.now() + dt); }
    // PCLK 8 MHz, ADC clock PCLK/2: 250 ns a cycle.
    static constexpr Picos adc_cycles(double n) { return static_cast<Picos>(n * 250'000); }
    static constexpr Picos kLatency = 687'500;  // 5.5 PCLK cycles
    // Calibrated, enabled and ready on PCLK/2, DMA requests on so `reader` takes each result.
    void ready(std::uint32_t cfgr1 = CFGR1_DMAEN) {
        wr(CFGR2, 1u << CFGR2_CKMODE_SHIFT);
        wr(CR, CR_ADCAL);
        after(adc_cycles(100));
        wr(CR, CR_ADEN);
        after(adc_cycles(20));
        ASSERT_TRUE(rd(ISR) & ISR_ADRDY);
        wr(CFGR1, cfgr1);
    }
    std::vector<std::uint32_t> data() const {
        std::vector<std::uint32_t> v;
        for (const auto& r : reader.got) v.push_back(r.data);
        return v;
    }

    Scheduler s;
    Clocks clocks;
    Diagnostics diag;
    test::RecordingInterrupts irqs{s};
    DrReader reader{s};
    Adc adc{s, clocks, diag, irqs, reader};
    std::array<double, 16> pins{};
};

TEST_F(AdcTest, CalibrationThenPowerUpTimes) {
    wr(CFGR2, 1u << CFGR2_CKMODE_SHIFT);
    wr(IER, IER_ADRDYIE);
    const Picos t0 = s.now();
    wr(CR, CR_ADCAL);
    at(t0 + adc_cycles(83) - 1);
    EXPECT_TRUE(rd(CR) & CR_ADCAL);
    at(t0 + adc_cycles(83));
    EXPECT_FALSE(rd(CR) & CR_ADCAL);
    EXPECT_EQ(rd(DR) & ~0x7Fu, 0u);  // the calibration factor sits in DR[6:0]
    wr(CR, CR_ADSTART);              // too early: not enabled
    EXPECT_TRUE(diag.any(Finding::GuestError));
    EXPECT_FALSE(rd(CR) & CR_ADSTART);
    const Picos t1 = s.now();
    wr(CR, CR_ADEN);
    at(t1 + adc_cycles(14) - 1);
    EXPECT_FALSE(rd(ISR) & ISR_ADRDY);
    at(t1 + adc_cycles(14));
    EXPECT_TRUE(rd(ISR) & ISR_ADRDY);
    EXPECT_TRUE(irqs.level[irq::kAdc1Comp]);
    wr(ISR, ISR_ADRDY);  // rc_w1
    EXPECT_FALSE(irqs.level[irq::kAdc1Comp]);
    // ADDIS turns it off; CFGR2 can be written again.
    wr(CR, CR_ADDIS);
    EXPECT_EQ(rd(CR) & (CR_ADEN | CR_ADDIS), 0u);
}

TEST_F(AdcTest, DedicatedClockStoppedHoldsEverything) {
    bool hsi14 = false;
    adc.set_hsi14_running([&] { return hsi14; });
    EXPECT_EQ(adc.adc_clock_hz(), 0u);
    wr(CR, CR_ADEN);
    after(10 * kPsPerUs);
    EXPECT_FALSE(rd(ISR) & ISR_ADRDY);
    hsi14 = true;
    EXPECT_EQ(adc.adc_clock_hz(), 14'000'000u);
}

// Without its bus clock (the RCC gate) or its conversion clock a conversion stands still and
// ends as much later as the clock was away; a power-up asked for before HSI14 runs starts with it.
TEST_F(AdcTest, StepsStandStillWhileAClockIsAway) {
    ready();
    wr(SMPR, 7);  // 239.5 + 12.5 cycles: 63 us at 4 MHz
    wr(CHSELR, 1u << 3);
    const Picos t0 = s.now();
    wr(CR, CR_ADSTART);
    after(20 * kPsPerUs);
    adc.set_clocked(false);
    after(kPsPerMs);
    adc.set_clocked(true);
    at(t0 + kLatency + adc_cycles(252) + kPsPerMs - 1);
    EXPECT_TRUE(reader.got.empty());
    at(t0 + kLatency + adc_cycles(252) + kPsPerMs);
    EXPECT_EQ(reader.got.size(), 1u);

    adc.reset();
    bool hsi14 = false;
    adc.set_hsi14_running([&] { return hsi14; });
    wr(CR, CR_ADEN);
    after(kPsPerMs);
    EXPECT_FALSE(rd(ISR) & ISR_ADRDY);
    hsi14 = true;
    adc.clock_changed();
    const Picos t1 = s.now();
    at(t1 + 1'000'000 - 1);  // 14 cycles of 14 MHz
    EXPECT_FALSE(rd(ISR) & ISR_ADRDY);
    at(t1 + 1'000'000);
    EXPECT_TRUE(rd(ISR) & ISR_ADRDY);
}

TEST_F(AdcTest, ConversionTimeFollowsSampleTimeAndResolution) {
    struct Case {
        unsigned smp;
        unsigned res;       // RES field
        double cycles;      // sampling + successive approximation
        std::uint32_t code; // 1.65 V of 3.3 V at that resolution
    };
    const Case cases[] = {
        {0, 0, 1.5 + 12.5, 2048}, {7, 0, 239.5 + 12.5, 2048}, {3, 1, 28.5 + 11.5, 512},
        {5, 2, 55.5 + 9.5, 128},  {0, 3, 1.5 + 7.5, 32},      {2, 0, 13.5 + 12.5, 2048},
    };
    pins[5] = 1.65;
    ready();
    for (const auto& c : cases) {
        reader.got.clear();
        wr(CFGR1, CFGR1_DMAEN | (c.res << CFGR1_RES_SHIFT));
        wr(SMPR, c.smp);
        wr(CHSELR, 1u << 5);
        const Picos t0 = s.now();
        wr(CR, CR_ADSTART);
        at(t0 + kLatency + adc_cycles(c.cycles) - 1);
        EXPECT_TRUE(reader.got.empty());
        EXPECT_EQ((rd(ISR) & ISR_EOSMP) != 0, true) << "sampling ends before the conversion";
        at(t0 + kLatency + adc_cycles(c.cycles));
        ASSERT_EQ(reader.got.size(), 1u) << "SMP " << c.smp << " RES " << c.res;
        EXPECT_EQ(reader.got[0].data, c.code) << "SMP " << c.smp << " RES " << c.res;
        EXPECT_FALSE(rd(CR) & CR_ADSTART) << "software trigger, single mode: ADSTART drops at EOS";
        wr(ISR, ISR_ALL & ~ISR_ADRDY);
    }
    EXPECT_EQ(adc.conversion_half_cycles(), 2 * 26u);
}

TEST_F(AdcTest, LatencyOnPclkDividedByFour) {
    wr(CFGR2, 2u << CFGR2_CKMODE_SHIFT);
    wr(CR, CR_ADEN);
    after(kPsPerMs);
    wr(CFGR1, CFGR1_DMAEN);
    wr(CHSELR, 1);
    const Picos t0 = s.now();
    wr(CR, CR_ADSTART);
    after(kPsPerMs);
    ASSERT_EQ(reader.got.size(), 1u);
    // 10.5 PCLK cycles, then 14 cycles of PCLK/4 (2 MHz).
    EXPECT_EQ(reader.got[0].time - t0, 1'312'500u + 14 * 500'000u);
}

TEST_F(AdcTest, AlignmentAtEachResolution) {
    struct Case {
        unsigned res;
        bool left;
        std::uint32_t dr;
    };
    // 1 V of 3.3 V: round(1241.36) = 1241 = 0x4D9 at 12 bits.
    const Case cases[] = {
        {0, false, 0x4D9}, {0, true, 0x4D90}, {1, true, 0x4D80}, {2, true, 0x4D00}, {3, true, 0x4C}, {3, false, 0x13},
    };
    pins[0] = 1.0;
    ready();
    wr(CHSELR, 1);
    for (const auto& c : cases) {
        reader.got.clear();
        wr(CFGR1, CFGR1_DMAEN | (c.res << CFGR1_RES_SHIFT) | (c.left ? CFGR1_ALIGN : 0));
        wr(CR, CR_ADSTART);
        after(10 * kPsPerUs);
        ASSERT_EQ(data(), std::vector<std::uint32_t>{c.dr}) << "RES " << c.res << " left " << c.left;
    }
}

TEST_F(AdcTest, ScanOrderBothWaysWithEndOfSequence) {
    for (unsigned ch = 0; ch < 16; ++ch) pins[ch] = 0.1 * ch;
    adc.set_vbat(3.0);
    ready();
    wr(CCR, CCR_VBATEN);
    wr(CHSELR, (1u << 1) | (1u << 4) | (1u << 9) | (1u << kVbatChannel));
    const std::vector<std::uint32_t> up{124, 496, 1117, 1861};  // 0.1, 0.4, 0.9 V and VBAT/2 = 1.5 V
    for (const bool backward : {false, true}) {
        reader.got.clear();
        wr(CFGR1, CFGR1_DMAEN | (backward ? CFGR1_SCANDIR : 0));
        wr(IER, IER_EOSIE);
        const Picos t0 = s.now();
        wr(CR, CR_ADSTART);
        at(t0 + kLatency + adc_cycles(4 * 14) - 1);
        EXPECT_FALSE(rd(ISR) & ISR_EOS);
        at(t0 + kLatency + adc_cycles(4 * 14));
        EXPECT_TRUE(rd(ISR) & ISR_EOS) << "EOS with the fourth conversion";
        const std::vector<std::uint32_t> want = backward ? std::vector<std::uint32_t>(up.rbegin(), up.rend()) : up;
        EXPECT_EQ(data(), want);
        // Back to back: one conversion every 14 cycles after the first.
        ASSERT_EQ(reader.got.size(), 4u);
        EXPECT_EQ(reader.got[3].time - reader.got[0].time, adc_cycles(3 * 14));
        wr(ISR, ISR_EOS);
    }
}

TEST_F(AdcTest, ContinuousAndDiscontinuousModes) {
    for (unsigned ch = 0; ch < 4; ++ch) pins[ch] = 0.5 + ch;
    ready();
    wr(CHSELR, 0b0111);
    // Continuous: the sequence runs again and again until ADSTP.
    wr(CFGR1, CFGR1_DMAEN | CFGR1_CONT);
    wr(CR, CR_ADSTART);
    after(kLatency + adc_cycles(7 * 14));
    EXPECT_EQ(data(), (std::vector<std::uint32_t>{620, 1861, 3102, 620, 1861, 3102, 620}));
    EXPECT_TRUE(rd(CR) & CR_ADSTART);
    wr(CR, CR_ADSTP);
    EXPECT_FALSE(rd(CR) & (CR_ADSTART | CR_ADSTP));
    after(adc_cycles(100));
    EXPECT_EQ(reader.got.size(), 7u);

    // Discontinuous with the software trigger: each ADSTART converts the next channel; EOS
    // comes with the last of the sequence, then it starts over.
    reader.got.clear();
    wr(ISR, ISR_ALL);
    wr(CFGR1, CFGR1_DMAEN | CFGR1_DISCEN);
    for (int k = 0; k < 4; ++k) {
        wr(CR, CR_ADSTART);
        after(adc_cycles(20));
        EXPECT_FALSE(rd(CR) & CR_ADSTART) << k;
        EXPECT_EQ((rd(ISR) & ISR_EOS) != 0, k == 2) << k;
        wr(ISR, ISR_EOS);
    }
    EXPECT_EQ(data(), (std::vector<std::uint32_t>{620, 1861, 3102, 620}));
}

TEST_F(AdcTest, OverrunKeepsOrOverwritesTheDataPerOvrmod) {
    pins[0] = 1.0;
    pins[1] = 2.0;
    reader.reading = false;  // nobody reads DR
    for (const bool ovrmod : {false, true}) {
        adc.reset();
        ready(CFGR1_CONT | (ovrmod ? CFGR1_OVRMOD : 0));
        wr(CHSELR, 0b11);
        wr(IER, IER_OVRIE);
        wr(CR, CR_ADSTART);
        after(kLatency + adc_cycles(14));
        EXPECT_FALSE(rd(ISR) & ISR_OVR);
        after(adc_cycles(14));
        EXPECT_TRUE(rd(ISR) & ISR_OVR);
        EXPECT_TRUE(irqs.level[irq::kAdc1Comp]);
        EXPECT_EQ(rd(DR), ovrmod ? 2482u : 1241u) << "OVRMOD " << ovrmod;
        wr(CR, CR_ADSTP);
    }
}

TEST_F(AdcTest, AnalogWatchdogOnAllChannelsOrOne) {
    pins[2] = 0.5;  // 620
    pins[3] = 2.5;  // 3102
    struct Case {
        std::uint32_t cfgr1;
        std::uint32_t tr;
        bool fires;
    };
    const Case cases[] = {
        {CFGR1_AWDEN, (3200u << 16) | 600, false},
        {CFGR1_AWDEN, (3000u << 16) | 600, true},                                       // 3102 > HT
        {CFGR1_AWDEN | CFGR1_AWDSGL | (2u << CFGR1_AWDCH_SHIFT), (3000u << 16) | 600, false},  // ch 2 only
        {CFGR1_AWDEN | CFGR1_AWDSGL | (2u << CFGR1_AWDCH_SHIFT), (3000u << 16) | 700, true},   // 620 < LT
        {0, (3000u << 16) | 700, false},
    };
    ready();
    for (const auto& c : cases) {
        wr(ISR, ISR_ALL);
        wr(CFGR1, CFGR1_DMAEN | c.cfgr1);
        wr(TR, c.tr);
        wr(CHSELR, 0b1100);
        wr(CR, CR_ADSTART);
        after(adc_cycles(40));
        EXPECT_EQ((rd(ISR) & ISR_AWD) != 0, c.fires) << "CFGR1 " << c.cfgr1 << " TR " << c.tr;
    }
}

TEST_F(AdcTest, WaitHoldsTheNextConversionUntilDataIsRead) {
    pins[0] = 1.0;
    reader.reading = false;
    ready(CFGR1_CONT | CFGR1_WAIT);
    wr(CHSELR, 1);
    wr(CR, CR_ADSTART);
    after(kLatency + adc_cycles(14));
    EXPECT_TRUE(rd(ISR) & ISR_EOC);
    after(adc_cycles(100));
    EXPECT_FALSE(rd(ISR) & ISR_OVR) << "WAIT never overruns";
    EXPECT_FALSE(adc.converting());
    const Picos t = s.now();
    rd(DR);
    EXPECT_TRUE(adc.converting());
    after(adc_cycles(14) - 1);
    EXPECT_FALSE(rd(ISR) & ISR_EOC);
    at(t + adc_cycles(14));
    EXPECT_TRUE(rd(ISR) & ISR_EOC);
}

TEST_F(AdcTest, AutoOffWakesForEachStartWithThePowerUpTime) {
    pins[0] = 1.0;
    ready(CFGR1_DMAEN | CFGR1_AUTOFF);
    wr(CHSELR, 1);
    for (int k = 0; k < 2; ++k) {
        reader.got.clear();
        const Picos t0 = s.now();
        wr(CR, CR_ADSTART);
        after(adc_cycles(100));
        ASSERT_EQ(reader.got.size(), 1u);
        EXPECT_EQ(reader.got[0].time - t0, kLatency + adc_cycles(14 + 14)) << k;
    }
}

TEST_F(AdcTest, InternalChannelsNeedTheirEnablesAndPinsTheirAnalogMode) {
    bool analog = false;
    adc.set_pin_analog([&](unsigned) { return analog; });
    pins[7] = 3.3;
    ready();
    wr(CHSELR, 1u << kVrefintChannel);
    wr(CR, CR_ADSTART);
    after(adc_cycles(20));
    EXPECT_EQ(data(), std::vector<std::uint32_t>{0});
    EXPECT_TRUE(diag.any(Finding::GuestError));
    diag.clear();
    reader.got.clear();
    wr(CCR, CCR_VREFEN);
    wr(CR, CR_ADSTART);
    after(adc_cycles(20));
    EXPECT_EQ(data(), std::vector<std::uint32_t>{system_memory::kVrefintCal});
    EXPECT_FALSE(diag.any(Finding::GuestError));
    // A pin out of analog mode is reported; the pad is still sampled.
    reader.got.clear();
    wr(CHSELR, 1u << 7);
    wr(CR, CR_ADSTART);
    after(adc_cycles(20));
    EXPECT_TRUE(diag.any(Finding::GuestError));
    EXPECT_EQ(data(), std::vector<std::uint32_t>{4095});
    diag.clear();
    analog = true;
    wr(CR, CR_ADSTART);
    after(adc_cycles(20));
    EXPECT_FALSE(diag.any(Finding::GuestError));
    // Configuration registers are locked while ADSTART = 1.
    wr(CFGR1, CFGR1_DMAEN | CFGR1_CONT);
    wr(CR, CR_ADSTART);
    wr(CHSELR, 1);
    EXPECT_TRUE(diag.any(Finding::GuestError));
    EXPECT_EQ(rd(CHSELR), 1u << 7);
}

// Through the APB bridge a narrower write reaches the whole register with its data on every lane
// and is reported (the registers are written as words); a narrower read returns its lanes.
TEST_F(AdcTest, NarrowAccessesThroughTheBus) {
    Bus bus{diag};
    bus.add_peripheral(Adc::kBase, adc);
    ASSERT_TRUE(bus.write(Adc::kBase + CHSELR + 1, 1, 0x01));
    EXPECT_EQ(rd(CHSELR), 0x0001'0101u) << "0x01010101 within CHSELR's 19 bits";
    EXPECT_TRUE(diag.any(Finding::GuestError));
    diag.clear();
    std::uint32_t v = 0;
    ASSERT_TRUE(bus.read(Adc::kBase + TR + 2, 2, v));
    EXPECT_EQ(v, 0x0FFFu) << "HT at reset";
    EXPECT_FALSE(diag.any(Finding::GuestError));
}

// The worked example of RM0091's appendix, in floating point: T = 80 / (TS_CAL2 - TS_CAL1) x
// (TS_DATA x VDDA / 3.3 - TS_CAL1) + 30, with VDDA measured through VREFINT and VREFINT_CAL.
TEST_F(AdcTest, TemperatureSensorReadsBackTheDieTemperature) {
    const auto sysmem = system_memory_loader();
    auto cal = [&](std::uint32_t address) {
        std::uint16_t v;
        std::memcpy(&v, sysmem.data() + (address - memmap::kSystemMemoryBase), 2);
        return static_cast<double>(v);
    };
    const double ts_cal1 = cal(system_memory::kTsCal1Address), ts_cal2 = cal(system_memory::kTsCal2Address);
    const double vrefint_cal = cal(system_memory::kVrefintCalAddress);
    ASSERT_GT(ts_cal1, ts_cal2) << "the sensor's voltage falls as the die warms";
    // Datasheet: 4.3 mV/C typical and 1.43 V at 30 C.
    EXPECT_NEAR((ts_cal1 - ts_cal2) / 80 * 3.3 / 4095, 0.0043, 0.0001);
    EXPECT_NEAR(ts_cal1 * 3.3 / 4095, 1.43, 0.005);
    const double lsb_celsius = 80 / (ts_cal1 - ts_cal2);

    ready(CFGR1_DMAEN);
    wr(CCR, CCR_TSEN | CCR_VREFEN);
    wr(SMPR, 7);  // 239.5 cycles: the sensor wants a long sampling time
    wr(CHSELR, (1u << kTempSensorChannel) | (1u << kVrefintChannel));
    for (const double vdda : {3.3, 3.0}) {
        for (const double celsius : {-40.0, 0.0, 21.5, 25.0, 30.0, 85.0, 110.0, 125.0}) {
            adc.set_vdda(vdda);
            adc.set_die_temperature(celsius);
            reader.got.clear();
            wr(CR, CR_ADSTART);
            after(adc_cycles(600));
            ASSERT_EQ(reader.got.size(), 2u);
            const double ts_data = reader.got[0].data, vrefint_data = reader.got[1].data;
            const double measured_vdda = 3.3 * vrefint_cal / vrefint_data;
            const double t = (ts_data * measured_vdda / 3.3 - ts_cal1) * 80 / (ts_cal2 - ts_cal1) + 30;
            EXPECT_NEAR(t, celsius, lsb_celsius) << "VDDA " << vdda;
            EXPECT_NEAR(measured_vdda, vdda, 0.005);
        }
    }
}

}  // namespace
}  // namespace ksim
