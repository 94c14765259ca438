// Where code runs from: flash, its alias at 0, SRAM (which may change under the core), and
// places with no memory.
#include <gtest/gtest.h>

#include "core_board.hpp"
#include "thumb.hpp"

namespace ksim::test {
namespace {

using namespace thumb;

TEST(CoreFetch, RunsThroughTheAliasAtZero) {
    CoreBoard board;
    board.load_code({movs_imm(0, 5), b(-2)});
    board.set_flash_word(memmap::kFlashBase + 4, (CoreBoard::kCode - memmap::kFlashBase) | 1);  // reset at the alias
    board.cpu.reset();
    EXPECT_EQ(board.cpu.pc(), CoreBoard::kCode - memmap::kFlashBase);
    board.steps(3);
    EXPECT_EQ(board.cpu.reg(0), 5u);
    EXPECT_EQ(board.cpu.pc(), CoreBoard::kCode - memmap::kFlashBase + 2);
    EXPECT_FALSE(board.diag.any(Finding::HardFault));
}

TEST(CoreFetch, SramCodeSeesItsOwnStores) {
    CoreBoard board;
    // SRAM code: MOVS r0, #1; STRH r2, [r3] (overwrites the next halfword); <patched>; B .
    const std::uint32_t code = memmap::kSramBase + 0x80;
    const std::uint16_t program[] = {movs_imm(0, 1), strh_imm(2, 3, 0), movs_imm(0, 2), b(-2)};
    for (unsigned i = 0; i < 4; ++i) {
        board.sram[0x80 + 2 * i] = static_cast<std::uint8_t>(program[i]);
        board.sram[0x80 + 2 * i + 1] = static_cast<std::uint8_t>(program[i] >> 8);
    }
    board.load_code({bx(1)});
    board.cpu.set_reg(1, code | 1);
    board.cpu.set_reg(2, movs_imm(0, 7));
    board.cpu.set_reg(3, code + 4);
    board.steps(4);
    EXPECT_EQ(board.cpu.reg(0), 7u);
    EXPECT_EQ(board.cpu.pc(), code + 6);
}

TEST(CoreFetch, FetchFromNothingOrArmStateFaults) {
    struct Case {
        const char* name;
        std::uint32_t target;  // BX target in r1
        std::uint32_t stacked_pc;
    };
    const Case cases[] = {
        {"no memory", 0x3000'0001, 0x3000'0000},
        {"peripheral space", 0x4000'0001, 0x4000'0000},
        {"Thumb bit clear", CoreBoard::kCode | 0, CoreBoard::kCode},
    };
    for (const auto& c : cases) {
        CoreBoard board;
        board.load_code({bx(1)});
        board.cpu.set_reg(1, c.target);
        board.steps(2);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(board.cpu.pc(), CoreBoard::kHardFaultHandler);
        EXPECT_EQ(board.sram_word(board.cpu.reg(13) + 24), c.stacked_pc);
        EXPECT_TRUE(board.diag.any(Finding::HardFault));
    }
}

// A register write that starts something timed, like a peripheral starting a frame.
class Timer : public Peripheral {
public:
    Timer(Scheduler& s, InterruptLines& lines) : Peripheral("TIMER", 4), scheduler_(s), lines_(lines) {}
    void reset() override {}
    std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
    void write(std::uint32_t, unsigned, std::uint32_t delay_us) override {
        written_at = scheduler_.now();
        scheduler_.after(delay_us * kPsPerUs, [this] {
            fired_at = scheduler_.now();
            lines_.set_irq_line(0, true);
        });
    }
    Picos written_at = 0, fired_at = 0;

private:
    Scheduler& scheduler_;
    InterruptLines& lines_;
};

TEST(CoreTime, EventPostedByAnAccessCutsTheRunShort) {
    CoreBoard board;
    Timer timer(board.scheduler, board.cpu.interrupts());
    board.bus.add_peripheral(0x4000'0000, timer);
    board.set_flash_word(memmap::kFlashBase + 16 * 4, (CoreBoard::kCode + 0x40) | 1);  // IRQ0
    board.load_code({str_imm(1, 0, 0), b(-2)});
    board.set_flash_halfword(CoreBoard::kCode + 0x40, movs_imm(0, 0x18));  // handler: SYS_EXIT
    board.set_flash_halfword(CoreBoard::kCode + 0x42, bkpt(0xAB));
    board.cpu.set_reg(0, 0x4000'0000);
    board.cpu.set_reg(1, 5);
    ASSERT_TRUE(board.cpu.write_memory(0xE000'E100, 4, 1));
    // One long run: the event must still happen at its time, not at the end of the run.
    ASSERT_EQ(board.run_for(kPsPerMs), Cpu::Stop::Exited);
    EXPECT_EQ(timer.written_at, 0u);  // the store ran at the core's time
    EXPECT_EQ(timer.fired_at, 5 * kPsPerUs);
    // Entry (16) and the handler's two instructions, after at most the branch in progress.
    const Picos cycle = cycles_to_ps(1, 8'000'000);
    EXPECT_GE(board.cpu.now(), timer.fired_at + 18 * cycle);
    EXPECT_LE(board.cpu.now(), timer.fired_at + 20 * cycle);
}

}  // namespace
}  // namespace ksim::test
