// The USART transmitter against the reference manual: frame timing from BRR and PCLK, the
// TXE/TC sequence, the idle preamble, frame formats and the misuse the model reports.
#include <gtest/gtest.h>

#include "serial_bench.hpp"
#include "soc/usart.hpp"

namespace ksim {
namespace {

using namespace usart;
using test::k48MHz;

constexpr Picos kBit417 = 8'687'500;  // 417 / 48 MHz

struct TxBench {
    Scheduler s;
    Clocks clocks;
    Diagnostics diag;
    test::RecordingInterrupts irqs{s};
    test::RecordingDmaRequests dma;
    Net wire{"PA2", s};
    test::WireRecorder rec{wire, s};
    Usart usart{"USART2", s, clocks, diag, irqs, dma, {irq::kUsart2, DmaRequest::Usart2Tx, DmaRequest::Usart2Rx}};
    Net::DriverId tx = wire.add_driver("USART2_TX");

    TxBench() {
        clocks.set(k48MHz, k48MHz, k48MHz);
        usart.set_tx_output([this](Drive d) { wire.pull_low(tx, d == Drive::Low); });
    }
    void w(std::uint32_t reg, std::uint32_t v) { usart.write(reg, 4, v); }
    std::uint32_t r(std::uint32_t reg) { return usart.read(reg, 4); }
    void run_to(Picos t) { s.run_until(t); }
    void run_for(Picos d) { s.run_until(s.now() + d); }
    // BRR 417, enabled with TE, and the idle preamble already sent.
    void ready(std::uint32_t cr1_extra = 0) {
        w(BRR, 417);
        w(CR1, CR1_UE | CR1_TE | cr1_extra);
        run_for(200 * kPsPerUs);
    }
    Picos last_tc_rise() const { return irqs.rises[irq::kUsart2].empty() ? 0 : irqs.rises[irq::kUsart2].back(); }
};

TEST(UsartTransmitter, FrameAtBrr417LastsTenBitTimesAndTcRisesAtItsEnd) {
    TxBench b;
    b.ready(CR1_TCIE);
    b.w(ICR, ICR_TCCF);
    const Picos start = b.s.now();
    b.w(TDR, 0x55);
    b.run_for(200 * kPsPerUs);

    // 0x55 changes the line at every bit boundary: start, 1 0 1 0 1 0 1 0, stop.
    ASSERT_EQ(b.rec.edges.size(), 10u);
    for (unsigned k = 0; k < 10; ++k) {
        EXPECT_EQ(b.rec.edges[k].time, start + k * kBit417) << "edge " << k;
        EXPECT_EQ(b.rec.edges[k].high, k % 2 == 1) << "edge " << k;
    }
    EXPECT_EQ(b.last_tc_rise(), start + 86'875'000);  // 10 x 417 / 48 MHz
    EXPECT_TRUE(b.r(ISR) & ISR_TC);
    EXPECT_TRUE(b.diag.reports().empty());
}

TEST(UsartTransmitter, TwoBytesBackToBackKeepTcLowUntilTheSecondFrameHasLeft) {
    TxBench b;
    b.ready();
    const Picos t0 = b.s.now();
    b.w(TDR, 0x00);
    EXPECT_EQ(b.r(ISR) & (ISR_TXE | ISR_TC), ISR_TXE) << "first byte moves straight into the shift register";
    b.w(TDR, 0xFF);
    EXPECT_EQ(b.r(ISR) & (ISR_TXE | ISR_TC), 0u);

    b.run_to(t0 + 10 * kBit417 - 1);
    EXPECT_EQ(b.r(ISR) & (ISR_TXE | ISR_TC), 0u);
    b.run_to(t0 + 10 * kBit417);
    EXPECT_EQ(b.r(ISR) & (ISR_TXE | ISR_TC), ISR_TXE) << "second byte moved, first frame done, TC stays low";
    EXPECT_FALSE(b.wire.high()) << "second start bit follows the first stop bit without a gap";
    b.run_to(t0 + 20 * kBit417 - 1);
    EXPECT_FALSE(b.r(ISR) & ISR_TC);
    b.run_to(t0 + 20 * kBit417);
    EXPECT_TRUE(b.r(ISR) & ISR_TC);
}

TEST(UsartTransmitter, EnablingTheTransmitterSendsAnIdleFrameFirst) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> cr1_writes;
    };
    const Case cases[] = {
        {"TE and UE in one write", {CR1_UE | CR1_TE}},
        {"UE set with TE already set", {CR1_TE, CR1_UE | CR1_TE}},
        {"TE set with UE already set", {CR1_UE, CR1_UE | CR1_TE}},
        {"TE cleared and set again", {CR1_UE | CR1_TE, CR1_UE, CR1_UE | CR1_TE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TxBench b;
        b.w(BRR, 417);
        for (auto v : c.cr1_writes) b.w(CR1, v);
        b.w(TDR, 0xA5);
        b.run_for(300 * kPsPerUs);
        const auto falls = b.rec.falls_after(0);
        ASSERT_FALSE(falls.empty());
        EXPECT_EQ(falls.front(), 10 * kBit417) << "data waits for a whole frame of idle line";
        EXPECT_TRUE(b.diag.reports().empty());
    }
}

// "During transmission, a low pulse on the TE bit ("0" followed by "1") sends a preamble (idle
// line) after the current word." TE left at 0 lets the frame end and sends nothing more.
TEST(UsartTransmitter, TePulseDuringAFrameSendsAnIdleFrameAfterIt) {
    struct Case {
        const char* name;
        bool set_again;
    };
    for (const Case c : {Case{"TE cleared and set again", true}, Case{"TE left cleared", false}}) {
        SCOPED_TRACE(c.name);
        TxBench b;
        b.ready();
        const Picos t0 = b.s.now();
        b.w(TDR, 0x00);  // low for nine bits
        b.w(TDR, 0xFF);  // waits in TDR: only its start bit is low
        b.run_to(t0 + 3 * kBit417);
        b.w(CR1, CR1_UE);
        b.run_to(t0 + 4 * kBit417);
        if (c.set_again) b.w(CR1, CR1_UE | CR1_TE);
        b.run_to(t0 + 9 * kBit417 - 1);
        EXPECT_FALSE(b.wire.high()) << "the frame is not cut";
        b.run_to(t0 + 40 * kBit417);
        EXPECT_TRUE(b.rec.level_at(t0 + 9 * kBit417));
        const auto falls = b.rec.falls_after(t0);
        if (c.set_again) {
            ASSERT_EQ(falls.size(), 2u);
            EXPECT_EQ(falls[1], t0 + 20 * kBit417) << "one idle frame between the two";
            EXPECT_TRUE(b.diag.reports().empty());
        } else {
            EXPECT_EQ(falls.size(), 1u);
            EXPECT_EQ(b.r(ISR) & (ISR_TXE | ISR_TC), 0u) << "0xFF still waits in TDR";
            EXPECT_TRUE(b.diag.any(Finding::GuestError));
        }
    }
}

TEST(UsartTransmitter, TcIsClearedByTccfOrATdrWriteAndSetWhenTeIsCleared) {
    TxBench b;
    EXPECT_EQ(b.r(ISR), ISR_TXE | ISR_TC) << "reset value";
    b.ready();
    EXPECT_EQ(b.r(ISR), ISR_TXE | ISR_TC | ISR_TEACK);
    b.w(ICR, ICR_TCCF);
    EXPECT_FALSE(b.r(ISR) & ISR_TC);
    b.w(CR1, CR1_UE);
    EXPECT_EQ(b.r(ISR) & (ISR_TC | ISR_TEACK), ISR_TC) << "TE reset with nothing to send sets TC";
    b.w(CR1, CR1_UE | CR1_TE);
    b.run_for(200 * kPsPerUs);
    b.w(TDR, 0x12);
    EXPECT_FALSE(b.r(ISR) & ISR_TC);
}

TEST(UsartTransmitter, FrameFormatsFollowTheControlBits) {
    struct Case {
        const char* name;
        std::uint32_t cr1, cr2, brr, tdr;
        std::vector<int> levels;  // start bit to last stop bit, one entry per bit time
    };
    const Case cases[] = {
        {"8N1", 0, 0, 417, 0x0F, {0, 1, 1, 1, 1, 0, 0, 0, 0, 1}},
        {"9 data bits", CR1_M, 0, 417, 0x1F0, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}},
        {"7 bits even parity", CR1_PCE, 0, 417, 0x03, {0, 1, 1, 0, 0, 0, 0, 0, 0, 1}},
        {"7 bits odd parity", CR1_PCE | CR1_PS, 0, 417, 0x03, {0, 1, 1, 0, 0, 0, 0, 0, 1, 1}},
        {"8 bits even parity", CR1_M | CR1_PCE, 0, 417, 0x01, {0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"two stop bits", 0, CR2_STOP_2, 417, 0x00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"MSB first", 0, CR2_MSBFIRST, 417, 0x01, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"data inverted", 0, CR2_DATAINV, 417, 0x0F, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
        {"oversampling by 8, USARTDIV 834", CR1_OVER8, 0, 0x341, 0x0F, {0, 1, 1, 1, 1, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TxBench b;
        b.w(CR2, c.cr2);
        b.w(BRR, c.brr);
        b.w(CR1, c.cr1 | CR1_TE);
        b.w(CR1, c.cr1 | CR1_TE | CR1_UE | CR1_TCIE);
        b.run_for(200 * kPsPerUs);
        b.w(ICR, ICR_TCCF);
        const Picos start = b.s.now();
        b.w(TDR, c.tdr);
        b.run_for(200 * kPsPerUs);
        for (std::size_t k = 0; k < c.levels.size(); ++k)
            EXPECT_EQ(b.rec.level_at(start + k * kBit417 + kBit417 / 2), c.levels[k] == 1) << "bit " << k;
        EXPECT_EQ(b.last_tc_rise(), start + c.levels.size() * kBit417);
        EXPECT_TRUE(b.diag.reports().empty());
    }
}

TEST(UsartTransmitter, ClearingUeStopsEverythingAndReportsACutFrame) {
    struct Case {
        const char* name;
        Picos clear_after;  // from the TDR write
        bool reported;
    };
    const Case cases[] = {{"in the middle of the data bits", 30 * kPsPerUs, true},
                          {"after TC", 100 * kPsPerUs, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TxBench b;
        b.ready(CR1_RE);
        b.w(TDR, 0x00);
        b.run_for(c.clear_after);
        b.w(CR1, CR1_TE | CR1_RE);
        EXPECT_TRUE(b.wire.high());
        EXPECT_EQ(b.r(ISR), ISR_RESET);
        EXPECT_EQ(b.diag.any(Finding::GuestError), c.reported);
        const auto edges = b.rec.edges.size();
        b.run_for(200 * kPsPerUs);
        EXPECT_EQ(b.rec.edges.size(), edges) << "nothing left running";
    }
}

TEST(UsartTransmitter, BrrWrittenWhileEnabledIsReportedAndStillTakesEffect) {
    TxBench b;
    b.w(BRR, 417);
    EXPECT_FALSE(b.diag.any(Finding::BrrWriteWhileEnabled)) << "UE clear: allowed";
    b.ready();
    b.w(BRR, 834);
    EXPECT_TRUE(b.diag.any(Finding::BrrWriteWhileEnabled));
    const Picos start = b.s.now();
    b.w(TDR, 0x55);
    b.run_for(300 * kPsPerUs);
    ASSERT_GE(b.rec.edges.size(), 2u);
    EXPECT_EQ(b.rec.edges[1].time - b.rec.edges[0].time, 2 * kBit417);
    EXPECT_EQ(b.rec.edges[0].time, start);
}

TEST(UsartTransmitter, MisusedDataAndNarrowWritesAreReported) {
    {
        TxBench b;
        b.ready();
        b.w(TDR, 1);
        b.w(TDR, 2);
        EXPECT_FALSE(b.diag.any(Finding::GuestError));
        b.w(TDR, 3);
        EXPECT_TRUE(b.diag.any(Finding::GuestError)) << "TDR written while TXE=0";
    }
    {
        TxBench b;
        b.w(BRR, 417);
        b.w(CR1, CR1_UE | CR1_TE);
        b.run_for(200 * kPsPerUs);
        b.usart.write(TDR, 2, 0x00A5);
        b.usart.write(TDR, 1, 0xFF);  // the byte reaches every lane; TDR[8] is unused with M = 0
        EXPECT_TRUE(b.diag.reports().empty());
    }
    {
        // Read-only registers: their own value written back changes nothing and is no finding.
        TxBench b;
        b.w(ISR, b.r(ISR));
        b.w(RDR, b.r(RDR));
        EXPECT_TRUE(b.diag.reports().empty());
        b.w(ISR, 0);
        EXPECT_TRUE(b.diag.any(Finding::GuestError));
    }
    {
        TxBench b;
        b.usart.write(CR1, 1, CR1_UE | CR1_TE | CR1_RE);
        EXPECT_EQ(b.r(CR1), 0x0D0D'0D0Du) << "the byte is repeated on every lane of CR1";
        EXPECT_TRUE(b.diag.any(Finding::GuestError));
    }
}

// An enable bit of a mode the model leaves out is reported only where it would take effect: in
// that mode. A stock serial driver sets LBDIE with LINEN clear; break detection runs in LIN mode
// only, so that changes nothing.
TEST(UsartTransmitter, UnmodelledFeaturesAreReportedOnlyWhereTheyTakeEffect) {
    struct Case {
        const char* name;
        std::uint32_t cr1, cr2, cr3;
        bool finding;
    };
    const Case cases[] = {
        {"LBDIE without LINEN", 0, CR2_LBDIE, 0, false},
        {"LBDIE in LIN mode", 0, CR2_LBDIE | CR2_LINEN, 0, true},
        {"RTOIE without RTOEN", CR1_RTOIE, 0, 0, false},
        {"RTOIE with RTOEN", CR1_RTOIE, CR2_RTOEN, 0, true},
        {"EOBIE outside Smartcard mode", CR1_EOBIE, 0, 0, false},
        {"NACK outside Smartcard mode", 0, 0, CR3_NACK, false},
        {"NACK in Smartcard mode", 0, 0, CR3_NACK | CR3_SCEN, true},
        {"CTSIE without CTSE", 0, 0, CR3_CTSIE, false},
        {"CTSIE with CTSE", 0, 0, CR3_CTSIE | CR3_CTSE, true},
        {"WUFIE without UESM", 0, 0, CR3_WUFIE, false},
        {"WUFIE with UESM", CR1_UESM, 0, CR3_WUFIE, true},
        {"character match interrupt", CR1_CMIE, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TxBench b;
        b.w(BRR, 417);
        b.w(CR2, c.cr2);
        b.w(CR3, c.cr3);
        b.w(CR1, CR1_UE | CR1_TE | c.cr1);
        EXPECT_EQ(b.diag.any(Finding::GuestError), c.finding);
    }
}

TEST(UsartTransmitter, BreakRequestSendsTenLowBitsThenTwoStopBits) {
    TxBench b;
    b.ready();
    b.w(TDR, 0xFF);
    const Picos start = b.s.now();
    b.w(RQR, RQR_SBKRQ);
    EXPECT_TRUE(b.r(ISR) & ISR_SBKF);
    b.w(TDR, 0x00);  // waits behind the break
    b.run_for(400 * kPsPerUs);
    // 0xFF frame, then the break after it, then the 0x00 frame after the break's stop bits.
    const auto falls = b.rec.falls_after(start);
    ASSERT_EQ(falls.size(), 3u);
    EXPECT_EQ(falls[1], start + 10 * kBit417);
    EXPECT_FALSE(b.rec.level_at(falls[1] + 10 * kBit417 - 1));
    EXPECT_TRUE(b.rec.level_at(falls[1] + 10 * kBit417));
    EXPECT_EQ(falls[2], falls[1] + 12 * kBit417);
    EXPECT_FALSE(b.r(ISR) & ISR_SBKF);
}

TEST(UsartTransmitter, TxDmaRequestFollowsTxeWhileEnabled) {
    TxBench b;
    b.w(BRR, 417);
    b.w(CR3, CR3_DMAT);
    EXPECT_FALSE(b.dma.active(DmaRequest::Usart2Tx)) << "held low while UE=0";
    b.w(CR1, CR1_UE | CR1_TE);
    EXPECT_TRUE(b.dma.active(DmaRequest::Usart2Tx));
    b.run_for(200 * kPsPerUs);
    b.w(TDR, 1);
    EXPECT_TRUE(b.dma.active(DmaRequest::Usart2Tx)) << "TDR already empty again";
    b.w(TDR, 2);
    EXPECT_FALSE(b.dma.active(DmaRequest::Usart2Tx));
    b.run_for(10 * kBit417);
    EXPECT_TRUE(b.dma.active(DmaRequest::Usart2Tx));
    b.w(CR3, 0);
    EXPECT_FALSE(b.dma.active(DmaRequest::Usart2Tx));
}

}  // namespace
}  // namespace ksim
