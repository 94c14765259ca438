// DMA1 against the reference manual: packing between sizes, HT/TC/TE flags with GIF and IFCR,
// arbitration, request mapping with the USART1 remap, and USART bursts through the real bus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bus/bus.hpp"
#include "serial_bench.hpp"
#include "soc/dma.hpp"
#include "soc/usart.hpp"

namespace ksim {
namespace {

using namespace dma;
using test::k48MHz;

constexpr Picos kTransfer = cycles_to_ps(Dma::kTransferCycles, k48MHz);
constexpr std::uint32_t kSrc = memmap::kSramBase;
constexpr std::uint32_t kDst = memmap::kSramBase + 0x100;

struct DmaBench {
    Scheduler s;
    Clocks clocks;
    Diagnostics diag;
    test::RecordingInterrupts irqs{s};
    Bus bus{diag};
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(memmap::kSramSize);
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(memmap::kFlashSize);
    Dma dma{s, clocks, bus, diag, irqs};

    DmaBench() {
        clocks.set(k48MHz, k48MHz, k48MHz);
        bus.add_memory("SRAM", memmap::kSramBase, sram, true);
        bus.add_memory("flash", memmap::kFlashBase, flash, false);
        bus.add_peripheral(Dma::kBase, dma);
        bus.set_clock([this] { return s.now(); });
    }
    void w(std::uint32_t address, std::uint32_t v) { EXPECT_TRUE(bus.write(address, 4, v)); }
    std::uint32_t r(std::uint32_t address) {
        std::uint32_t v = 0;
        EXPECT_TRUE(bus.read(address, 4, v));
        return v;
    }
    void ch(unsigned x, std::uint32_t reg, std::uint32_t v) { w(Dma::kBase + channel_base(x) + reg, v); }
    std::uint32_t ch(unsigned x, std::uint32_t reg) { return r(Dma::kBase + channel_base(x) + reg); }
    std::uint32_t isr() { return r(Dma::kBase + ISR); }
    void ifcr(std::uint32_t v) { w(Dma::kBase + IFCR, v); }
    std::uint8_t* at(std::uint32_t address) { return &sram[address - memmap::kSramBase]; }
    // Configures channel x without enabling it.
    void setup(unsigned x, std::uint32_t cpar, std::uint32_t cmar, std::uint32_t count, std::uint32_t ccr) {
        ch(x, CPAR, cpar);
        ch(x, CMAR, cmar);
        ch(x, CNDTR, count);
        ch(x, CCR, ccr);
    }
    void run_for(Picos d) { s.run_until(s.now() + d); }
};

TEST(Dma, MemoryToMemoryPacksAndUnpacksAsTheManualTableShows) {
    struct Case {
        const char* name;
        std::uint32_t psize, msize;      // CCR fields; with DIR = 0 the source is CPAR/PSIZE
        std::vector<std::uint8_t> dest;  // destination bytes after four items
    };
    const Case cases[] = {
        {"8 to 8", 0, 0, {0xB0, 0xB1, 0xB2, 0xB3}},
        {"8 to 16", 0, CCR_MSIZE_16, {0xB0, 0, 0xB1, 0, 0xB2, 0, 0xB3, 0}},
        {"8 to 32", 0, CCR_MSIZE_32, {0xB0, 0, 0, 0, 0xB1, 0, 0, 0, 0xB2, 0, 0, 0, 0xB3, 0, 0, 0}},
        {"16 to 8", CCR_PSIZE_16, 0, {0xB0, 0xB2, 0xB4, 0xB6}},
        {"16 to 32", CCR_PSIZE_16, CCR_MSIZE_32, {0xB0, 0xB1, 0, 0, 0xB2, 0xB3, 0, 0, 0xB4, 0xB5, 0, 0, 0xB6, 0xB7, 0, 0}},
        {"32 to 8", CCR_PSIZE_32, 0, {0xB0, 0xB4, 0xB8, 0xBC}},
        {"32 to 16", CCR_PSIZE_32, CCR_MSIZE_16, {0xB0, 0xB1, 0xB4, 0xB5, 0xB8, 0xB9, 0xBC, 0xBD}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DmaBench b;
        for (unsigned i = 0; i < 16; ++i) *b.at(kSrc + i) = static_cast<std::uint8_t>(0xB0 + i);
        std::memset(b.at(kDst), 0xEE, 32);
        b.setup(1, kSrc, kDst, 4, CCR_MEM2MEM | CCR_PINC | CCR_MINC | c.psize | c.msize);
        const Picos start = b.s.now();
        b.ch(1, CCR, b.ch(1, CCR) | CCR_EN);
        b.s.run_until(start + 4 * kTransfer - 1);
        EXPECT_FALSE(b.isr() & TCIF(1));
        b.s.run_until(start + 4 * kTransfer);
        EXPECT_TRUE(b.isr() & TCIF(1));
        for (std::size_t i = 0; i < c.dest.size(); ++i) EXPECT_EQ(*b.at(kDst + i), c.dest[i]) << "byte " << i;
        EXPECT_EQ(*b.at(kDst + c.dest.size()), 0xEE) << "nothing written past the last item";
        EXPECT_TRUE(b.diag.reports().empty());
    }
}

TEST(Dma, HalfAndCompleteFlagsRaiseTheChannelInterruptAndIfcrClearsThem) {
    DmaBench b;
    b.setup(5, kSrc, kDst, 8, CCR_MEM2MEM | CCR_PINC | CCR_MINC | CCR_HTIE | CCR_TCIE);
    const Picos start = b.s.now();
    b.ch(5, CCR, b.ch(5, CCR) | CCR_EN);
    b.s.run_until(start + 4 * kTransfer - 1);
    EXPECT_EQ(b.ch(5, CNDTR), 5u);
    EXPECT_EQ(b.isr(), 0u);
    b.s.run_until(start + 4 * kTransfer);
    EXPECT_EQ(b.ch(5, CNDTR), 4u);
    EXPECT_EQ(b.isr(), GIF(5) | HTIF(5));
    EXPECT_TRUE(b.irqs.level[irq::kDma1Channel4_5]);
    b.run_for(100 * kTransfer);
    EXPECT_EQ(b.isr(), GIF(5) | HTIF(5) | TCIF(5));
    EXPECT_EQ(b.ch(5, CNDTR), 0u);
    EXPECT_TRUE(b.ch(5, CCR) & CCR_EN) << "a finished channel stays enabled";

    b.ifcr(CHTIF(5));
    EXPECT_EQ(b.isr(), GIF(5) | TCIF(5)) << "GIF stays while another flag is set";
    EXPECT_TRUE(b.irqs.level[irq::kDma1Channel4_5]);
    b.ifcr(CTCIF(5));
    EXPECT_EQ(b.isr(), 0u);
    EXPECT_FALSE(b.irqs.level[irq::kDma1Channel4_5]);

    b.ch(5, CCR, b.ch(5, CCR) & ~CCR_EN);
    b.ch(5, CNDTR, 2);
    b.ch(5, CCR, b.ch(5, CCR) | CCR_EN);
    b.run_for(10 * kTransfer);
    EXPECT_EQ(b.isr(), GIF(5) | HTIF(5) | TCIF(5));
    b.ifcr(CGIF(5));
    EXPECT_EQ(b.isr(), 0u);
    EXPECT_TRUE(b.diag.reports().empty());
}

TEST(Dma, ChannelInterruptsShareTheirLines) {
    const struct {
        unsigned channel;
        unsigned irq;
    } cases[] = {{1, irq::kDma1Channel1}, {2, irq::kDma1Channel2_3}, {3, irq::kDma1Channel2_3},
                 {4, irq::kDma1Channel4_5}, {5, irq::kDma1Channel4_5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        DmaBench b;
        b.setup(c.channel, kSrc, kDst, 1, CCR_MEM2MEM | CCR_TCIE | CCR_EN);
        b.run_for(2 * kTransfer);
        for (unsigned line : {irq::kDma1Channel1, irq::kDma1Channel2_3, irq::kDma1Channel4_5})
            EXPECT_EQ(b.irqs.level[line], line == c.irq) << "IRQ " << line;
    }
}

TEST(Dma, BusErrorSetsTeifAndDisablesTheChannel) {
    struct Case {
        const char* name;
        std::uint32_t cpar, cmar;
    };
    const Case cases[] = {{"reading nothing", 0x4003'0000, kDst}, {"writing flash", kSrc, memmap::kFlashBase}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DmaBench b;
        b.setup(2, c.cpar, c.cmar, 4, CCR_MEM2MEM | CCR_TEIE | CCR_EN);
        b.run_for(10 * kTransfer);
        EXPECT_EQ(b.isr(), GIF(2) | TEIF(2));
        EXPECT_FALSE(b.ch(2, CCR) & CCR_EN);
        EXPECT_EQ(b.ch(2, CNDTR), 4u);
        EXPECT_TRUE(b.irqs.level[irq::kDma1Channel2_3]);
        EXPECT_TRUE(b.diag.any(Finding::DmaTransferError));

        b.ch(2, CCR, b.ch(2, CCR) | CCR_EN);
        EXPECT_FALSE(b.ch(2, CCR) & CCR_EN) << "EN cannot be set again while TEIF is set";
        b.ifcr(CTEIF(2));
        b.ch(2, CPAR, kSrc);
        b.ch(2, CMAR, kDst);
        b.ch(2, CCR, b.ch(2, CCR) | CCR_EN);
        b.run_for(10 * kTransfer);
        EXPECT_EQ(b.isr(), GIF(2) | TCIF(2) | HTIF(2));
    }
}

TEST(Dma, UsartRequestsReachTheirChannelsAndTheRemap) {
    struct Case {
        DmaRequest request;
        bool remapped;
        unsigned channel;
    };
    const Case cases[] = {
        {DmaRequest::Usart1Tx, false, 2}, {DmaRequest::Usart1Tx, true, 4}, {DmaRequest::Usart1Rx, false, 3},
        {DmaRequest::Usart1Rx, true, 5},  {DmaRequest::Usart2Tx, true, 4}, {DmaRequest::Usart2Rx, true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << static_cast<int>(c.request) << " remapped " << c.remapped);
        DmaBench b;
        b.dma.set_remap([&c](DmaRequest) { return c.remapped; });
        for (unsigned x = 1; x <= Dma::kChannels; ++x) b.setup(x, kSrc, kDst, 1, CCR_EN);
        b.run_for(10 * kTransfer);
        EXPECT_EQ(b.isr(), 0u) << "no request, no transfer";
        b.dma.set_dma_request(c.request, true);
        b.run_for(10 * kTransfer);
        // With one item, half of it is reached with the last transfer too.
        EXPECT_EQ(b.isr(), GIF(c.channel) | HTIF(c.channel) | TCIF(c.channel));
    }
}

TEST(Dma, ArbiterServesHigherPriorityThenLowerChannelNumber) {
    struct Case {
        const char* name;
        std::uint32_t pl1, pl3;
        unsigned first;
    };
    const Case cases[] = {{"channel 3 very high", 0, CCR_PL, 3}, {"equal levels", CCR_PL, CCR_PL, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DmaBench b;
        b.setup(1, kSrc, kDst, 4, CCR_MEM2MEM | c.pl1);
        b.setup(3, kSrc, kDst + 0x40, 4, CCR_MEM2MEM | c.pl3);
        b.w(Dma::kBase + channel_base(1) + CCR, CCR_MEM2MEM | c.pl1 | CCR_EN);
        b.w(Dma::kBase + channel_base(3) + CCR, CCR_MEM2MEM | c.pl3 | CCR_EN);
        b.run_for(4 * kTransfer);
        const unsigned second = c.first == 1 ? 3 : 1;
        EXPECT_EQ(b.ch(c.first, CNDTR), 0u);
        EXPECT_EQ(b.ch(second, CNDTR), 4u);
        b.run_for(4 * kTransfer);
        EXPECT_EQ(b.ch(second, CNDTR), 0u);
    }
}

TEST(Dma, CircularChannelReloadsCountAndAddresses) {
    DmaBench b;
    const std::uint8_t src[] = {0x10, 0x20, 0x30};
    std::memcpy(b.at(kSrc), src, 3);
    // Memory to a fixed "peripheral" byte, served while the USART1 RX request (channel 3) is up.
    b.setup(3, kDst, kSrc, 3, CCR_DIR | CCR_MINC | CCR_CIRC | CCR_TCIE | CCR_EN);
    const Picos start = b.s.now();
    b.dma.set_dma_request(DmaRequest::Usart1Rx, true);
    b.s.run_until(start + 5 * kTransfer);
    b.dma.set_dma_request(DmaRequest::Usart1Rx, false);
    b.run_for(10 * kTransfer);
    EXPECT_EQ(b.ch(3, CNDTR), 1u);
    EXPECT_EQ(*b.at(kDst), 0x20) << "fifth item is the second byte again";
    EXPECT_TRUE(b.isr() & TCIF(3));
}

TEST(Dma, RegistersRefuseWritesTheManualForbidsWhileEnabled) {
    DmaBench b;
    b.setup(4, kSrc, kDst, 8, CCR_DIR | CCR_MINC | CCR_EN);
    b.ch(4, CNDTR, 3);
    EXPECT_EQ(b.ch(4, CNDTR), 8u) << "read-only while EN=1";
    b.ch(4, CCR, CCR_MINC | CCR_EN);
    EXPECT_TRUE(b.ch(4, CCR) & CCR_DIR) << "DIR is read-only while EN=1";
    EXPECT_TRUE(b.diag.any(Finding::GuestError));
    b.diag.clear();
    b.w(Dma::kBase + ISR, b.isr());
    EXPECT_FALSE(b.diag.any(Finding::GuestError)) << "ISR written with its own value";
    b.w(Dma::kBase + ISR, ~b.isr());
    EXPECT_TRUE(b.diag.any(Finding::GuestError));
    b.diag.clear();
    std::uint32_t v = 0;
    EXPECT_TRUE(b.bus.read(Dma::kBase + ISR, 2, v));
    EXPECT_TRUE(b.diag.any(Finding::GuestError)) << "DMA registers take word accesses";
}

// The register file takes words: a narrower write is reported and lands with its data on every
// lane, a narrower read is reported and returns the addressed lanes.
TEST(Dma, NarrowAccessesReachTheWholeRegister) {
    DmaBench b;
    ASSERT_TRUE(b.bus.write(Dma::kBase + channel_base(1) + CMAR + 1, 1, 0xB0));
    EXPECT_EQ(b.ch(1, CMAR), 0xB0B0'B0B0u);
    ASSERT_TRUE(b.bus.write(Dma::kBase + channel_base(1) + CPAR + 2, 2, 0xB1B0));
    EXPECT_EQ(b.ch(1, CPAR), 0xB1B0'B1B0u);
    std::uint32_t v = 0;
    ASSERT_TRUE(b.bus.read(Dma::kBase + channel_base(1) + CPAR + 2, 2, v));
    EXPECT_EQ(v, 0xB1B0u);
    ASSERT_EQ(b.diag.reports().size(), 3u);
    EXPECT_EQ(b.diag.reports()[2].message, "DMA1: 2-byte read at offset 0x12: DMA registers take word accesses");
}

// ---------------------------------------------------------------------------------------------
// With USARTs on the bus.

using namespace usart;

struct UsartDmaBench : DmaBench {
    Net wire{"wire", s};
    Net::DriverId tx2 = wire.add_driver("USART2_TX");
    Usart usart2{"USART2", s, clocks, diag, irqs, dma, {irq::kUsart2, DmaRequest::Usart2Tx, DmaRequest::Usart2Rx}};
    Usart usart1{"USART1", s, clocks, diag, irqs, dma, {irq::kUsart1, DmaRequest::Usart1Tx, DmaRequest::Usart1Rx}};

    UsartDmaBench() {
        bus.add_peripheral(Usart::kUsart2Base, usart2);
        bus.add_peripheral(Usart::kUsart1Base, usart1);
        usart2.set_tx_output([this](Drive d) { wire.pull_low(tx2, d == Drive::Low); });
        wire.subscribe([this](bool high) {
            usart2.tx_pin_input(high);
            usart1.rx_pin_input(high);
        });
    }
    void u2(std::uint32_t reg, std::uint32_t v) { w(Usart::kUsart2Base + reg, v); }
    std::uint32_t u2(std::uint32_t reg) { return r(Usart::kUsart2Base + reg); }
    void u1(std::uint32_t reg, std::uint32_t v) { w(Usart::kUsart1Base + reg, v); }
};

TEST(Dma, BytesGoFromMemoryThroughOneUsartIntoAnothersMemory) {
    UsartDmaBench b;
    const std::string text = "kelvane!";
    std::memcpy(b.at(kSrc), text.data(), text.size());
    b.u1(BRR, 417);
    b.u1(CR3, CR3_DMAR);
    b.u1(CR1, CR1_RE | CR1_UE);
    b.u2(BRR, 417);
    b.u2(CR1, CR1_TE | CR1_UE);
    b.setup(3, Usart::kUsart1Base + RDR, kDst, 8, CCR_MINC | CCR_EN);
    b.setup(4, Usart::kUsart2Base + TDR, kSrc, 8, CCR_MINC | CCR_DIR | CCR_EN);
    b.u2(CR3, CR3_DMAT);
    b.run_for(2 * kPsPerMs);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.at(kDst)), 8), text);
    EXPECT_EQ(b.isr() & (TCIF(3) | TCIF(4)), TCIF(3) | TCIF(4));
    EXPECT_TRUE(b.diag.reports().empty());
}

// A 1-Wire master's byte: eight slot frames from a buffer by channel 4, their echoes back into
// the same buffer by channel 5, USART2 in half-duplex on the wire with a slave answering.
class SlotSlave {
public:
    SlotSlave(Net& wire, Scheduler& s) : wire_(wire), s_(s), id_(wire.add_driver("slave")) {
        wire.subscribe([this](bool high) {
            if (high || busy_) return;
            const bool zero = ((answer_ >> (slot_++ % 8)) & 1u) == 0;
            if (!zero) return;
            busy_ = true;
            wire_.pull_low(id_, true);
            s_.after(25 * kPsPerUs, [this] {
                wire_.pull_low(id_, false);
                busy_ = false;
            });
        });
    }
    void answer(std::uint8_t byte) {
        answer_ = byte;
        slot_ = 0;
    }

private:
    Net& wire_;
    Scheduler& s_;
    Net::DriverId id_;
    std::uint8_t answer_ = 0xFF;
    unsigned slot_ = 0;
    bool busy_ = false;
};

TEST(Dma, OneWireByteBurstReadsTheSlaveThroughTheEcho) {
    UsartDmaBench b;
    SlotSlave slave(b.wire, b.s);
    constexpr Picos kBit = 8'687'500;
    b.u2(BRR, 417);
    b.u2(CR1, CR1_TE | CR1_RE);
    b.u2(CR3, CR3_HDSEL);
    b.setup(5, Usart::kUsart2Base + RDR, kSrc, 8, 0);
    b.ch(5, CCR, CCR_MINC);
    b.setup(4, Usart::kUsart2Base + TDR, kSrc, 8, 0);
    b.ch(4, CCR, CCR_MINC | CCR_DIR);
    b.u2(CR1, CR1_TE | CR1_RE | CR1_UE);
    b.run_for(200 * kPsPerUs);

    for (std::uint8_t answer : {0xA6, 0x3C}) {
        SCOPED_TRACE(static_cast<int>(answer));
        slave.answer(answer);
        std::memset(b.at(kSrc), 0xFF, 8);  // eight read slots
        b.ch(5, CNDTR, 8);
        b.ch(4, CNDTR, 8);
        b.ch(5, CCR, b.ch(5, CCR) | CCR_EN);
        b.ch(4, CCR, b.ch(4, CCR) | CCR_EN);
        b.u2(CR3, b.u2(CR3) | CR3_DMAT | CR3_DMAR);
        // First code reaches TDR one transfer later; the eighth echo is stored one transfer after
        // the receiver's stop-bit sample of the eighth frame (9 + 9/16 bits into it).
        const Picos first = b.s.now() + kTransfer;
        const Picos done = first + 70 * kBit + cycles_to_ps(153 * 417, 16 * k48MHz) + kTransfer;
        b.s.run_until(done - 1);
        EXPECT_FALSE(b.isr() & TCIF(5));
        EXPECT_TRUE(b.isr() & TCIF(4)) << "transmit channel finished while the last frame is on the wire";
        EXPECT_FALSE(b.u2(usart::ISR) & ISR_TC);
        b.s.run_until(done);
        EXPECT_EQ(b.isr() & 0xFF000u, GIF(4) | HTIF(4) | TCIF(4) | GIF(5) | HTIF(5) | TCIF(5));
        b.ifcr(CTCIF(5));
        b.ch(5, CCR, b.ch(5, CCR) & ~CCR_EN);
        b.ch(4, CCR, b.ch(4, CCR) & ~CCR_EN);
        b.u2(CR3, b.u2(CR3) & ~(CR3_DMAT | CR3_DMAR));

        std::uint8_t byte = 0;
        for (unsigned i = 0; i < 8; ++i) {
            const std::uint8_t echo = *b.at(kSrc + i);
            EXPECT_EQ(echo, ((answer >> i) & 1u) ? 0xFF : 0xFC) << "slot " << i;
            if (echo == 0xFF) byte |= static_cast<std::uint8_t>(1u << i);
        }
        EXPECT_EQ(byte, answer);
        b.run_for(20 * kBit);
        EXPECT_TRUE(b.u2(usart::ISR) & ISR_TC);
    }
    EXPECT_TRUE(b.diag.reports().empty());
}

}  // namespace
}  // namespace ksim
