// Special registers, sleep and wake-up, and the bus record of core accesses.
#include <gtest/gtest.h>

#include "core_board.hpp"
#include "thumb.hpp"

namespace ksim::test {
namespace {

using namespace thumb;

constexpr std::uint16_t kSev = 0xBF40, kWfe = 0xBF20;
constexpr unsigned kSysmXpsr = 3, kSysmIpsr = 5, kSysmMsp = 8, kSysmPsp = 9, kSysmPrimask = 16, kSysmControl = 20;

TEST(CoreSpecialRegisters, MsrAndMrs) {
    CoreBoard board;
    board.load_code({msr1(0), msr2(kSysmPrimask), mrs1(), mrs2(1, kSysmPrimask), msr1(5), msr2(kSysmPsp),
                     mrs1(), mrs2(2, kSysmPsp), mrs1(), mrs2(3, kSysmMsp), msr1(6), msr2(kSysmXpsr),
                     mrs1(), mrs2(4, kSysmXpsr), mrs1(), mrs2(7, kSysmIpsr), msr1(0), msr2(kSysmControl),
                     mrs1(), mrs2(2, kSysmControl)});
    board.cpu.set_reg(0, 3);               // PRIMASK takes bit 0; CONTROL.SPSEL bit 1
    board.cpu.set_reg(5, 0x2000'1003);     // PSP drops bits 1:0
    board.cpu.set_reg(6, 0xF800'0000);     // APSR takes N Z C V only
    board.steps(10);
    EXPECT_TRUE(board.cpu.primask());
    EXPECT_EQ(board.cpu.reg(1), 1u);
    EXPECT_EQ(board.cpu.psp(), 0x2000'1000u);
    EXPECT_EQ(board.cpu.reg(3), CoreBoard::kStackTop);
    EXPECT_EQ(board.cpu.reg(4), 0xF000'0000u);  // EPSR reads as zero, IPSR is 0 in thread mode
    EXPECT_EQ(board.cpu.reg(7), 0u);
    EXPECT_EQ(board.cpu.reg(2), 2u);
    EXPECT_EQ(board.cpu.control(), 2u);
    EXPECT_EQ(board.cpu.reg(13), 0x2000'1000u);  // thread mode now runs on PSP
    EXPECT_EQ(board.cpu.msp(), CoreBoard::kStackTop);
}

TEST(CoreSleep, WfeConsumesAnEventAndSleepsWithoutOne) {
    CoreBoard board;
    board.load_code({kSev, kWfe, kWfe, b(-2)});
    board.steps(2);
    EXPECT_FALSE(board.cpu.sleeping());
    board.step();
    EXPECT_TRUE(board.cpu.sleeping());
    const auto cycles = board.cpu.cycles();
    board.run_for(kPsPerMs);  // nothing can wake it: time passes, no instruction runs
    EXPECT_TRUE(board.cpu.sleeping());
    EXPECT_EQ(board.cpu.pc(), CoreBoard::kCode + 6);
    EXPECT_EQ(board.cpu.cycles() - cycles, 8000u);
}

// SEVONPEND: "When an event or interrupt enters pending state, the event signal wakes up the
// processor from WFE", disabled interrupts included; the event waits in the event register, so a
// WFE after the pend returns at once.
TEST(CoreSleep, SevOnPendMakesANewPendAWfeEvent) {
    struct Case {
        const char* name;
        bool sevonpend;
        bool pend_before_wfe;
        bool sleeps;
    };
    const Case cases[] = {
        {"SEVONPEND, pended before WFE", true, true, false},
        {"SEVONPEND clear, pended before WFE", false, true, true},
        {"SEVONPEND, nothing pending", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreBoard board;
        board.load_code({kWfe, kWfe, b(-2)});
        ASSERT_TRUE(board.cpu.write_memory(0xE000'ED10, 4, c.sevonpend ? 1u << 4 : 0));  // SCR
        if (c.pend_before_wfe) board.cpu.interrupts().set_irq_line(5, true);  // IRQ 5 is disabled
        board.step();
        EXPECT_EQ(board.cpu.sleeping(), c.sleeps);
        if (c.sleeps) continue;
        board.step();
        EXPECT_TRUE(board.cpu.sleeping()) << "the event was used up";
        EXPECT_EQ(board.cpu.pc(), CoreBoard::kCode + 4);
    }
}

TEST(CoreSleep, SleepOnExitAfterTheLastHandler) {
    CoreBoard board;
    board.set_flash_word(memmap::kFlashBase + 16 * 4, (CoreBoard::kCode + 0x40) | 1);
    board.load_code({b(-2)});  // thread mode spins, never sleeps by itself
    board.set_flash_halfword(CoreBoard::kCode + 0x40, bx(14));
    board.cpu.invalidate_decoded();
    ASSERT_TRUE(board.cpu.write_memory(0xE000'ED10, 4, 1u << 1));  // SCR.SLEEPONEXIT
    ASSERT_TRUE(board.cpu.write_memory(0xE000'E100, 4, 1));
    board.run_for(10 * kPsPerUs);
    EXPECT_FALSE(board.cpu.sleeping());
    board.cpu.interrupts().pend_exception(16);
    board.run_for(10 * kPsPerUs);
    EXPECT_TRUE(board.cpu.sleeping());
    EXPECT_EQ(board.cpu.xpsr() & 0x3F, 0u);
    EXPECT_EQ(board.cpu.pc(), CoreBoard::kCode);
}

TEST(CoreBusRecord, MemoryAccessesAreRecordedWhenAsked) {
    CoreBoard board;
    board.load_code({str_imm(1, 0, 0), ldrb_imm(2, 0, 1), b(-2)});
    board.cpu.set_reg(0, memmap::kSramBase + 0x40);
    board.cpu.set_reg(1, 0x1234'5678);
    board.bus.record(true, true);
    board.steps(2);
    const auto& records = board.bus.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].address, memmap::kSramBase + 0x40);
    EXPECT_TRUE(records[0].write);
    EXPECT_EQ(records[0].width, 4);
    EXPECT_EQ(records[0].value, 0x1234'5678u);
    EXPECT_EQ(records[0].master, Master::Core);
    EXPECT_EQ(records[1].address, memmap::kSramBase + 0x41);
    EXPECT_FALSE(records[1].write);
    EXPECT_EQ(records[1].value, 0x56u);
    EXPECT_EQ(records[1].time, cycles_to_ps(2, 8'000'000));  // at the core's time
    EXPECT_EQ(board.cpu.reg(2), 0x56u);
}

}  // namespace
}  // namespace ksim::test
