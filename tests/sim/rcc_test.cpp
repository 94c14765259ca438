// RCC: reset values, the clock tree through its registers, timed oscillator start-up and PLL lock.
#include "soc/rcc.hpp"

#include <gtest/gtest.h>

#include <map>

namespace ksim {
namespace {

struct LineRecorder : InterruptLines {
    std::map<unsigned, bool> lines;
    bool nmi = false;
    void set_irq_line(unsigned irq, bool high) override { lines[irq] = high; }
    void pend_exception(unsigned) override {}
    void set_nmi_line(bool high) override { nmi = high; }
};

class RccTest : public ::testing::Test {
protected:
    std::uint32_t rd(std::uint32_t offset) { return rcc.read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t value) { rcc.write(offset, 4, value); }
    void set(std::uint32_t offset, std::uint32_t bits) { wr(offset, rd(offset) | bits); }
    void run_for(Picos t) { scheduler.run_until(scheduler.now() + t); }
    std::uint32_t sws() { return (rd(Rcc::CFGR) & Rcc::CFGR_SWS) >> 2; }
    std::size_t guest_errors() const {
        std::size_t n = 0;
        for (const auto& r : diag.reports()) n += r.kind == Finding::GuestError;
        return n;
    }
    // PLL from the HSE (started and ready), then SW = PLL.
    void run_on_hse_pll(std::uint32_t prediv, std::uint32_t pllmul_bits) {
        set(Rcc::CR, Rcc::CR_HSEON);
        run_for(Rcc::kHseStartup);
        // CFGR first: its PLLXTPRE bit is PREDIV[0], so writing CFGR afterwards would change PREDIV.
        wr(Rcc::CFGR, Rcc::CFGR_PLLSRC | (pllmul_bits << 18));
        wr(Rcc::CFGR2, prediv);
        set(Rcc::CR, Rcc::CR_PLLON);
        run_for(Rcc::kPllLock);
        set(Rcc::CFGR, Rcc::SW_PLL);
    }

