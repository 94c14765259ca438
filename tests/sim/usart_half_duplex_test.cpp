// Half-duplex (HDSEL): the USART drives an open-drain wire and its receiver takes back every
// frame from that same wire, with whatever a device pulled low at the sample instants.
#include <gtest/gtest.h>

#include "serial_bench.hpp"
#include "soc/usart.hpp"

namespace ksim {
namespace {

using namespace usart;
using test::k48MHz;

constexpr Picos kBit = 8'687'500;  // BRR 417 at 48 MHz

// Pulls the wire low from every falling edge for `hold` (a slave answering a slot with a 0).
class SlotResponder {
public:
    SlotResponder(Net& wire, Scheduler& s, Picos hold) : wire_(wire), s_(s), id_(wire.add_driver("slave")), hold_(hold) {
        wire.subscribe([this](bool high) {
            if (high || busy_ || hold_ == 0) return;
            busy_ = true;
            wire_.pull_low(id_, true);
            s_.after(hold_, [this] {
                wire_.pull_low(id_, false);
                busy_ = false;
            });
        });
    }

private:
    Net& wire_;
    Scheduler& s_;
    Net::DriverId id_;
    Picos hold_;
    bool busy_ = false;
};

// After the wire has been low for a reset pulse and is let go, waits and answers with a
// presence pulse.
class PresenceResponder {
public:
    PresenceResponder(Net& wire, Scheduler& s, Picos wait, Picos length) : wire_(wire), s_(s), id_(wire.add_driver("slave")) {
        wire.subscribe([this, wait, length](bool high) {
            if (!high) {
                fell_ = s_.now();
                return;
            }
            if (length == 0 || s_.now() - fell_ < 480 * kPsPerUs) return;
            s_.after(wait, [this] { wire_.pull_low(id_, true); });
            s_.after(wait + length, [this] { wire_.pull_low(id_, false); });
        });
    }

private:
    Net& wire_;
    Scheduler& s_;
    Net::DriverId id_;
    Picos fell_ = 0;
};

struct HalfDuplexBench {
    Scheduler s;
    Clocks clocks;
    Diagnostics diag;
    test::RecordingInterrupts irqs{s};
    test::RecordingDmaRequests dma;
    Net wire{"PA2", s};
    Net::DriverId tx = wire.add_driver("USART2_TX");
    Usart usart{"USART2", s, clocks, diag, irqs, dma, {irq::kUsart2, DmaRequest::Usart2Tx, DmaRequest::Usart2Rx}};

