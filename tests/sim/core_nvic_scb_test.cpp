// The NVIC and SCB register views, driven through the core's private bus as firmware drives them.
#include <gtest/gtest.h>

#include "core_board.hpp"
#include "thumb.hpp"

namespace ksim::test {
namespace {

constexpr std::uint32_t kIser = 0xE000'E100, kIcer = 0xE000'E180, kIspr = 0xE000'E200, kIcpr = 0xE000'E280;
constexpr std::uint32_t kIpr7 = 0xE000'E41C;
constexpr std::uint32_t kCpuid = 0xE000'ED00, kIcsr = 0xE000'ED04, kAircr = 0xE000'ED0C, kScr = 0xE000'ED10;
constexpr std::uint32_t kCcr = 0xE000'ED14, kShpr2 = 0xE000'ED1C, kShpr3 = 0xE000'ED20;

class CoreRegisters : public ::testing::Test {
protected:
    CoreRegisters() { board.load_code({thumb::kNop}); }
    std::uint32_t rd(std::uint32_t a, unsigned width = 4) {
        std::uint32_t v = 0;
        EXPECT_TRUE(board.cpu.read_memory(a, width, v));
        return v;
    }
    void wr(std::uint32_t a, std::uint32_t v, unsigned width = 4) { EXPECT_TRUE(board.cpu.write_memory(a, width, v)); }
    CoreBoard board;
};

TEST_F(CoreRegisters, IdentityAndFixedValues) {
    EXPECT_EQ(rd(kCpuid), 0x410C'C200u);
    EXPECT_EQ(rd(kCcr), 0x208u);
    EXPECT_EQ(rd(kAircr) >> 16, 0xFA05u);
    wr(kCcr, 0);
    EXPECT_EQ(rd(kCcr), 0x208u);
    EXPECT_TRUE(board.diag.any(Finding::GuestError));
}

// Start-up code writes SCB->CCR back with its fixed STKALIGN bit on a Cortex-M0: a write that
// leaves a read-only register as it is, is no finding.
TEST(CoreReadOnlyRegisters, WritingTheirOwnValueBackIsNoFinding) {
    struct Case {
        std::uint32_t address, value;
        bool finding;
    };
    const Case cases[] = {
        {kCcr, 0x208, false}, {kCcr, 0x200, true}, {kCpuid, 0x410C'C200, false}, {kCpuid, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " <- " << c.value);
        CoreBoard board;
        board.load_code({thumb::kNop});
        ASSERT_TRUE(board.cpu.write_memory(c.address, 4, c.value));
        EXPECT_EQ(board.diag.any(Finding::GuestError), c.finding);
    }
}

// The Cortex-M0 leaves out VTOR and defines no ACTLR bits: both read as zero and ignore writes
// (ARMv6-M), with no finding, as RTOS ports probe them. The ARMv7-M registers beside them do not
// exist on ARMv6-M: reading one is a finding that names it; ICTR has no block at all.
TEST(CoreProbedRegisters, WhatTheCortexM0HasAndHasNot) {
    struct Case {
        std::uint32_t address;
        const char* named;  // nullptr: RAZ/WI, no finding
    };
    const Case cases[] = {{0xE000'ED08, nullptr}, {0xE000'E008, nullptr}, {0xE000'ED18, "SHPR1"},
                          {0xE000'ED24, "SHCSR"}, {0xE000'ED28, "CFSR"},   {0xE000'ED2C, "HFSR"},
                          {0xE000'ED38, "BFAR"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        CoreBoard board;
        board.load_code({thumb::kNop});
        ASSERT_TRUE(board.cpu.write_memory(c.address, 4, 0x2000'0000));
        std::uint32_t v = 1;
        ASSERT_TRUE(board.cpu.read_memory(c.address, 4, v));
        EXPECT_EQ(v, 0u);
        if (c.named == nullptr) {
            EXPECT_EQ(board.diag.count(), 0u);
        } else {
            ASSERT_EQ(board.diag.count(), 2u);
            EXPECT_NE(board.diag.reports()[1].message.find(c.named), std::string::npos)
                << board.diag.reports()[1].message;
        }
    }
    CoreBoard board;
    board.load_code({thumb::kNop});
    std::uint32_t v = 0;
    EXPECT_FALSE(board.cpu.read_memory(0xE000'E004, 4, v));  // ICTR: ARMv7-M only
}

TEST_F(CoreRegisters, EnableAndPendingSetClearPairs) {
    wr(kIser, 0x8000'0005);
    wr(kIser, 0x10);
    EXPECT_EQ(rd(kIser), 0x8000'0015u);
    wr(kIcer, 0x8000'0001);
    EXPECT_EQ(rd(kIcer), 0x14u);
    // Pend with PRIMASK set so nothing is taken.
    board.cpu.set_reg(0, 0);
    board.load_code({thumb::kCpsid, thumb::kNop});
    board.step();
    wr(kIspr, 0x30);
    EXPECT_EQ(rd(kIspr), 0x30u);
    wr(kIcpr, 0x10);
    EXPECT_EQ(rd(kIcpr), 0x20u);
    // A line held high pends again right after ICPR.
    board.cpu.interrupts().set_irq_line(3, true);
    wr(kIcpr, 0x08);
    EXPECT_EQ(rd(kIspr), 0x28u);
}

TEST_F(CoreRegisters, PriorityBytesKeepTwoBits) {
    wr(kIpr7, 0xFFC0'7F41);
    EXPECT_EQ(rd(kIpr7), 0xC0C0'4040u);
    wr(kShpr2, 0xFFFF'FFFF);
    EXPECT_EQ(rd(kShpr2), 0xC000'0000u);
    wr(kShpr3, 0xFFFF'FFFF);
    EXPECT_EQ(rd(kShpr3), 0xC0C0'0000u);
    EXPECT_EQ(board.cpu.exceptions().priority(16 + 31), 0xC0);
    EXPECT_EQ(board.cpu.exceptions().priority(15), 0xC0);
}

TEST_F(CoreRegisters, NarrowAccessIsReportedAndDropped) {
    wr(kIpr7, 0x4000'0000);
    EXPECT_EQ(rd(kIpr7 + 3, 1), 0x40u);
    wr(kIpr7, 0x80, 1);
    EXPECT_EQ(rd(kIpr7), 0x4000'0000u);
    wr(kShpr3 + 3, 0x80, 1);
    EXPECT_EQ(rd(kShpr3), 0u);
    unsigned guest_errors = 0;
    for (const auto& r : board.diag.reports()) guest_errors += r.kind == Finding::GuestError;
    EXPECT_EQ(guest_errors, 3u);
}

TEST_F(CoreRegisters, NarrowScbReadGetsItsLaneAndIsReported) {
    wr(kShpr3, 0x8000'0000);
    EXPECT_EQ(rd(kShpr3 + 3, 1), 0x80u);
    ASSERT_EQ(board.diag.reports().size(), 1u);
    EXPECT_EQ(board.diag.reports()[0].message, "SCB: 1-byte read at offset 0x23: word access only");
}

TEST_F(CoreRegisters, IcsrShowsPendingAndActive) {
    board.load_code({thumb::kCpsid, thumb::kNop});
    board.step();
    wr(kShpr3, 0x8000'0000);  // SysTick below PendSV
    wr(kIcsr, (1u << 28) | (1u << 26));
    std::uint32_t icsr = rd(kIcsr);
    EXPECT_EQ(icsr & (1u << 28), 1u << 28);
    EXPECT_EQ(icsr & (1u << 26), 1u << 26);
    EXPECT_EQ((icsr >> 12) & 0x1FF, 14u);  // VECTPENDING: PendSV
    EXPECT_EQ(icsr & 0x1FF, 0u);           // VECTACTIVE: thread
    wr(kIcsr, 1u << 27);                   // PENDSVCLR
    icsr = rd(kIcsr);
    EXPECT_EQ(icsr & (1u << 28), 0u);
    EXPECT_EQ((icsr >> 12) & 0x1FF, 15u);
    board.cpu.interrupts().set_irq_line(0, true);
    EXPECT_EQ(rd(kIcsr) & (1u << 22), 1u << 22);  // ISRPENDING
}

TEST_F(CoreRegisters, ResetRequestNeedsTheKey) {
    int requests = 0;
    board.cpu.set_on_system_reset([&] { ++requests; });
    wr(kAircr, 0x0000'0004);
    board.step();
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(board.diag.any(Finding::GuestError));
    wr(kAircr, 0x05FA'0004);
    board.step();
    EXPECT_EQ(requests, 1);
}

TEST_F(CoreRegisters, ScrKeepsItsBits) {
    wr(kScr, 0xFFFF'FFFF);
    EXPECT_EQ(rd(kScr), 0x16u);
}

}  // namespace
}  // namespace ksim::test
