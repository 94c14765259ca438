// The core under a debugger: a breakpoint halts before its instruction, once per arrival, and
// a run broken up by halts ends in the same state at the same cycle as one that is not; a
// watchpoint halts before the access it covers (the ARMv6-M DWT compares address and access
// type; GDB steps the instruction itself); BKPT halts and a HardFault is caught at its handler
// while halting debug is on.
#include <gtest/gtest.h>

#include <vector>

#include "core_board.hpp"
#include "thumb.hpp"

namespace ksim::test {
namespace {

using namespace thumb;
using Watch = DebugPoints::Watch;

constexpr std::uint32_t kData = memmap::kSramBase;
constexpr Picos kLong = kPsPerMs;

// r1 = kData, r3 = 1; then a loop: r0 += 1; store r0 at kData; load kData + 4 into r2; back.
const std::vector<std::uint16_t> kCounterLoop = {
    movs_imm(1, 0x20), lsls_imm(1, 1, 24), movs_imm(3, 1),  // +0, +2, +4
    adds_reg(0, 0, 3),                                      // +6: the loop
    str_imm(0, 1, 0),                                       // +8
    ldr_imm(2, 1, 1),                                       // +10
    b(-5),                                                  // +12: back to +6
};
constexpr std::uint32_t kLoop = CoreBoard::kCode + 6;
constexpr std::uint32_t kStore = CoreBoard::kCode + 8;
constexpr std::uint32_t kLoad = CoreBoard::kCode + 10;
constexpr std::uint64_t kSetupInstructions = 3;
// ADDS, STR, LDR, B: 1 + 2 + 2 + 3 (ARMv6-M cycle counts of the Cortex-M0, no wait states).
constexpr std::uint64_t kLoopCycles = 8;

class CoreDebug : public ::testing::Test {
protected:
    void SetUp() override { board.load_code(kCounterLoop); }
    DebugPoints& points() { return board.cpu.debug_points(); }
    Cpu::Stop resume_for(Picos t) {
        board.cpu.resume();
        return board.run_for(t);
    }
    CoreBoard board;
};

TEST_F(CoreDebug, BreakpointHaltsBeforeItsInstructionOncePerArrival) {
    points().add_breakpoint(kLoop);
    ASSERT_EQ(board.run_for(kLong), Cpu::Stop::Halted);
    EXPECT_EQ(board.cpu.halt().cause, DebugHalt::Cause::Breakpoint);
    EXPECT_EQ(board.cpu.pc(), kLoop);
    EXPECT_EQ(board.cpu.instructions(), kSetupInstructions);
    EXPECT_EQ(board.cpu.cycles(), kSetupInstructions);

    for (std::uint32_t round = 1; round <= 3; ++round) {
        ASSERT_EQ(resume_for(kLong), Cpu::Stop::Halted);
        EXPECT_EQ(board.cpu.pc(), kLoop);
        EXPECT_EQ(board.cpu.reg(0), round);
        EXPECT_EQ(board.cpu.cycles(), kSetupInstructions + round * kLoopCycles);
    }

    // Removed, it halts no more: the loop runs to the deadline.
    EXPECT_TRUE(points().remove_breakpoint(kLoop));
    EXPECT_EQ(resume_for(kLong), Cpu::Stop::Deadline);
    EXPECT_GT(board.cpu.reg(0), 100u);
}

TEST_F(CoreDebug, HaltsLeaveTheRunUnchanged) {
    CoreBoard plain;
    plain.load_code(kCounterLoop);
    ASSERT_EQ(plain.run_for(kLong), Cpu::Stop::Deadline);

    points().add_breakpoint(kLoop);
    points().add_breakpoint(kLoad);
    points().add_watchpoint(kData, 4, Watch::Write);
    unsigned halts = 0;
    while (board.cpu.now() < kLong && halts < 10'000) {
        if (board.cpu.run_until(kLong) == Cpu::Stop::Halted) ++halts;
        board.cpu.resume();
        if (halts == 300) points().clear();
    }
    EXPECT_EQ(halts, 300u);
    EXPECT_EQ(board.cpu.cycles(), plain.cpu.cycles());
    EXPECT_EQ(board.cpu.instructions(), plain.cpu.instructions());
    for (unsigned r = 0; r < 16; ++r) EXPECT_EQ(board.cpu.reg(r), plain.cpu.reg(r)) << "r" << r;
}

TEST_F(CoreDebug, BreakpointInSramCodeHalts) {
    // MOVS r0, #5; B . placed in SRAM and jumped to.
    const std::uint32_t code = kData + 0x100;
    ASSERT_TRUE(board.cpu.write_memory(code, 2, movs_imm(0, 5)));
    ASSERT_TRUE(board.cpu.write_memory(code + 2, 2, b(-2)));
    board.cpu.set_reg(15, code);
    points().add_breakpoint(code + 2);
    ASSERT_EQ(board.run_for(kLong), Cpu::Stop::Halted);
    EXPECT_EQ(board.cpu.pc(), code + 2);
    EXPECT_EQ(board.cpu.reg(0), 5u);
}

struct WatchCase {
    const char* name;
    std::uint32_t address;
    std::uint32_t length;
    Watch kind;
    std::uint32_t halt_pc;       // 0: no halt within the first loop
    std::uint32_t hit_address;   // the watched byte reported
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class CoreWatch : public CoreDebug, public ::testing::WithParamInterface<WatchCase> {};

// The loop stores a word at kData and loads the word at kData + 4.
TEST_P(CoreWatch, HaltsBeforeTheAccessItCovers) {
    const WatchCase& c = GetParam();
    points().add_watchpoint(c.address, c.length, c.kind);
    // The set-up and one round of the loop, then a breakpoint to end it.
    points().add_breakpoint(kLoop);
    ASSERT_EQ(board.run_for(kLong), Cpu::Stop::Halted);
    ASSERT_EQ(resume_for(kLong), Cpu::Stop::Halted);
    if (c.halt_pc == 0) {
        EXPECT_EQ(board.cpu.halt().cause, DebugHalt::Cause::Breakpoint);
        return;
    }
    ASSERT_EQ(board.cpu.halt().cause, DebugHalt::Cause::Watchpoint);
    EXPECT_EQ(board.cpu.pc(), c.halt_pc);
    EXPECT_EQ(board.cpu.halt().address, c.hit_address);
    EXPECT_EQ(board.cpu.halt().watch, c.kind);
    EXPECT_EQ(board.sram_word(kData), 0u) << "the store must not have happened";
    // On again, the access takes place, and the loop comes round to the breakpoint (an access
    // watchpoint on the loaded word halts once more on the way).
    const std::uint64_t instructions = board.cpu.instructions();
    board.cpu.resume();
    board.step();
    EXPECT_EQ(board.cpu.instructions(), instructions + 1);
    EXPECT_EQ(board.sram_word(kData), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, CoreWatch,
    testing::Values(WatchCase{"WriteWatchOnTheStoredWord", kData, 4, Watch::Write, kStore, kData},
                    WatchCase{"WriteWatchOnOneByteOfIt", kData + 2, 1, Watch::Write, kStore, kData + 2},
                    WatchCase{"AccessWatchOnTheStoredWord", kData, 4, Watch::Access, kStore, kData},
                    WatchCase{"WideWatchFromBelow", kData - 4, 6, Watch::Write, kStore, kData},
                    WatchCase{"ReadWatchOnTheStoredWord", kData, 4, Watch::Read, 0, 0},
                    WatchCase{"WriteWatchOnTheLoadedWord", kData + 4, 4, Watch::Write, 0, 0},
                    WatchCase{"WriteWatchJustAbove", kData + 8, 4, Watch::Write, 0, 0},
                    WatchCase{"WriteWatchJustBelow", kData - 4, 4, Watch::Write, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreDebug, ReadWatchHaltsBeforeTheLoad) {
    board.cpu.set_reg(2, 0xDEAD);
    points().add_watchpoint(kData + 4, 4, Watch::Read);
    ASSERT_EQ(board.run_for(kLong), Cpu::Stop::Halted);
    EXPECT_EQ(board.cpu.pc(), kLoad);
    EXPECT_EQ(board.cpu.halt().watch, Watch::Read);
    EXPECT_EQ(board.cpu.reg(2), 0xDEADu);
    EXPECT_EQ(board.sram_word(kData), 1u) << "the store before it has happened";
}

TEST(CoreHaltingDebug, BkptHaltsOnlyWhileADebuggerIsAttached) {
    for (const bool attached : {false, true}) {
        CoreBoard board;
        board.cpu.set_halting_debug(attached);
        board.load_code({movs_imm(0, 1), bkpt(0x01), movs_imm(0, 2), b(-2)});
        const Cpu::Stop stop = board.run_for(kLong);
        if (attached) {
            ASSERT_EQ(stop, Cpu::Stop::Halted);
            EXPECT_EQ(board.cpu.halt().cause, DebugHalt::Cause::Bkpt);
            EXPECT_EQ(board.cpu.pc(), CoreBoard::kCode + 2);
            EXPECT_FALSE(board.diag.any(Finding::HardFault));
        } else {
            EXPECT_EQ(stop, Cpu::Stop::Deadline);
            EXPECT_TRUE(board.diag.any(Finding::HardFault));
            EXPECT_EQ(board.cpu.pc(), CoreBoard::kHardFaultHandler);
        }
    }
}

TEST(CoreHaltingDebug, HardFaultHaltsAtItsHandlerWithTheFrameStacked) {
    CoreBoard board;
    board.cpu.set_halting_debug(true);
    board.load_code({movs_imm(0, 7), udf(0), movs_imm(0, 2)});
    ASSERT_EQ(board.run_for(kLong), Cpu::Stop::Halted);
    EXPECT_EQ(board.cpu.halt().cause, DebugHalt::Cause::Fault);
    EXPECT_NE(board.cpu.halt().why.find("undefined instruction"), std::string::npos) << board.cpu.halt().why;
    EXPECT_EQ(board.cpu.pc(), CoreBoard::kHardFaultHandler);
    EXPECT_EQ(board.cpu.xpsr() & 0x3F, 3u);  // IPSR: HardFault
    const std::uint32_t frame = board.cpu.reg(13);
    EXPECT_EQ(board.sram_word(frame), 7u);                          // stacked r0
    EXPECT_EQ(board.sram_word(frame + 24), CoreBoard::kCode + 2);  // stacked return address: the UDF
    // It goes on into the handler when resumed.
    board.cpu.resume();
    EXPECT_EQ(board.run_for(kLong), Cpu::Stop::Deadline);
}

}  // namespace
}  // namespace ksim::test
