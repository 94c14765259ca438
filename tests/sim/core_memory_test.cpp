// Loads and stores of every width, multiple transfers and their writeback, and the faults an
// access can raise.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "bus/peripheral.hpp"
#include "core_board.hpp"
#include "thumb.hpp"

namespace ksim::test {
namespace {

using namespace thumb;

constexpr std::uint32_t kData = memmap::kSramBase + 0x100;

TEST(CoreLoads, WidthsAndSignExtension) {
    struct Case {
        const char* name;
        std::uint16_t instruction;  // loads into r2 from r0 (+ r1 or an immediate)
        std::uint32_t offset;       // in r1 for the register forms
        std::uint32_t result;
    };
    const Case cases[] = {
        {"LDR reg", ls_reg(4, 2, 0, 1), 4, 0x1122'3344},
        {"LDRH reg low", ls_reg(5, 2, 0, 1), 0, 0x7F01},
        {"LDRH reg high", ls_reg(5, 2, 0, 1), 2, 0x80FF},
        {"LDRSH reg +", ls_reg(7, 2, 0, 1), 0, 0x7F01},
        {"LDRSH reg -", ls_reg(7, 2, 0, 1), 2, 0xFFFF'80FF},
        {"LDRB reg", ls_reg(6, 2, 0, 1), 3, 0x80},
        {"LDRSB reg -", ls_reg(3, 2, 0, 1), 3, 0xFFFF'FF80},
        {"LDRSB reg +", ls_reg(3, 2, 0, 1), 1, 0x7F},
        {"LDR imm", ldr_imm(2, 0, 1), 0, 0x1122'3344},
        {"LDRH imm", ldrh_imm(2, 0, 1), 0, 0x80FF},
        {"LDRB imm", ldrb_imm(2, 0, 2), 0, 0xFF},
    };
    for (const auto& c : cases) {
        CoreBoard board;
        board.load_code({c.instruction});
        const std::uint8_t bytes[] = {0x01, 0x7F, 0xFF, 0x80, 0x44, 0x33, 0x22, 0x11};
        std::copy(std::begin(bytes), std::end(bytes), board.sram.begin() + (kData - memmap::kSramBase));
        board.cpu.set_reg(0, kData);
        board.cpu.set_reg(1, c.offset);
        board.step();
        SCOPED_TRACE(c.name);
        EXPECT_EQ(board.cpu.reg(2), c.result);
    }
}

TEST(CoreStores, WriteOnlyTheirWidth) {
    struct Case {
        const char* name;
        std::uint16_t instruction;  // stores r2 at r0 (+ r1 or an immediate)
        std::uint32_t offset;
        std::uint32_t word0, word1;  // the two words at kData afterwards
    };
    const Case cases[] = {
        {"STR reg", ls_reg(0, 2, 0, 1), 4, 0, 0xAABB'CCDD},
        {"STRH reg", ls_reg(1, 2, 0, 1), 2, 0xCCDD'0000, 0},
        {"STRB reg", ls_reg(2, 2, 0, 1), 5, 0, 0x0000'DD00},
        {"STR imm", str_imm(2, 0, 1), 0, 0, 0xAABB'CCDD},
        {"STRH imm", strh_imm(2, 0, 3), 0, 0, 0xCCDD'0000},
        {"STRB imm", strb_imm(2, 0, 3), 0, 0xDD00'0000, 0},
    };
    for (const auto& c : cases) {
        CoreBoard board;
        board.load_code({c.instruction});
        board.cpu.set_reg(0, kData);
        board.cpu.set_reg(1, c.offset);
        board.cpu.set_reg(2, 0xAABB'CCDD);
        board.step();
        SCOPED_TRACE(c.name);
        EXPECT_EQ(board.sram_word(kData), c.word0);
        EXPECT_EQ(board.sram_word(kData + 4), c.word1);
    }
}

TEST(CoreMultiple, LdmWritesBackUnlessTheBaseIsLoaded) {
    CoreBoard board;
    board.load_code({ldm(0, 0b0110), ldm(3, 0b1001)});
    for (unsigned i = 0; i < 4; ++i) board.sram[0x100 + 4 * i] = static_cast<std::uint8_t>(0xA0 + i);
    board.cpu.set_reg(0, kData);
    board.cpu.set_reg(3, kData + 8);
    board.step();
    EXPECT_EQ(board.cpu.reg(0), kData + 8);  // writeback
    EXPECT_EQ(board.cpu.reg(1), 0xA0u);
    EXPECT_EQ(board.cpu.reg(2), 0xA1u);
    board.step();                              // LDM r3, {r0, r3}
    EXPECT_EQ(board.cpu.reg(0), 0xA2u);
    EXPECT_EQ(board.cpu.reg(3), 0xA3u);        // loaded, not written back
}

TEST(CoreMultiple, StmStoresAscendingAndWritesBack) {
    CoreBoard board;
    board.load_code({stm(0, 0b0111)});  // STM r0!, {r0, r1, r2}: r0 lowest stores its old value
    board.cpu.set_reg(0, kData);
    board.cpu.set_reg(1, 0x11);
    board.cpu.set_reg(2, 0x22);
    board.step();
    EXPECT_EQ(board.sram_word(kData), kData);
    EXPECT_EQ(board.sram_word(kData + 4), 0x11u);
    EXPECT_EQ(board.sram_word(kData + 8), 0x22u);
    EXPECT_EQ(board.cpu.reg(0), kData + 12);
}

TEST(CoreMultiple, PushPopLayoutAndReturn) {
    CoreBoard board;
    // PUSH {r0, r1, lr}; POP {r2, r3, pc}
    board.load_code({push(0b11, true), pop(0b1100, true)});
    board.cpu.set_reg(0, 0x10);
    board.cpu.set_reg(1, 0x20);
    board.cpu.set_reg(14, CoreBoard::kCode + 0x41);
    board.step();
    const std::uint32_t sp = CoreBoard::kStackTop - 12;
    EXPECT_EQ(board.cpu.reg(13), sp);
    EXPECT_EQ(board.sram_word(sp), 0x10u);
    EXPECT_EQ(board.sram_word(sp + 4), 0x20u);
    EXPECT_EQ(board.sram_word(sp + 8), CoreBoard::kCode + 0x41);
    board.step();
    EXPECT_EQ(board.cpu.reg(2), 0x10u);
    EXPECT_EQ(board.cpu.reg(3), 0x20u);
    EXPECT_EQ(board.cpu.pc(), CoreBoard::kCode + 0x40);
    EXPECT_EQ(board.cpu.reg(13), CoreBoard::kStackTop);
}

TEST(CoreFaults, BadAccessesRaiseHardFaultAtTheInstruction) {
    struct Case {
        const char* name;
        std::uint16_t instruction;
        std::uint32_t address;  // in r0
        bool bus_error;         // reported by the bus too
    };
    const Case cases[] = {
        {"unaligned LDR", ldr_imm(1, 0, 0), kData + 2, false},
        {"unaligned LDRH", ldrh_imm(1, 0, 0), kData + 1, false},
        {"unaligned STR", str_imm(1, 0, 0), kData + 1, false},
        {"unaligned LDM", ldm(0, 0b10), kData + 2, false},
        {"LDR from nothing", ldr_imm(1, 0, 0), 0x3000'0000, true},
        {"STRB to nothing", strb_imm(1, 0, 0), 0x6000'0000, true},
        {"STR to flash", str_imm(1, 0, 0), memmap::kFlashBase + 0x400, true},
        {"LDR past SRAM", ldr_imm(1, 0, 0), memmap::kSramBase + memmap::kSramSize, true},
    };
    for (const auto& c : cases) {
        CoreBoard board;
        board.load_code({thumb::kNop, c.instruction});
        board.cpu.set_reg(0, c.address);
        board.steps(2);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(board.cpu.pc(), CoreBoard::kHardFaultHandler);
        EXPECT_EQ(board.cpu.xpsr() & 0x3F, 3u);
        // Stacked PC: the faulting instruction, so a handler sees where it happened.
        EXPECT_EQ(board.sram_word(board.cpu.reg(13) + 24), CoreBoard::kCode + 2);
        EXPECT_TRUE(board.diag.any(Finding::HardFault));
        EXPECT_EQ(board.diag.any(Finding::BusError), c.bus_error);
    }
}

TEST(CoreFaults, UndefinedInstructionsRaiseHardFault) {
    const std::vector<std::vector<std::uint16_t>> programs = {
        {udf(0x12)},      // UDF
        {0xB110},         // CBZ: not in ARMv6-M
        {0xBF08},         // IT: not in ARMv6-M
        {0xE800, 0x0000}, // 32-bit encoding space outside BL/MSR/MRS/barriers
        {0xF7F0, 0xA000}, // UDF.W
        {0x4701},         // BX with its low bits not zero
    };
    for (std::size_t i = 0; i < programs.size(); ++i) {
        CoreBoard board;
        board.load_code(programs[i]);
        board.step();
        SCOPED_TRACE(fmt::format("program {}", i));
        EXPECT_EQ(board.cpu.pc(), CoreBoard::kHardFaultHandler);
        EXPECT_TRUE(board.diag.any(Finding::HardFault));
    }
}

// A block with a status word that is safe to poll (no side effect on reading, changed only by an
// event or a write), a data word whose read clears it, and a control word whose write sets it.
class StatusBlock : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x4000'0000;
    StatusBlock() : Peripheral("status block", 0x400) {}
    void reset() override { status = 0; }
    std::uint32_t read(std::uint32_t offset, unsigned) override {
        if (offset != 4) return offset == 0 ? status : 0;
        status = 0;
        return 0x5A;
    }
    void write(std::uint32_t offset, unsigned, std::uint32_t value) override {
        if (offset == 8) status = value;
    }
    bool poll_safe(std::uint32_t offset, unsigned width) const override { return offset == 0 && width == 4; }
    std::uint32_t status = 0;
};

// A counted loop polling the status word (never skipped) sees every change at the read that
// follows it: one an event makes, one its own store makes, one a read of another register makes;
// and a recording bus still sees every read.
TEST(CorePolls, EveryReadSeesTheLatestValue) {
    // r0 = the block, r3 counts the iterations, r5 = 1; the loop starts after these 4 cycles.
    const std::vector<std::uint16_t> prologue = {movs_imm(0, 1), lsls_imm(0, 0, 30), movs_imm(3, 0), movs_imm(5, 1)};
    const std::uint16_t cmp_r2_0 = 0x2A00, adds_r3_1 = 0x3301;
    struct Case {
        const char* name;
        std::vector<std::uint16_t> loop;  // leaves to a `B .` after it
        std::uint32_t status;             // at the start
        std::uint64_t event_cycle;        // sets the status then; 0: none
        std::uint32_t iterations;         // r3 at the end
        std::size_t status_reads;
    };
    const Case cases[] = {
        // LDR 2 + CMP 1 + BNE not taken 1 + ADDS 1 + B 3: a read every 8 cycles, at cycles 4 + 8k.
        // Set at cycle 105, between the reads of k = 12 (100..102) and k = 13 (108..110).
        {"an event sets it", {ldr_imm(2, 0, 0), cmp_r2_0, b_cond(1, 1), adds_r3_1, b(-6), b(-2)}, 0, 105, 13, 14},
        {"a store sets it",
         {ldr_imm(2, 0, 0), cmp_r2_0, b_cond(1, 3), ldr_imm(2, 0, 0), str_imm(5, 0, 2), adds_r3_1, b(-8), b(-2)}, 0, 0, 1, 3},
        {"reading the data clears it",
         {ldr_imm(2, 0, 0), cmp_r2_0, b_cond(0, 3), ldr_imm(2, 0, 0), ldr_imm(4, 0, 1), adds_r3_1, b(-8), b(-2)}, 1, 0, 1, 3},
    };
    for (const auto& c : cases) {
        for (const bool recording : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, recording {}", c.name, recording));
            CoreBoard board;
            StatusBlock block;
            board.bus.add_peripheral(StatusBlock::kBase, block);
            board.bus.record(recording);
            std::vector<std::uint16_t> code = prologue;
            code.insert(code.end(), c.loop.begin(), c.loop.end());
            board.load_code(code);
            block.status = c.status;
            const Picos cycle = kPsPerSecond / board.clocks.hclk_hz();
            if (c.event_cycle != 0) board.scheduler.at(c.event_cycle * cycle, [&block] { block.status = 1; });
            board.run_for(1000 * cycle);
            EXPECT_EQ(board.cpu.pc(), CoreBoard::kCode + 2 * (code.size() - 1));
            EXPECT_EQ(board.cpu.reg(3), c.iterations);
            if (!recording) continue;
            const auto& records = board.bus.records();
            EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                    [](const AccessRecord& r) { return r.address == StatusBlock::kBase && !r.write; }),
                      static_cast<std::ptrdiff_t>(c.status_reads));
        }
    }
}

}  // namespace
}  // namespace ksim::test