    // The port set-up a 1-Wire master makes: TE, RE and HDSEL with UE clear, then UE.
    HalfDuplexBench() {
        clocks.set(k48MHz, k48MHz, k48MHz);
        usart.set_tx_output([this](Drive d) { wire.pull_low(tx, d == Drive::Low); });
        wire.subscribe([this](bool high) { usart.tx_pin_input(high); });
        w(BRR, 417);
        w(CR1, CR1_TE | CR1_RE);
        w(CR3, CR3_HDSEL);
        w(CR1, CR1_TE | CR1_RE | CR1_UE);
    }
    void w(std::uint32_t reg, std::uint32_t v) { usart.write(reg, 4, v); }
    std::uint32_t r(std::uint32_t reg) { return usart.read(reg, 4); }
    void set_rate(std::uint32_t brr) {
        w(CR1, CR1_TE | CR1_RE);
        w(BRR, brr);
        w(CR1, CR1_TE | CR1_RE | CR1_UE);
    }
    // TCCF, TDR, wait for TC; returns ISR as it was when TC rose.
    std::uint32_t send_and_wait_tc(std::uint8_t byte) {
        w(ICR, ICR_TCCF);
        w(TDR, byte);
        while (!(usart.isr() & ISR_TC)) {
            const Picos next = s.next_due();
            if (next == kNever) break;
            s.run_until(next);
        }
        return usart.isr();
    }
};

// "The TX pin is always released when no data is transmitted": in half-duplex the USART drives it
// only for its frames, so a push-pull pin lets go between them; without HDSEL idle is driven high.
TEST(UsartHalfDuplex, TxPinIsReleasedBetweenFrames) {
    for (const bool hdsel : {true, false}) {
        SCOPED_TRACE(hdsel ? "HDSEL" : "full duplex");
        Scheduler s;
        Clocks clocks;
        clocks.set(k48MHz, k48MHz, k48MHz);
        Diagnostics diag;
        test::RecordingInterrupts irqs{s};
        test::RecordingDmaRequests dma;
        Usart usart{"USART2", s, clocks, diag, irqs, dma, {irq::kUsart2, DmaRequest::Usart2Tx, DmaRequest::Usart2Rx}};
        Drive pin = Drive::Low;
        usart.set_tx_output([&](Drive d) { pin = d; });
        const Drive idle = hdsel ? Drive::Release : Drive::High;
        usart.write(BRR, 4, 417);
        usart.write(CR3, 4, hdsel ? CR3_HDSEL : 0);
        usart.write(CR1, 4, CR1_TE | CR1_UE);
        EXPECT_EQ(pin, idle);
        s.run_until(200 * kPsPerUs);  // the idle preamble
        EXPECT_EQ(pin, idle);
        const Picos t0 = s.now();
        usart.write(TDR, 4, 0x00);
        EXPECT_EQ(pin, Drive::Low);
        s.run_until(t0 + 19 * kBit / 2);
        EXPECT_EQ(pin, Drive::High) << "the stop bit is driven";
        s.run_until(t0 + 10 * kBit);
        EXPECT_EQ(pin, idle);
    }
}

TEST(UsartHalfDuplex, EchoShowsTheBitsASlavePulledLow) {
    struct Case {
        const char* name;
        Picos hold;
        std::uint32_t echo;
        bool noise;
    };
    // 0xFF at 115.1 kBd: the middle of data bit k lies (k + 1.5) x 8.6875 us after the edge.
    const Case cases[] = {
        {"no slave", 0, 0xFF, false},
        {"15 us covers bit 0", 15 * kPsPerUs, 0xFE, false},
        {"25 us covers bits 0 and 1", 25 * kPsPerUs, 0xFC, false},
        {"30 us ends between samples 8 and 9 of bit 2", 30 * kPsPerUs, 0xFC, true},
        {"60 us covers bits 0 to 5", 60 * kPsPerUs, 0xC0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HalfDuplexBench b;
        SlotResponder slave(b.wire, b.s, c.hold);
        b.s.run_until(100 * kPsPerUs);  // idle preamble
        const std::uint32_t isr = b.send_and_wait_tc(0xFF);
        EXPECT_TRUE(isr & ISR_RXNE) << "the echo is in RDR by the time TC rises";
        EXPECT_EQ(isr & (ISR_NF | ISR_FE | ISR_ORE), c.noise ? ISR_NF : 0u);
        EXPECT_EQ(b.r(RDR), c.echo);
        EXPECT_TRUE(b.diag.reports().empty());
    }
}

TEST(UsartHalfDuplex, ResetFrameEchoShowsAPresencePulse) {
    struct Case {
        const char* name;
        Picos wait, length;
        std::uint32_t echo;
    };
    // 0xF0 at 9600 Bd holds the wire low for 520.8 us; echo bits 4..7 sample it about 52, 156,
    // 260 and 365 us after it is let go.
    const Case cases[] = {
        {"no slave", 0, 0, 0xF0},
        {"30 us wait, 110 us pulse", 30 * kPsPerUs, 110 * kPsPerUs, 0xE0},
        {"15 us wait, 200 us pulse", 15 * kPsPerUs, 200 * kPsPerUs, 0xC0},
        {"60 us wait, 240 us pulse", 60 * kPsPerUs, 240 * kPsPerUs, 0x90},
        {"60 us late and 60 us short covers no sample", 60 * kPsPerUs, 60 * kPsPerUs, 0xF0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HalfDuplexBench b;
        PresenceResponder slave(b.wire, b.s, c.wait, c.length);
        b.s.run_until(100 * kPsPerUs);
        b.set_rate(5000);
        const std::uint32_t isr = b.send_and_wait_tc(0xF0);
        EXPECT_TRUE(isr & ISR_RXNE);
        EXPECT_EQ(isr & (ISR_NF | ISR_FE | ISR_ORE), 0u);
        EXPECT_EQ(b.r(RDR), c.echo);
        b.set_rate(417);
        EXPECT_TRUE(b.diag.reports().empty()) << "the rate switch waits for TC";
    }
}

TEST(UsartHalfDuplex, EchoOfEachFrameFormatReadsBackAsSent) {
    struct Case {
        const char* name;
        std::uint32_t cr1, cr2, cr3, brr;
        std::uint32_t tdr, rdr;  // with parity the received parity bit reads in the MSB
    };
    const Case cases[] = {
        {"9 data bits", CR1_M, 0, 0, 417, 0x1A5, 0x1A5},
        {"7 bits odd parity", CR1_PCE | CR1_PS, 0, 0, 417, 0x03, 0x83},
        {"8 bits even parity", CR1_M | CR1_PCE, 0, 0, 417, 0x07, 0x107},
        {"two stop bits", 0, CR2_STOP_2, 0, 417, 0xC3, 0xC3},
        {"MSB first", 0, CR2_MSBFIRST, 0, 417, 0x31, 0x31},
        {"data inverted", 0, CR2_DATAINV, 0, 417, 0x31, 0x31},
        {"oversampling by 8", CR1_OVER8, 0, 0, 0x341, 0x5C, 0x5C},
        {"one sample per bit", 0, 0, CR3_ONEBIT, 417, 0x5C, 0x5C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HalfDuplexBench b;
        b.w(CR1, CR1_TE | CR1_RE);
        b.w(CR2, c.cr2);
        b.w(CR3, CR3_HDSEL | c.cr3);
        b.w(BRR, c.brr);
        b.w(CR1, CR1_TE | CR1_RE | c.cr1);
        b.w(CR1, CR1_TE | CR1_RE | CR1_UE | c.cr1);
        const std::uint32_t isr = b.send_and_wait_tc(0);
        EXPECT_EQ(isr & (ISR_RXNE | ISR_PE | ISR_FE | ISR_NF | ISR_ORE), ISR_RXNE);
        b.r(RDR);
        b.w(TDR, c.tdr);
        b.s.run_until(b.s.now() + 200 * kPsPerUs);
        EXPECT_EQ(b.r(ISR) & (ISR_RXNE | ISR_PE | ISR_FE | ISR_NF | ISR_ORE), ISR_RXNE);
        EXPECT_EQ(b.r(RDR), c.rdr);
        EXPECT_TRUE(b.diag.reports().empty());
    }
}

TEST(UsartHalfDuplex, ReceivesFromTheTxPinAndIgnoresTheRxPin) {
    HalfDuplexBench b;
    b.s.run_until(100 * kPsPerUs);
    test::ScriptedDriver other(b.wire, b.s, "other");
    const Picos bit = 8'687'500;
    // A frame on the RX pin only: not heard.
    b.s.at(200 * kPsPerUs, [&b] { b.usart.rx_pin_input(false); });
    b.s.at(200 * kPsPerUs + 5 * bit, [&b] { b.usart.rx_pin_input(true); });
    b.s.run_until(300 * kPsPerUs);
    EXPECT_FALSE(b.r(ISR) & ISR_RXNE);
    // Another node on the wire: heard.
    other.frame_at(300 * kPsPerUs, static_cast<double>(bit), test::frame_8n1(0x96));
    b.s.run_until(400 * kPsPerUs);
    EXPECT_TRUE(b.r(ISR) & ISR_RXNE);
    EXPECT_EQ(b.r(RDR), 0x96u);
}

}  // namespace
}  // namespace ksim
