// What the RCC's clocks do to the blocks on the board, driven through the registers and watched on
// the pins: USART1's kernel clock follows RCC_CFGR3.USART1SW, a USART whose clock is gated off or
// whose reset is held stops shifting mid-frame and resumes where it stood, and DMA moves nothing
// while its clock is off.
#include <gtest/gtest.h>

#include "board/board.hpp"
#include "serial_bench.hpp"

namespace ksim {
namespace {

using namespace usart;

constexpr std::uint32_t kRcc = Rcc::kBase;
constexpr std::uint32_t kUsart1 = Usart::kUsart1Base;
constexpr std::uint32_t kBrr = 69;  // 115 942 Bd from 8 MHz
constexpr Picos kBit = 8'625'000;   // 69 / 8 MHz

// The board fresh from reset (HSI, 8 MHz everywhere), driven from outside the core.
struct ClockBench {
    Board board;
    test::WireRecorder pa9{board.console_tx, board.scheduler};

    ClockBench() {
        w(kRcc + Rcc::AHBENR, Rcc::kAhbenrReset | Rcc::AHBENR_IOPAEN | Rcc::AHBENR_DMAEN);
        w(kRcc + Rcc::APB2ENR, Rcc::APB2ENR_USART1EN);
        // PA9: alternate function 1, USART1_TX.
        w(GpioPort::kGpioABase + GpioPort::MODER, GpioPort::kPortAReset.moder | (GpioPort::MODE_AF << 18));
        w(GpioPort::kGpioABase + GpioPort::AFRH, 1u << 4);
    }
    void w(std::uint32_t address, std::uint32_t v) { ASSERT_TRUE(board.bus.write(address, 4, v)); }
    std::uint32_t r(std::uint32_t address) {
        std::uint32_t v = 0;
        EXPECT_TRUE(board.bus.read(address, 4, v));
        return v;
    }
    void run_to(Picos t) { board.scheduler.run_until(t); }
    Picos now() { return board.scheduler.now(); }
    // USART1 enabled to send, its idle preamble gone.
    void usart1_ready() {
        w(kUsart1 + BRR, kBrr);
        w(kUsart1 + CR1, CR1_UE | CR1_TE);
        run_to(now() + 30 * kBit);
    }
    // Falling edges on PA9 from `t` on.
    std::vector<Picos> falls_after(Picos t) const { return pa9.falls_after(t); }
};

TEST(PeripheralClocks, Usart1CountsTheClockUsart1swSelects) {
    struct Case {
        const char* name;
        std::uint32_t usart1sw;
        Picos bit;  // 0: no clock, nothing is sent
    };
    // APB at HCLK / 2: PCLK 4 MHz, SYSCLK and HSI 8 MHz, and no LSE crystal on this board.
    const Case cases[] = {{"PCLK", 0, 2 * kBit}, {"SYSCLK", 1, kBit}, {"LSE", 2, 0}, {"HSI", 3, kBit}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockBench b;
        b.w(kRcc + Rcc::CFGR, 4u << 8);  // PPRE = /2
        b.w(kRcc + Rcc::CFGR3, c.usart1sw);
        b.usart1_ready();
        const Picos start = b.now();
        b.w(kUsart1 + TDR, 0x55);  // the line changes at every bit boundary
        b.run_to(start + 40 * kBit);
        const auto falls = b.falls_after(start);
        if (c.bit == 0) {
            EXPECT_TRUE(falls.empty());
            continue;
        }
        ASSERT_EQ(falls.size(), 5u);
        EXPECT_EQ(falls[0], start);
        EXPECT_EQ(falls[1] - falls[0], 2 * c.bit);
    }
}

TEST(PeripheralClocks, UsartFrameStopsWithItsClockAndGoesOnWhenItComesBack) {
    ClockBench b;
    b.usart1_ready();
    const Picos t0 = b.now();
    b.w(kUsart1 + TDR, 0x00);  // start bit and eight zeros: low for nine bits
    b.run_to(t0 + 7 * kBit / 2);
    b.w(kRcc + Rcc::APB2ENR, 0);
    const Picos pause = 100 * kPsPerUs;
    b.run_to(b.now() + pause);
    EXPECT_FALSE(b.board.console_tx.high()) << "the line holds its level";
    b.w(kRcc + Rcc::APB2ENR, Rcc::APB2ENR_USART1EN);
    b.run_to(t0 + 9 * kBit + pause - 1);
    EXPECT_FALSE(b.board.console_tx.high());
    b.run_to(t0 + 9 * kBit + pause);
    EXPECT_TRUE(b.board.console_tx.high()) << "the stop bit comes the pause later";
    EXPECT_EQ(b.r(kUsart1 + ISR) & (ISR_TC | ISR_TXE), 0u + ISR_TXE) << "the frame is not over yet";
    b.run_to(t0 + 10 * kBit + pause);
    EXPECT_TRUE(b.r(kUsart1 + ISR) & ISR_TC);
    EXPECT_EQ(b.falls_after(t0).size(), 1u);
}

TEST(PeripheralClocks, UsartHeldInResetDoesNothingUntilReleased) {
    ClockBench b;
    b.usart1_ready();
    const Picos t0 = b.now();
    b.w(kUsart1 + TDR, 0x00);
    b.run_to(t0 + 3 * kBit);
    b.w(kRcc + Rcc::APB2RSTR, Rcc::APB2RSTR_USART1RST);
    EXPECT_TRUE(b.board.console_tx.high()) << "reset ends the frame";
    // Held in reset, the block takes no access and nothing starts.
    std::uint32_t cr1 = 0;
    ASSERT_TRUE(b.board.bus.write(kUsart1 + BRR, 4, kBrr));
    ASSERT_TRUE(b.board.bus.write(kUsart1 + CR1, 4, CR1_UE | CR1_TE));
    ASSERT_TRUE(b.board.bus.read(kUsart1 + CR1, 4, cr1));
    EXPECT_EQ(cr1, 0u);
    EXPECT_TRUE(b.board.diag.any(Finding::UnclockedAccess));
    b.run_to(t0 + 40 * kBit);
    EXPECT_EQ(b.falls_after(t0 + 3 * kBit).size(), 0u);
    b.w(kRcc + Rcc::APB2RSTR, 0);
    EXPECT_EQ(b.r(kUsart1 + CR1), 0u) << "it leaves reset with its reset values";
    EXPECT_EQ(b.r(kUsart1 + ISR), ISR_RESET);
}

TEST(PeripheralClocks, DmaMovesNothingWhileItsClockIsOff) {
    using namespace dma;
    ClockBench b;
    constexpr std::uint32_t kSrc = memmap::kSramBase, kDst = memmap::kSramBase + 0x100;
    const Picos transfer = cycles_to_ps(Dma::kTransferCycles, 8'000'000);
    for (std::uint32_t i = 0; i < 8; ++i) b.w(kSrc + 4 * i, 0x1000 + i);
    b.w(Dma::kBase + channel_base(1) + CPAR, kSrc);
    b.w(Dma::kBase + channel_base(1) + CMAR, kDst);
    b.w(Dma::kBase + channel_base(1) + CNDTR, 8);
    const Picos t0 = b.now();
    b.w(Dma::kBase + channel_base(1) + CCR,
        CCR_MEM2MEM | CCR_PINC | CCR_MINC | CCR_PSIZE_32 | CCR_MSIZE_32 | CCR_EN);
    b.run_to(t0 + 5 * transfer / 2);  // two done, the third under way
    EXPECT_EQ(b.board.dma.remaining(1), 6u);
    b.w(kRcc + Rcc::AHBENR, Rcc::kAhbenrReset | Rcc::AHBENR_IOPAEN);
    b.run_to(b.now() + 100 * kPsPerUs);
    EXPECT_EQ(b.board.dma.remaining(1), 6u);
    EXPECT_EQ(b.r(kDst + 8), 0u);
    b.w(kRcc + Rcc::AHBENR, Rcc::kAhbenrReset | Rcc::AHBENR_IOPAEN | Rcc::AHBENR_DMAEN);
    const Picos back = b.now();
    b.run_to(back + transfer / 2 - 1);
    EXPECT_EQ(b.board.dma.remaining(1), 6u);
    b.run_to(back + transfer / 2);
    EXPECT_EQ(b.board.dma.remaining(1), 5u) << "the third finishes with the time it had left";
    b.run_to(back + 6 * transfer);
    EXPECT_EQ(b.board.dma.remaining(1), 0u);
    EXPECT_EQ(b.r(kDst + 28), 0x1007u);
}

}  // namespace
}  // namespace ksim