    Scheduler scheduler;
    Clocks clocks;
    Diagnostics diag;
    Rcc rcc{scheduler, clocks, diag};
};

TEST_F(RccTest, ResetValues) {
    const struct {
        std::uint32_t offset, mask, value;
    } cases[] = {
        {Rcc::CR, 0xFFFF'00FF, 0x0000'0083},  // HSICAL is the factory byte
        {Rcc::CFGR, 0xFFFF'FFFF, 0}, {Rcc::CIR, 0xFFFF'FFFF, 0},
        {Rcc::APB2RSTR, 0xFFFF'FFFF, 0}, {Rcc::APB1RSTR, 0xFFFF'FFFF, 0},
        {Rcc::AHBENR, 0xFFFF'FFFF, 0x14}, {Rcc::APB2ENR, 0xFFFF'FFFF, 0},
        {Rcc::APB1ENR, 0xFFFF'FFFF, 0}, {Rcc::BDCR, 0xFFFF'FFFF, 0x18},
        {Rcc::CSR, 0xFFFF'FFFF, 0x0C00'0000}, {Rcc::AHBRSTR, 0xFFFF'FFFF, 0},
        {Rcc::CFGR2, 0xFFFF'FFFF, 0}, {Rcc::CFGR3, 0xFFFF'FFFF, 0},
        {Rcc::CR2, 0xFFFF'00FF, 0x0000'0080},
    };
    for (const auto& c : cases) EXPECT_EQ(rd(c.offset) & c.mask, c.value) << "offset 0x" << std::hex << c.offset;
    EXPECT_EQ(clocks.sysclk_hz(), 8'000'000u);
    EXPECT_EQ(clocks.pclk_hz(), 8'000'000u);
    for (auto gate : {ClockGate::Dma1, ClockGate::GpioA, ClockGate::Syscfg, ClockGate::Usart1, ClockGate::Usart2})
        EXPECT_FALSE(rcc.enabled(gate));
}

TEST_F(RccTest, HseStartsAfterItsStartupTime) {
    set(Rcc::CR, Rcc::CR_HSEON);
    run_for(Rcc::kHseStartup - 1);
    EXPECT_EQ(rd(Rcc::CR) & Rcc::CR_HSERDY, 0u);
    run_for(1);
    EXPECT_NE(rd(Rcc::CR) & Rcc::CR_HSERDY, 0u);

    // Switched off, HSERDY needs 6 HSE cycles to fall.
    wr(Rcc::CR, rd(Rcc::CR) & ~Rcc::CR_HSEON);
    run_for(cycles_to_ps(6, Rcc::kHseHz) - 1);
    EXPECT_NE(rd(Rcc::CR) & Rcc::CR_HSERDY, 0u);
    run_for(1);
    EXPECT_EQ(rd(Rcc::CR) & Rcc::CR_HSERDY, 0u);
}

TEST_F(RccTest, HsePllTo48MHz) {
    run_on_hse_pll(0, 0b0100);  // 8 MHz x6
    EXPECT_EQ(sws(), Rcc::SW_PLL);
    EXPECT_EQ(clocks.sysclk_hz(), 48'000'000u);
    EXPECT_EQ(clocks.hclk_hz(), 48'000'000u);
    EXPECT_EQ(clocks.pclk_hz(), 48'000'000u);
    EXPECT_EQ(guest_errors(), 0u);
}

// Clock security (RM0091, "Clock security system"): with CSSON a failing crystal sets CSSF, which
// drives the NMI until CSSC clears it; the HSE is switched off, and a SYSCLK that came from it,
// directly or through the PLL, goes back to the HSI with the PLL off. Without CSSON such a SYSCLK
// simply stops.
TEST_F(RccTest, FailingCrystalUnderClockSecurity) {
    struct Case {
        const char* name;
        bool csson;
        unsigned sysclk_source;
        std::uint64_t sysclk_after;
        unsigned sws_after;
        bool pll_on_after;
    };
    const Case cases[] = {
        {"CSS, SYSCLK from the PLL on the HSE", true, Rcc::SW_PLL, 8'000'000, Rcc::SW_HSI, false},
        {"CSS, SYSCLK from the HSE", true, Rcc::SW_HSE, 8'000'000, Rcc::SW_HSI, true},
        {"CSS, SYSCLK from the HSI", true, Rcc::SW_HSI, 8'000'000, Rcc::SW_HSI, true},
        {"no CSS, SYSCLK from the PLL on the HSE", false, Rcc::SW_PLL, 0, Rcc::SW_PLL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scheduler sched;
        Clocks clk;
        Diagnostics d;
        Rcc r{sched, clk, d};
        LineRecorder lines;
        r.set_interrupt_lines(lines);
        auto rd = [&](std::uint32_t offset) { return r.read(offset, 4); };
        auto wr = [&](std::uint32_t offset, std::uint32_t v) { r.write(offset, 4, v); };
        // HSE on, PLL from HSE x6 locked, then the chosen SYSCLK source and CSSON.
        wr(Rcc::CFGR, Rcc::CFGR_PLLSRC | (0b0100u << 18));
        wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON | Rcc::CR_PLLON | (c.csson ? Rcc::CR_CSSON : 0));
        sched.run_until(Rcc::kHseStartup + Rcc::kPllLock);
        wr(Rcc::CFGR, rd(Rcc::CFGR) | c.sysclk_source);
        ASSERT_EQ((rd(Rcc::CFGR) & Rcc::CFGR_SWS) >> 2, c.sysclk_source);
        r.fail_hse_at(5 * kPsPerMs);
        sched.run_until(6 * kPsPerMs);

        EXPECT_EQ(rd(Rcc::CR) & Rcc::CR_HSERDY, 0u);
        EXPECT_EQ((rd(Rcc::CR) & Rcc::CR_HSEON) != 0, !c.csson);
        EXPECT_EQ((rd(Rcc::CR) & Rcc::CR_PLLON) != 0, c.pll_on_after);
        EXPECT_EQ((rd(Rcc::CFGR) & Rcc::CFGR_SWS) >> 2, c.sws_after);
        EXPECT_EQ(clk.sysclk_hz(), c.sysclk_after);
        EXPECT_EQ(clk.hclk_hz(), c.sysclk_after);
        EXPECT_EQ((rd(Rcc::CIR) & Rcc::CIR_CSSF) != 0, c.csson);
        EXPECT_EQ(lines.nmi, c.csson);
        wr(Rcc::CIR, Rcc::CIR_CSSC);
        EXPECT_EQ(rd(Rcc::CIR) & Rcc::CIR_CSSF, 0u);
        EXPECT_FALSE(lines.nmi);
        // The crystal is dead for good.
        wr(Rcc::CR, rd(Rcc::CR) | Rcc::CR_HSEON);
        sched.run_until(20 * kPsPerMs);
        EXPECT_EQ(rd(Rcc::CR) & Rcc::CR_HSERDY, 0u);
    }
}

TEST_F(RccTest, Usart1ClockFollowsUsart1sw) {
    wr(Rcc::CFGR, 4u << 8);  // PCLK = HCLK / 2
    const std::uint64_t expected[] = {4'000'000, 8'000'000, 0, 8'000'000};  // PCLK, SYSCLK, LSE, HSI
    for (std::uint32_t sw = 0; sw < 4; ++sw) {
        wr(Rcc::CFGR3, sw);
        EXPECT_EQ(rcc.usart1_clock_hz(), expected[sw]) << "USART1SW " << sw;
    }
}

TEST_F(RccTest, ClockHooksHearTheEnableAndTheResetBit) {
    std::vector<bool> heard;
    rcc.on_clock_change(ClockGate::Usart2, [&](bool on) { heard.push_back(on); });
    wr(Rcc::APB1ENR, Rcc::APB1ENR_USART2EN);
    wr(Rcc::APB1RSTR, Rcc::APB1RSTR_USART2RST);
    wr(Rcc::APB1RSTR, 0);
    wr(Rcc::APB2ENR, Rcc::APB2ENR_USART1EN);  // another block's bit
    wr(Rcc::APB1ENR, 0);
    EXPECT_EQ(heard, (std::vector<bool>{false, true, false, true, false}));
}

TEST_F(RccTest, PllLocksAfterLockTime) {
    wr(Rcc::CFGR, 0b1010u << 18);  // HSI/2 x12
    set(Rcc::CR, Rcc::CR_PLLON);
    run_for(Rcc::kPllLock - 1);
    EXPECT_EQ(rd(Rcc::CR) & Rcc::CR_PLLRDY, 0u);
    run_for(1);
    EXPECT_NE(rd(Rcc::CR) & Rcc::CR_PLLRDY, 0u);
    set(Rcc::CFGR, Rcc::SW_PLL);
    EXPECT_EQ(clocks.sysclk_hz(), 48'000'000u);
}

TEST_F(RccTest, PllLocksOnlyOnceItsInputRuns) {
    wr(Rcc::CFGR, Rcc::CFGR_PLLSRC | (0b0100u << 18));
    set(Rcc::CR, Rcc::CR_HSEON | Rcc::CR_PLLON);
    run_for(Rcc::kHseStartup + Rcc::kPllLock - 1);
    EXPECT_EQ(rd(Rcc::CR) & Rcc::CR_PLLRDY, 0u);
    run_for(1);
    EXPECT_NE(rd(Rcc::CR) & Rcc::CR_PLLRDY, 0u);
}

TEST_F(RccTest, FailedHseNeverBecomesReadyAndNothingSwitchesToIt) {
    rcc.set_hse_fails(true);
    set(Rcc::CR, Rcc::CR_HSEON);
    wr(Rcc::CFGR, Rcc::CFGR_PLLSRC | (0b0100u << 18));
    set(Rcc::CR, Rcc::CR_PLLON);
    set(Rcc::CFGR, Rcc::SW_HSE);
    run_for(100 * kPsPerMs);
    EXPECT_EQ(rd(Rcc::CR) & (Rcc::CR_HSERDY | Rcc::CR_PLLRDY), 0u);
    EXPECT_EQ(sws(), Rcc::SW_HSI);
    EXPECT_EQ(clocks.sysclk_hz(), 8'000'000u);
}

TEST_F(RccTest, PllConfigurationGivesItsRate) {
    // A wrong multiplier or divider shows as a wrong SYSCLK, not as the intended 48 MHz.
    const struct {
        bool hse;
        std::uint32_t prediv, pllmul_bits;
        std::uint64_t hz;
    } cases[] = {
        {false, 0, 0b1010, 48'000'000},  // HSI/2 x12
        {false, 0, 0b0100, 24'000'000},  // HSI/2 x6
        {false, 0, 0b1011, 52'000'000},  // x13: one step too far
        {false, 5, 0b1010, 48'000'000},  // PREDIV does not act on HSI/2
        {true, 0, 0b0100, 48'000'000},   // HSE x6
        {true, 1, 0b1010, 48'000'000},   // HSE/2 x12
        {true, 1, 0b0100, 24'000'000},   // HSE/2 x6
        {true, 2, 0b1110, 42'666'666},   // HSE/3 x16
        {true, 0, 0b1111, 128'000'000},  // 1111 is x16 too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "hse " << c.hse << " prediv " << c.prediv << " mul " << c.pllmul_bits);
        rcc.reset();
        if (c.hse) {
            run_on_hse_pll(c.prediv, c.pllmul_bits);
        } else {
            wr(Rcc::CFGR2, c.prediv);
            wr(Rcc::CFGR, c.pllmul_bits << 18);
            set(Rcc::CR, Rcc::CR_PLLON);
            run_for(Rcc::kPllLock);
            set(Rcc::CFGR, Rcc::SW_PLL);
        }
        EXPECT_EQ(sws(), Rcc::SW_PLL);
        EXPECT_EQ(clocks.sysclk_hz(), c.hz);
    }
    // Only the out-of-range PLL outputs (52 MHz, 128 MHz) were reported, at PLLON and at the switch.
    EXPECT_EQ(guest_errors(), 4u);
}

TEST_F(RccTest, SwitchHappensOnlyToAReadySource) {
    wr(Rcc::CFGR, (0b1010u << 18) | Rcc::SW_PLL);  // PLL selected but off
    EXPECT_EQ(sws(), Rcc::SW_HSI);
    set(Rcc::CR, Rcc::CR_PLLON);
    run_for(Rcc::kPllLock - 1);
    EXPECT_EQ(sws(), Rcc::SW_HSI);
    EXPECT_EQ(clocks.sysclk_hz(), 8'000'000u);
    run_for(1);  // the pending switch completes when the PLL locks
    EXPECT_EQ(sws(), Rcc::SW_PLL);
    EXPECT_EQ(clocks.sysclk_hz(), 48'000'000u);

    wr(Rcc::CFGR, (rd(Rcc::CFGR) & ~Rcc::CFGR_SW) | Rcc::SW_HSE);  // HSE is off
    EXPECT_EQ(sws(), Rcc::SW_PLL);
    set(Rcc::CR, Rcc::CR_HSEON);
    run_for(Rcc::kHseStartup);
    EXPECT_EQ(sws(), Rcc::SW_HSE);
    EXPECT_EQ(clocks.sysclk_hz(), 8'000'000u);
}

TEST_F(RccTest, PllConfigurationIsFrozenWhilePllOn) {
    wr(Rcc::CFGR, 0b0100u << 18);
    set(Rcc::CR, Rcc::CR_PLLON);
    wr(Rcc::CFGR, (0b1010u << 18) | Rcc::CFGR_PLLSRC);
    wr(Rcc::CFGR2, 3);
    EXPECT_EQ(rd(Rcc::CFGR) & (Rcc::CFGR_PLLMUL | Rcc::CFGR_PLLSRC), 0b0100u << 18);
    EXPECT_EQ(rd(Rcc::CFGR2), 0u);
    EXPECT_EQ(guest_errors(), 2u);
    // The prescalers stay writable.
    wr(Rcc::CFGR, (rd(Rcc::CFGR) & ~Rcc::CFGR_SW) | (0b1000u << 4));
    EXPECT_EQ(rd(Rcc::CFGR) & Rcc::CFGR_HPRE, 0b1000u << 4);
    EXPECT_EQ(guest_errors(), 2u);
}

TEST_F(RccTest, ClocksInUseCannotBeStopped) {
    run_on_hse_pll(0, 0b0100);
    wr(Rcc::CR, 0);  // try to stop everything
    run_for(kPsPerMs);
    const std::uint32_t cr = rd(Rcc::CR);
    EXPECT_NE(cr & Rcc::CR_PLLON, 0u);
    EXPECT_NE(cr & Rcc::CR_HSEON, 0u);
    EXPECT_NE(cr & Rcc::CR_PLLRDY, 0u);
    EXPECT_EQ(cr & Rcc::CR_HSION, 0u);  // the HSI feeds nothing: it may stop
    EXPECT_EQ(cr & Rcc::CR_HSIRDY, 0u);
    EXPECT_EQ(clocks.sysclk_hz(), 48'000'000u);

    rcc.reset();
    wr(Rcc::CR, 0);
    EXPECT_NE(rd(Rcc::CR) & Rcc::CR_HSION, 0u);
}

TEST_F(RccTest, Prescalers) {
    const struct {
        std::uint32_t hpre, ppre;
        std::uint64_t hclk, pclk;
    } cases[] = {
        {0b0111, 0b011, 8'000'000, 8'000'000}, {0b1000, 0b000, 4'000'000, 4'000'000},
        {0b1011, 0b100, 500'000, 250'000},     {0b1100, 0b111, 125'000, 7'812},
        {0b1111, 0b101, 15'625, 3'906},
    };
    for (const auto& c : cases) {
        wr(Rcc::CFGR, (c.hpre << 4) | (c.ppre << 8));
        EXPECT_EQ(clocks.hclk_hz(), c.hclk) << "HPRE " << c.hpre;
        EXPECT_EQ(clocks.pclk_hz(), c.pclk) << "PPRE " << c.ppre;
    }
}

TEST_F(RccTest, ClockGatesAndReservedBits) {
    wr(Rcc::AHBENR, 0xFFFF'FFFF);
    wr(Rcc::APB2ENR, 0xFFFF'FFFF);
    wr(Rcc::APB1ENR, 0xFFFF'FFFF);
    EXPECT_EQ(rd(Rcc::AHBENR), 0x015E'0055u);
    EXPECT_EQ(rd(Rcc::APB2ENR), 0x0047'5A01u);
    EXPECT_EQ(rd(Rcc::APB1ENR), 0x7062'4913u);
    for (auto gate : {ClockGate::Dma1, ClockGate::GpioA, ClockGate::Syscfg, ClockGate::Usart1, ClockGate::Usart2})
        EXPECT_TRUE(rcc.enabled(gate));
    wr(Rcc::APB1ENR, Rcc::APB1ENR_USART2EN);
    wr(Rcc::APB2ENR, Rcc::APB2ENR_USART1EN);
    wr(Rcc::AHBENR, Rcc::AHBENR_DMAEN);
    EXPECT_TRUE(rcc.enabled(ClockGate::Usart2));
    EXPECT_TRUE(rcc.enabled(ClockGate::Usart1));
    EXPECT_TRUE(rcc.enabled(ClockGate::Dma1));
    EXPECT_FALSE(rcc.enabled(ClockGate::GpioA));
    EXPECT_FALSE(rcc.enabled(ClockGate::Syscfg));
}

TEST_F(RccTest, EachBlockIsClockedByItsEnableBitAndStopsInReset) {
    // RCC_AHBENR 0x14 / AHBRSTR 0x28, APB2ENR 0x18 / APB2RSTR 0x0C, APB1ENR 0x1C / APB1RSTR 0x10:
    // a block's reset bit has its enable bit's position; DMA and CRC have none.
    const struct {
        ClockGate gate;
        std::uint32_t enr, rstr, bit;
    } cases[] = {
        {ClockGate::Dma1, 0x14, 0, 0},       {ClockGate::Crc, 0x14, 0, 6},        {ClockGate::GpioA, 0x14, 0x28, 17},
        {ClockGate::GpioB, 0x14, 0x28, 18},  {ClockGate::GpioC, 0x14, 0x28, 19},  {ClockGate::GpioD, 0x14, 0x28, 20},
        {ClockGate::GpioF, 0x14, 0x28, 22},  {ClockGate::Syscfg, 0x18, 0x0C, 0},  {ClockGate::Adc, 0x18, 0x0C, 9},
        {ClockGate::Tim1, 0x18, 0x0C, 11},   {ClockGate::Usart1, 0x18, 0x0C, 14}, {ClockGate::Tim15, 0x18, 0x0C, 16},
        {ClockGate::Tim16, 0x18, 0x0C, 17},  {ClockGate::Tim17, 0x18, 0x0C, 18},  {ClockGate::Tim2, 0x1C, 0x10, 0},
        {ClockGate::Tim3, 0x1C, 0x10, 1},    {ClockGate::Tim6, 0x1C, 0x10, 4},    {ClockGate::Tim14, 0x1C, 0x10, 8},
        {ClockGate::Wwdg, 0x1C, 0x10, 11},   {ClockGate::Usart2, 0x1C, 0x10, 17}, {ClockGate::Pwr, 0x1C, 0x10, 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.gate));
        wr(c.enr, 0);
        EXPECT_FALSE(rcc.clocked(c.gate));
        wr(c.enr, 1u << c.bit);
        EXPECT_TRUE(rcc.clocked(c.gate));
        if (c.rstr == 0) continue;
        wr(c.rstr, ~(1u << c.bit));  // every other block in reset
        EXPECT_TRUE(rcc.clocked(c.gate));
        wr(c.rstr, 1u << c.bit);
        EXPECT_FALSE(rcc.clocked(c.gate));
        EXPECT_TRUE(rcc.enabled(c.gate));
        wr(c.rstr, 0);
        EXPECT_TRUE(rcc.clocked(c.gate));
    }
}

TEST_F(RccTest, ResetBitResetsItsBlockOnTheRisingEdge) {
    int usart2 = 0;
    int gpioa = 0;
    rcc.on_peripheral_reset(ClockGate::Usart2, [&] { ++usart2; });
    rcc.on_peripheral_reset(ClockGate::GpioA, [&] { ++gpioa; });
    wr(Rcc::APB1RSTR, Rcc::APB1RSTR_USART2RST);
    wr(Rcc::APB1RSTR, Rcc::APB1RSTR_USART2RST);  // still held
    wr(Rcc::APB1RSTR, 0);
    wr(Rcc::APB1RSTR, Rcc::APB1RSTR_USART2RST);
    EXPECT_EQ(usart2, 2);
    EXPECT_EQ(gpioa, 0);
    wr(Rcc::AHBRSTR, Rcc::AHBRSTR_IOPARST);
    EXPECT_EQ(gpioa, 1);
}

TEST_F(RccTest, ByteAndHalfWordAccesses) {
    rcc.write(Rcc::CR + 2, 1, 0x01);  // HSEON is bit 16
    run_for(Rcc::kHseStartup);
    EXPECT_EQ(rcc.read(Rcc::CR + 2, 1) & 0x02u, 0x02u);  // HSERDY
    EXPECT_EQ(rcc.read(Rcc::CR, 1), 0x83u);                // lane 0 untouched
    rcc.write(Rcc::CFGR, 2, Rcc::SW_HSE);
    EXPECT_EQ(sws(), Rcc::SW_HSE);
    EXPECT_EQ(rcc.read(Rcc::CFGR, 2), 0x5u);
}

TEST_F(RccTest, ReadyInterruptFlags) {
    LineRecorder lines;
    rcc.set_interrupt_lines(lines);
    wr(Rcc::CIR, Rcc::CIR_HSERDYF << 8);  // HSERDYIE
    set(Rcc::CR, Rcc::CR_HSEON | Rcc::CR_PLLON);  // PLL from HSI/2: PLLRDYIE is off
    run_for(Rcc::kHseStartup);
    EXPECT_EQ(rd(Rcc::CIR) & 0xFFu, Rcc::CIR_HSERDYF);
    EXPECT_TRUE(lines.lines[Rcc::kIrq]);
    wr(Rcc::CIR, rd(Rcc::CIR) | (Rcc::CIR_HSERDYF << 16));  // HSERDYC
    EXPECT_EQ(rd(Rcc::CIR) & 0xFFu, 0u);
    EXPECT_FALSE(lines.lines[Rcc::kIrq]);
}

TEST_F(RccTest, PllxtpreIsPrediv0) {
    wr(Rcc::CFGR, Rcc::CFGR_PLLXTPRE);
    EXPECT_EQ(rd(Rcc::CFGR2), 1u);
    wr(Rcc::CFGR2, 0b0110);
    EXPECT_EQ(rd(Rcc::CFGR) & Rcc::CFGR_PLLXTPRE, 0u);
    wr(Rcc::CFGR2, 0b0111);
    EXPECT_NE(rd(Rcc::CFGR) & Rcc::CFGR_PLLXTPRE, 0u);
}

TEST_F(RccTest, ResetFlags) {
    wr(Rcc::CSR, Rcc::CSR_RMVF);
    EXPECT_EQ(rd(Rcc::CSR), 0u);
    wr(Rcc::BDCR, Rcc::BDCR_RTCSEL);
    run_on_hse_pll(0, 0b0100);
    rcc.system_reset(ResetCause::Software);
    EXPECT_EQ(rd(Rcc::CSR), Rcc::CSR_SFTRSTF | Rcc::CSR_PINRSTF);
    EXPECT_EQ(rd(Rcc::BDCR), Rcc::BDCR_RTCSEL);  // the RTC domain keeps its state
    EXPECT_EQ(rd(Rcc::CFGR), 0u);
    EXPECT_EQ(clocks.sysclk_hz(), 8'000'000u);
    wr(Rcc::CSR, Rcc::CSR_RMVF);
    wr(Rcc::CSR, Rcc::CSR_LSION);
    run_for(Rcc::kLsiStartup);
    EXPECT_EQ(rd(Rcc::CSR), Rcc::CSR_LSION | Rcc::CSR_LSIRDY);
}

}  // namespace
}  // namespace ksim
