// The USART receiver against the reference manual: start-bit validation, three samples in the
// middle of each bit, FE, NF, PE, ORE, IDLE, and the RX DMA request with DDRE.
#include <gtest/gtest.h>

#include "serial_bench.hpp"
#include "soc/usart.hpp"

namespace ksim {
namespace {

using namespace usart;
using test::k48MHz;

constexpr Picos kBit = 8'687'500;  // BRR 417 at 48 MHz
constexpr std::uint32_t kRxFlags = ISR_PE | ISR_FE | ISR_NF | ISR_ORE | ISR_RXNE;

struct RxBench {
    Scheduler s;
    Clocks clocks;
    Diagnostics diag;
    test::RecordingInterrupts irqs{s};
    test::RecordingDmaRequests dma;
    Net rx{"USART2_RX", s};
    test::ScriptedDriver sender{rx, s, "sender"};
    Usart usart{"USART2", s, clocks, diag, irqs, dma, {irq::kUsart2, DmaRequest::Usart2Tx, DmaRequest::Usart2Rx}};

    explicit RxBench(std::uint32_t cr1 = 0, std::uint32_t cr3 = 0) {
        clocks.set(k48MHz, k48MHz, k48MHz);
        rx.subscribe([this](bool high) { usart.rx_pin_input(high); });
        usart.write(BRR, 4, 417);
        usart.write(CR3, 4, cr3);
        usart.write(CR1, 4, CR1_UE | CR1_RE | cr1);
    }
    std::uint32_t isr() { return usart.read(ISR, 4); }
    std::uint32_t rdr() { return usart.read(RDR, 4); }
    bool irq() const { return irqs.level[irq::kUsart2]; }
    void run_to(Picos t) { s.run_until(t); }
};

constexpr Picos kT0 = 10 * kPsPerUs;

TEST(UsartReceiver, TakesFramesSentUpToTwoPercentOffItsRate) {
    const double errors[] = {-0.02, 0.0, 0.02};
    const std::uint8_t values[] = {0x00, 0x01, 0x55, 0x80, 0xA5, 0xFF};
    for (double err : errors) {
        SCOPED_TRACE(testing::Message() << "baud error " << err);
        RxBench b;
        const double bit = static_cast<double>(kBit) * (1.0 + err);
        for (std::size_t i = 0; i < std::size(values); ++i)
            b.sender.frame_at(kT0 + static_cast<Picos>(bit * 10.0 * static_cast<double>(i)), bit,
                              test::frame_8n1(values[i]));
        for (std::size_t i = 0; i < std::size(values); ++i) {
            // Between this frame's stop-bit sample and the next start bit.
            b.run_to(kT0 + static_cast<Picos>(bit * 10.0 * static_cast<double>(i)) + 97 * kBit / 10);
            EXPECT_EQ(b.isr() & kRxFlags, ISR_RXNE) << "frame " << i;
            EXPECT_EQ(b.rdr(), values[i]) << "frame " << i;
        }
    }
}

TEST(UsartReceiver, LowStopBitSetsFramingErrorWithTheByte) {
    RxBench b(0, CR3_EIE);
    auto levels = test::frame_8n1(0x3C, false);
    levels.push_back(0);
    b.sender.frame_at(kT0, kBit, levels);
    b.run_to(kT0 + 12 * kBit);
    EXPECT_EQ(b.isr() & kRxFlags, ISR_RXNE | ISR_FE);
    EXPECT_TRUE(b.irq()) << "EIE";
    EXPECT_EQ(b.rdr(), 0x3Cu);
    b.usart.write(ICR, 4, ICR_FECF);
    EXPECT_FALSE(b.irq());
}

TEST(UsartReceiver, SamplesEachBitThreeTimesInItsMiddle) {
    // A 0x00 frame with the line let go for a while inside one bit time (3 is data bit 2).
    struct Case {
        const char* name;
        std::uint32_t cr3;
        unsigned bit;
        unsigned from, to;  // thirty-seconds of the bit; samples 8, 9, 10 sit at 14, 16, 18
        std::uint32_t rdr;
        bool noise;
    };
    const Case cases[] = {
        {"glitch over sample 9 only", 0, 3, 15, 17, 0x00, true},
        {"glitch before the samples", 0, 3, 4, 10, 0x00, false},
        {"glitch over samples 9 and 10", 0, 3, 15, 19, 0x04, true},
        {"ONEBIT: glitch over sample 8 only", CR3_ONEBIT, 3, 13, 15, 0x00, false},
        {"ONEBIT: glitch over the middle sample", CR3_ONEBIT, 3, 15, 17, 0x04, false},
        {"start bit: glitch over sample 5", 0, 0, 7, 9, 0x00, true},
        {"start bit: glitch over sample 9", 0, 0, 15, 17, 0x00, true},
        // "When the one sample bit method is selected the noise detection flag (NF) is disabled."
        {"ONEBIT, start bit: glitch over sample 9", CR3_ONEBIT, 0, 15, 17, 0x00, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RxBench b(0, c.cr3);
        b.sender.frame_at(kT0, kBit, test::frame_8n1(0x00));
        const Picos bit = kT0 + c.bit * kBit;
        b.sender.pull_low_at(bit + c.from * kBit / 32, false);
        b.sender.pull_low_at(bit + c.to * kBit / 32, true);
        b.run_to(kT0 + 12 * kBit);
        EXPECT_EQ(b.isr() & kRxFlags, ISR_RXNE | (c.noise ? ISR_NF : 0u));
        EXPECT_EQ(b.rdr(), c.rdr);
    }
}

// NF comes with RXNE and has no interrupt of its own; EIE raises one for it only in DMA
// (multibuffer) reception. FE raises one with EIE either way.
TEST(UsartReceiver, NoiseFlagInterruptsOnlyInDmaReception) {
    struct Case {
        const char* name;
        std::uint32_t cr3;
        bool stop_bit_low;
        bool irq;
    };
    const Case cases[] = {
        {"NF, EIE", CR3_EIE, false, false},
        {"NF, EIE and DMAR", CR3_EIE | CR3_DMAR | CR3_DDRE, false, true},
        {"NF and FE, EIE", CR3_EIE, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RxBench b(0, c.cr3);
        auto levels = test::frame_8n1(0x00, !c.stop_bit_low);
        if (c.stop_bit_low) levels.push_back(0);
        b.sender.frame_at(kT0, kBit, levels);
        // A glitch over sample 9 of data bit 2: the bit still reads 0, with noise.
        b.sender.pull_low_at(kT0 + 3 * kBit + 15 * kBit / 32, false);
        b.sender.pull_low_at(kT0 + 3 * kBit + 17 * kBit / 32, true);
        b.run_to(kT0 + 12 * kBit);
        EXPECT_TRUE(b.isr() & ISR_NF);
        EXPECT_EQ(b.irq(), c.irq);
    }
}

// The receiver reads a frame once, at its end, from the line's recorded edges: what a second
// driver does to the line while the frame is on it must give the flags, the byte and the time
// RXNE rises that sampling each bit as it passed gave. The second driver pulls the line low from
// `from` to `to` (in thirty-seconds of a bit from the start bit's edge).
TEST(UsartReceiver, SecondDriverMidFrameGivesTheFlagsOfEachSample) {
    struct Case {
        const char* name;
        std::uint8_t sent;
        unsigned from, to;  // 0, 0: the second driver stays off
        std::uint32_t flags;
        std::uint32_t rdr;
    };
    // Data bit n's samples 8, 9, 10 sit at 32 (n + 1) + 14, 16, 18; the stop bit's at 302 to 306.
    const Case cases[] = {
        {"clean frame", 0xA5, 0, 0, ISR_RXNE, 0xA5},
        {"noise in one sample of data bit 0", 0xFF, 32 + 15, 32 + 17, ISR_RXNE | ISR_NF, 0xFF},
        {"stop bit held low: framing error", 0xFF, 288 + 10, 288 + 20, ISR_RXNE | ISR_FE, 0xFF},
        {"low from the start bit to after the stop bit: break", 0xFF, 0, 340, ISR_RXNE | ISR_FE, 0x00},
        {"takeover: data bits 4 to 7 pulled low", 0xFF, 32 * 5, 32 * 9, ISR_RXNE, 0x0F},
        {"takeover ending on sample 9 of data bit 7", 0xFF, 32 * 5, 32 * 8 + 17, ISR_RXNE | ISR_NF, 0x0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RxBench b(CR1_RXNEIE);
        test::ScriptedDriver other{b.rx, b.s, "other"};
        b.sender.frame_at(kT0, kBit, test::frame_8n1(c.sent));
        if (c.to != 0) {
            other.pull_low_at(kT0 + c.from * kBit / 32, true);
            other.pull_low_at(kT0 + c.to * kBit / 32, false);
        }
        b.run_to(kT0 + 12 * kBit);
        EXPECT_EQ(b.isr() & kRxFlags, c.flags);
        EXPECT_EQ(b.rdr(), c.rdr);
        // RXNE rises at the stop bit's last sample: 9 bits and 9 sixteenths of BRR 417 clocks.
        ASSERT_EQ(b.irqs.rises[irq::kUsart2].size(), 1u);
        EXPECT_EQ(b.irqs.rises[irq::kUsart2][0], kT0 + cycles_to_ps(417 * (16 * 9 + 9), 16 * k48MHz));
    }
}

TEST(UsartReceiver, ShortLowPulsesAreNotAStartBit) {
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, unsigned>> lows;  // in thirty-seconds of a bit
    };
    // Samples 3, 5, 7 fall at 4/32, 8/32, 12/32 of the bit; 8, 9, 10 at 14/32 to 18/32. Each
    // group needs two zeros.
    const Case cases[] = {
        {"shorter than sample 3", {{0, 2}}},
        {"covers samples 3 and 5 only", {{0, 10}}},
        {"one zero among 3, 5, 7, two among 8, 9, 10", {{0, 6}, {15, 20}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RxBench b;
        for (const auto& [from, to] : c.lows) {
            b.sender.pull_low_at(kT0 + from * kBit / 32, true);
            b.sender.pull_low_at(kT0 + to * kBit / 32, false);
        }
        b.run_to(kT0 + 12 * kBit);
        EXPECT_EQ(b.isr() & (kRxFlags | ISR_BUSY | ISR_IDLE), 0u);
        b.sender.frame_at(b.s.now(), kBit, test::frame_8n1(0x5A));
        b.run_to(b.s.now() + 12 * kBit);
        EXPECT_EQ(b.isr() & kRxFlags, ISR_RXNE);
        EXPECT_EQ(b.rdr(), 0x5Au);
    }
}

TEST(UsartReceiver, OverrunKeepsTheUnreadByteAndHoldsTheInterrupt) {
    RxBench b(CR1_RXNEIE);
    b.sender.frame_at(kT0, kBit, test::frame_8n1(0x11));
    b.sender.frame_at(kT0 + 12 * kBit, kBit, test::frame_8n1(0x22));
    b.run_to(kT0 + 5 * kBit);
    EXPECT_TRUE(b.isr() & ISR_BUSY);
    b.run_to(kT0 + 24 * kBit);
    EXPECT_EQ(b.isr() & kRxFlags, ISR_RXNE | ISR_ORE);
    EXPECT_TRUE(b.irq());
    EXPECT_EQ(b.rdr(), 0x11u);
    EXPECT_EQ(b.isr() & kRxFlags, ISR_ORE);
    EXPECT_TRUE(b.irq()) << "RXNEIE also covers ORE";
    b.usart.write(ICR, 4, ICR_ORECF);
    EXPECT_FALSE(b.irq());
    b.sender.frame_at(kT0 + 30 * kBit, kBit, test::frame_8n1(0x33));
    b.run_to(kT0 + 42 * kBit);
    EXPECT_TRUE(b.irq());
    EXPECT_EQ(b.rdr(), 0x33u);
    EXPECT_FALSE(b.irq());
}

TEST(UsartReceiver, OverrunDisabledLetsTheNewByteOverwrite) {
    RxBench b(0, CR3_OVRDIS);
    b.sender.frame_at(kT0, kBit, test::frame_8n1(0x11));
    b.sender.frame_at(kT0 + 12 * kBit, kBit, test::frame_8n1(0x22));
    b.run_to(kT0 + 24 * kBit);
    EXPECT_EQ(b.isr() & kRxFlags, ISR_RXNE);
    EXPECT_EQ(b.rdr(), 0x22u);
}

TEST(UsartReceiver, IdleLineIsFlaggedOneFrameAfterAFrameAndOnlyOnce) {
    RxBench b(CR1_IDLEIE);
    b.sender.frame_at(kT0, kBit, test::frame_8n1(0x42));
    b.run_to(kT0 + 20 * kBit - 1);
    EXPECT_FALSE(b.isr() & ISR_IDLE);
    b.run_to(kT0 + 20 * kBit);
    EXPECT_TRUE(b.isr() & ISR_IDLE);
    EXPECT_TRUE(b.irq());
    b.usart.write(ICR, 4, ICR_IDLECF);
    EXPECT_FALSE(b.irq());
    b.run_to(kT0 + 60 * kBit);
    EXPECT_FALSE(b.isr() & ISR_IDLE) << "not again before another frame";
}

// "The IDLE bit will not be set again until the RXNE bit has been set": only a byte that reaches
// RDR arms the idle detection; a false start bit on an idle line makes it count again from there.
TEST(UsartReceiver, IdleIsArmedByAByteInRdrAndCountsAgainAfterAFalseStart) {
    {
        RxBench b(CR1_IDLEIE);
        b.sender.frame_at(kT0, kBit, test::frame_8n1(0x42));
        // A pulse too short for a start bit, 12 bits in: the idle frame starts over after it.
        const Picos glitch = kT0 + 12 * kBit;
        b.sender.pull_low_at(glitch, true);
        b.sender.pull_low_at(glitch + kBit / 16, false);
        b.run_to(kT0 + 21 * kBit);
        EXPECT_FALSE(b.isr() & ISR_IDLE) << "the line was not idle for a whole frame";
        const Picos idle = glitch + 9 * kBit / 16 + 10 * kBit;  // after the rejected start bit's last sample
        b.run_to(idle - kBit / 16);
        EXPECT_FALSE(b.isr() & ISR_IDLE);
        b.run_to(idle + kBit / 16);
        EXPECT_TRUE(b.isr() & ISR_IDLE);
        EXPECT_TRUE(b.irq());
    }
    {
        // DMAR without DDRE: a byte with a framing error leaves RXNE at 0.
        RxBench b(CR1_IDLEIE, CR3_DMAR);
        auto bad = test::frame_8n1(0x66, false);
        bad.push_back(0);
        b.sender.frame_at(kT0, kBit, bad);
        b.run_to(kT0 + 40 * kBit);
        EXPECT_EQ(b.isr() & (ISR_RXNE | ISR_FE), ISR_FE);
        EXPECT_FALSE(b.isr() & ISR_IDLE);
    }
}

TEST(UsartReceiver, SamplingStopsWithTheClockAndGoesOnWhereItStood) {
    RxBench b;
    // 0x02: data bit 1 (bit time 2) is the only one; the clock stops for two bit times between
    // its samples 8 and 9, so sample 9 reads bit time 4, and every later bit two bit times on.
    b.sender.frame_at(kT0, kBit, test::frame_8n1(0x02));
    b.run_to(kT0 + 81 * kBit / 32);
    b.usart.set_clocked(false);
    b.run_to(b.s.now() + 2 * kBit);
    b.usart.set_clocked(true);
    b.run_to(kT0 + 11 * kBit);
    EXPECT_FALSE(b.isr() & ISR_RXNE) << "two bit times late";
    b.run_to(kT0 + 14 * kBit);
    EXPECT_EQ(b.isr() & kRxFlags, ISR_RXNE | ISR_NF) << "samples 7 and 8 kept, 9 taken after the stop";
    EXPECT_EQ(b.rdr(), 0xC2u);
}

TEST(UsartReceiver, ParityErrorIsFlaggedWithTheByte) {
    RxBench b(CR1_PCE | CR1_PEIE);
    // 7 data bits 1100000 and a parity bit of 1: three ones, not even.
    b.sender.frame_at(kT0, kBit, {0, 1, 1, 0, 0, 0, 0, 0, 1, 1});
    b.run_to(kT0 + 12 * kBit);
    EXPECT_EQ(b.isr() & kRxFlags, ISR_RXNE | ISR_PE);
    EXPECT_TRUE(b.irq());
    EXPECT_EQ(b.rdr(), 0x83u) << "the parity bit reads in the MSB";
}

TEST(UsartReceiver, RxDmaRequestSkipsErroneousBytesUnlessDdreIsSet) {
    const auto bad = [] {
        auto levels = test::frame_8n1(0x66, false);
        levels.push_back(0);
        return levels;
    }();
    {
        RxBench b(0, CR3_DMAR);
        b.sender.frame_at(kT0, kBit, test::frame_8n1(0x55));
        b.run_to(kT0 + 12 * kBit);
        EXPECT_TRUE(b.dma.active(DmaRequest::Usart2Rx));
        EXPECT_EQ(b.rdr(), 0x55u);
        EXPECT_FALSE(b.dma.active(DmaRequest::Usart2Rx)) << "reading RDR acknowledges";
        b.sender.frame_at(kT0 + 12 * kBit, kBit, bad);
        b.run_to(kT0 + 24 * kBit);
        EXPECT_EQ(b.isr() & kRxFlags, ISR_FE) << "DDRE=0: RXNE kept 0 for the erroneous byte";
        EXPECT_FALSE(b.dma.active(DmaRequest::Usart2Rx));
        EXPECT_TRUE(b.diag.any(Finding::GuestError)) << "the dropped byte is reported";
        b.sender.frame_at(kT0 + 24 * kBit, kBit, test::frame_8n1(0x77));
        b.run_to(kT0 + 36 * kBit);
        EXPECT_TRUE(b.dma.active(DmaRequest::Usart2Rx));
        EXPECT_EQ(b.rdr(), 0x77u);
    }
    {
        RxBench b(0, CR3_DMAR | CR3_DDRE);
        b.sender.frame_at(kT0, kBit, bad);
        b.run_to(kT0 + 12 * kBit);
        EXPECT_EQ(b.isr() & kRxFlags, ISR_RXNE | ISR_FE);
        EXPECT_FALSE(b.dma.active(DmaRequest::Usart2Rx)) << "DDRE=1: masked until the error flag is cleared";
        b.usart.write(ICR, 4, ICR_FECF);
        EXPECT_TRUE(b.dma.active(DmaRequest::Usart2Rx));
    }
}

TEST(UsartReceiver, DisabledReceiverIgnoresTheLine) {
    RxBench b;
    b.usart.write(CR1, 4, CR1_UE);
    b.sender.frame_at(kT0, kBit, test::frame_8n1(0x12));
    b.run_to(kT0 + 30 * kBit);
    EXPECT_EQ(b.isr() & (kRxFlags | ISR_IDLE | ISR_REACK), 0u);
}

}  // namespace
}  // namespace ksim
