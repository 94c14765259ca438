// A timer's TRGO triggering ADC scans that the DMA moves into SRAM, the way a sampling firmware
// sets it up: TIM3 update as TRGO, ADC EXTSEL = TRG3 on the rising edge, DMA channel 1 from ADC_DR
// (RM0091 DMA request table), circular and one-shot; and a timer's own request served by the DMA.
#include <gtest/gtest.h>

#include <vector>

#include "bus/bus.hpp"
#include "serial_bench.hpp"
#include "soc/adc.hpp"
#include "soc/dma.hpp"
#include "soc/timer.hpp"

namespace ksim {
namespace {

class TimerAdcDmaTest : public ::testing::Test {
protected:
    TimerAdcDmaTest() {
        bus.add_memory("SRAM", memmap::kSramBase, sram, true);
        bus.add_peripheral(Adc::kBase, adc);
        bus.add_peripheral(timers::kTim3.base, tim3);
        bus.add_peripheral(Dma::kBase, dma);
        adc.connect_trigger(3, tim3.trgo());
        adc.set_pin_volts([this](unsigned ch) { return volts[ch]; });
        dma.on_acknowledge(DmaRequest::Adc, [this](bool eot) { adc.dma_acknowledged(eot); });
        dma.on_acknowledge(DmaRequest::Tim3Up, [this](bool) { tim3.dma_acknowledged(DmaRequest::Tim3Up); });
    }
    void w(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(bus.write(address, 4, value)); }
    std::uint32_t r(std::uint32_t address) {
        std::uint32_t v = 0;
        EXPECT_TRUE(bus.read(address, 4, v));
        return v;
    }
    std::uint16_t buffer(unsigned i) const { return static_cast<std::uint16_t>(sram[2 * i] | sram[2 * i + 1] << 8); }
    static constexpr std::uint32_t kAdc = Adc::kBase, kTim3 = timers::kTim3.base;

    // ADC on PCLK/2 (4 MHz), enabled; channels 0-2 triggered by TIM3_TRGO; DMA channel 1 moving
    // half-words from DR into SRAM.
    void set_up(bool circular, std::uint32_t count) {
        using namespace adc;
        w(kAdc + CFGR2, 1u << CFGR2_CKMODE_SHIFT);
        w(kAdc + CR, CR_ADEN);
        s.run_until(s.now() + 10 * kPsPerUs);
        w(kAdc + CHSELR, 0b111);
        w(kAdc + CFGR1, CFGR1_DMAEN | (circular ? CFGR1_DMACFG : 0) | (3u << CFGR1_EXTSEL_SHIFT) |
                            (1u << CFGR1_EXTEN_SHIFT));
        const std::uint32_t ch1 = Dma::kBase + dma::channel_base(1);
        w(ch1 + dma::CPAR, kAdc + DR);
        w(ch1 + dma::CMAR, memmap::kSramBase);
        w(ch1 + dma::CNDTR, count);
        w(ch1 + dma::CCR, dma::CCR_EN | dma::CCR_MINC | dma::CCR_PSIZE_16 | dma::CCR_MSIZE_16 |
                              (circular ? dma::CCR_CIRC : 0));
        // TIM3: 1 MHz ticks, an update every 100 us as TRGO. Its UG pulses TRGO too, so the ADC
        // is armed after it.
        w(kTim3 + tim::PSC, 7);
        w(kTim3 + tim::ARR, 99);
        w(kTim3 + tim::EGR, tim::EGR_UG);
        w(kTim3 + tim::CR2, tim::MMS_UPDATE << tim::CR2_MMS_SHIFT);
        w(kAdc + CR, CR_ADSTART);
        t0 = s.now();
        w(kTim3 + tim::CR1, tim::CR1_CEN);
    }

    Scheduler s;
    Clocks clocks;
    Diagnostics diag;
    Bus bus{diag};
    test::RecordingInterrupts irqs{s};
    Dma dma{s, clocks, bus, diag, irqs};
    Adc adc{s, clocks, diag, irqs, dma};
    Timer tim3{timers::kTim3, s, clocks, diag, irqs, dma};
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(memmap::kSramSize);
    std::array<double, 16> volts{1.0, 2.0, 3.0};
    Picos t0 = 0;
};

TEST_F(TimerAdcDmaTest, TimerTriggeredScansFillACircularBuffer) {
    set_up(true, 6);
    // Before the first update nothing is converted.
    s.run_until(t0 + 99 * kPsPerUs);
    EXPECT_EQ(buffer(0), 0u);
    s.run_until(t0 + 150 * kPsPerUs);
    EXPECT_EQ(buffer(0), 1241u);
    EXPECT_EQ(buffer(1), 2482u);
    EXPECT_EQ(buffer(2), 3723u);
    EXPECT_EQ(buffer(3), 0u);
    volts = {0.5, 1.5, 2.5};
    s.run_until(t0 + 250 * kPsPerUs);
    EXPECT_EQ(buffer(3), 620u);
    EXPECT_EQ(buffer(5), 3102u);
    volts = {3.3, 0.0, 1.65};
    s.run_until(t0 + 350 * kPsPerUs);  // the third scan wraps to the start of the buffer
    EXPECT_EQ(buffer(0), 4095u);
    EXPECT_EQ(buffer(1), 0u);
    EXPECT_EQ(buffer(2), 2048u);
    EXPECT_EQ(buffer(3), 620u);
    const std::uint32_t isr = r(kAdc + adc::ISR);
    EXPECT_FALSE(isr & adc::ISR_OVR);
    EXPECT_TRUE(r(kAdc + adc::CR) & adc::CR_ADSTART);
    EXPECT_EQ(dma.remaining(1), 3u);
}

TEST_F(TimerAdcDmaTest, OneShotDmaStopsTheAdcWithoutOverrun) {
    set_up(false, 4);
    s.run_until(t0 + 450 * kPsPerUs);
    EXPECT_EQ(dma.remaining(1), 0u);
    EXPECT_EQ(buffer(3), 1241u);  // the second scan's first conversion ends the transfer
    EXPECT_EQ(buffer(4), 0u);
    EXPECT_FALSE(r(kAdc + adc::ISR) & adc::ISR_OVR);
    EXPECT_FALSE(r(kAdc + adc::CR) & adc::CR_ADSTART);
    EXPECT_FALSE(adc.converting());
}

TEST_F(TimerAdcDmaTest, TimerUpdateRequestIsServedOncePerUpdate) {
    // TIM3_UP on channel 3 copies a word from SRAM into TIM3_CCR1 at every update.
    sram[0] = 42;
    using namespace dma;
    const std::uint32_t ch3 = Dma::kBase + channel_base(3);
    w(ch3 + CPAR, kTim3 + tim::CCR1);
    w(ch3 + CMAR, memmap::kSramBase);
    w(ch3 + CNDTR, 100);
    w(ch3 + CCR, CCR_EN | CCR_DIR | CCR_PSIZE_16 | CCR_MSIZE_16);
    w(kTim3 + tim::ARR, 9);
    w(kTim3 + tim::DIER, tim::DIER_UDE);
    w(kTim3 + tim::CR1, tim::CR1_CEN);
    s.run_until(s.now() + 105 * 125'000);  // 10 updates at 8 MHz
    EXPECT_EQ(r(kTim3 + tim::CCR1), 42u);
    EXPECT_EQ(dma.remaining(3), 90u);
}

}  // namespace
}  // namespace ksim
