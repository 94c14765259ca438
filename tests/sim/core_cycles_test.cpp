// Cortex-M0 cycle counts per instruction, with and without a flash wait state.
#include <gtest/gtest.h>

#include <cstring>

#include "board/board.hpp"
#include "core_board.hpp"
#include "thumb.hpp"

namespace ksim::test {
namespace {

using namespace thumb;

TEST(CoreCycles, PerInstruction) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> code;
        bool zero_flag;
        unsigned cycles, cycles_one_wait_state;
    };
    const std::uint16_t bl1 = 0xF000, bl2 = 0xF802;  // BL to +4
    const Case cases[] = {
        {"MOVS", {movs_imm(0, 1)}, false, 1, 1},
        {"MULS", {dp(MUL, 0, 1)}, false, 1, 1},
        {"LDR from SRAM", {ldr_imm(2, 0, 0)}, false, 2, 2},
        {"STR to SRAM", {str_imm(2, 0, 0)}, false, 2, 2},
        {"LDR literal from flash", {ldr_lit(2, 0)}, false, 2, 3},
        {"B", {b(4)}, false, 3, 4},
        {"BEQ taken", {b_cond(0, 4)}, true, 3, 4},
        {"BEQ not taken", {b_cond(0, 4)}, false, 1, 1},
        {"BL", {bl1, bl2}, false, 4, 5},
        {"BX", {bx(3)}, false, 3, 4},
        {"BLX", {hw(0x4780 | 3 << 3)}, false, 3, 4},
        {"PUSH 3", {push(0b111)}, false, 4, 4},
        {"POP 2", {pop(0b110)}, false, 3, 3},
        {"POP 2 with PC", {pop(0b110, true)}, false, 7, 8},
        {"LDM 3", {ldm(0, 0b1110)}, false, 4, 4},
        {"STM 3", {stm(0, 0b1110)}, false, 4, 4},
        {"MRS", {mrs1(), mrs2(2, 8)}, false, 4, 4},
        {"MSR", {msr1(1), msr2(9)}, false, 4, 4},
        {"DSB", {kDsb1, kDsb2}, false, 4, 4},
        {"CPSID", {kCpsid}, false, 1, 1},
    };
    for (const auto& c : cases)
        for (unsigned ws : {0u, 1u}) {
            CoreBoard board;
            board.cpu.set_flash_wait_states([ws] { return ws; });
            board.load_code(c.code);
            board.cpu.set_reg(0, memmap::kSramBase + 0x100);
            board.cpu.set_reg(3, CoreBoard::kCode + 0x21);
            // POP with PC finds a Thumb return address on the stack.
            board.cpu.set_reg(13, CoreBoard::kStackTop - 16);
            board.sram.at(memmap::kSramSize - 8) = 0x41;
            board.sram.at(memmap::kSramSize - 7) = 0x02;
            board.sram.at(memmap::kSramSize - 6) = 0x00;
            board.sram.at(memmap::kSramSize - 5) = 0x08;
            board.cpu.set_apsr(c.zero_flag ? 1u << 30 : 0);
            const auto before = board.cpu.cycles();
            board.step();
            SCOPED_TRACE(c.name);
            EXPECT_FALSE(board.diag.any(Finding::HardFault));
            EXPECT_EQ(board.cpu.cycles() - before, ws ? c.cycles_one_wait_state : c.cycles) << "wait states " << ws;
        }
}

// A data read from flash pays the wait state however the core reaches it: at 0x0800_0000, through
// the alias at 0, and while the bus records memory accesses (which takes every access the slow way).
TEST(CoreCycles, FlashDataReadWaitsWhereverTheCoreSeesFlash) {
    struct Case {
        const char* name;
        std::uint32_t address;
        bool record;
    };
    const Case cases[] = {{"flash", memmap::kFlashBase + 0x40, false},
                          {"alias at 0", 0x40, false},
                          {"flash, recorded", memmap::kFlashBase + 0x40, true},
                          {"alias at 0, recorded", 0x40, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreBoard board;
        board.cpu.set_flash_wait_states([] { return 1u; });
        board.load_code({ldr_imm(2, 0, 0)});
        board.set_flash_word(memmap::kFlashBase + 0x40, 0xCAFE'F00D);
        board.bus.record(c.record, c.record);
        board.cpu.set_reg(0, c.address);
        const auto before = board.cpu.cycles();
        board.step();
        EXPECT_EQ(board.cpu.reg(2), 0xCAFE'F00Du);
        EXPECT_EQ(board.cpu.cycles() - before, 3u);
    }
}

// FLASH_ACR: with LATENCY = 1 the prefetch buffer (PRFTBE) hides the wait state on sequential
// fetches; without it every 32-bit word the core fetches from flash waits. Eight MOVS in four
// words from a word boundary, after a branch that fetched the first.
TEST(CoreCycles, PrefetchBufferOffMakesEveryFetchedWordWait) {
    struct Case {
        const char* name;
        std::uint32_t acr;
        unsigned cycles;
    };
    const Case cases[] = {
        {"no wait state", 0, 3 + 8},
        {"one wait state, prefetch on", FlashInterface::ACR_LATENCY | FlashInterface::ACR_PRFTBE, 4 + 8},
        {"one wait state, prefetch off", FlashInterface::ACR_LATENCY, 4 + 8 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        const std::uint32_t code = memmap::kFlashBase + 0x100;
        std::vector<std::uint16_t> program{b(0), kNop};  // B to the next word
        for (int i = 0; i < 8; ++i) program.push_back(movs_imm(0, 1));
        program.push_back(b(-2));
        for (std::size_t i = 0; i < program.size(); ++i) {
            board.flash[0x100 + 2 * i] = static_cast<std::uint8_t>(program[i]);
            board.flash[0x100 + 2 * i + 1] = static_cast<std::uint8_t>(program[i] >> 8);
        }
        const std::uint32_t vectors[] = {memmap::kSramBase + memmap::kSramSize, code | 1};
        std::memcpy(board.flash.data(), vectors, sizeof vectors);
        board.reset();
        ASSERT_TRUE(board.cpu.write_memory(FlashInterface::kBase + FlashInterface::ACR, 4, c.acr));
        const auto before = board.cpu.cycles();
        for (int i = 0; i < 9; ++i) board.cpu.run_until(board.cpu.now() + 1);
        EXPECT_EQ(board.cpu.pc(), code + 4 + 16);
        EXPECT_EQ(board.cpu.cycles() - before, c.cycles);
    }
}

TEST(CoreCycles, TimeFollowsHclkAcrossAChange) {
    CoreBoard board;
    board.load_code({b(-2)});  // B .
    board.run_for(kPsPerUs);   // 8 MHz: 8 cycles
    EXPECT_EQ(board.cpu.cycles(), 9u);  // the branch that crosses 1 us completes
    const Picos t = board.cpu.now();
    board.clocks.set(48'000'000, 48'000'000, 48'000'000);
    EXPECT_EQ(board.cpu.now(), t);  // the epoch moves, time does not jump
    const auto c0 = board.cpu.cycles();
    board.cpu.run_until(t + kPsPerUs);
    EXPECT_EQ(board.cpu.cycles() - c0, 48u);
    EXPECT_EQ(board.cpu.now(), t + kPsPerUs);
}

TEST(CoreCycles, EventsRunAtTheirTimeBetweenInstructions) {
    CoreBoard board;
    board.load_code({b(-2)});
    std::vector<std::pair<Picos, Picos>> seen;  // event time, core time when it ran
    const Picos at[] = {1000 * 1000, 2'500'000, 2'500'000};
    for (Picos t : at) board.scheduler.at(t, [&, t] { seen.emplace_back(t, board.cpu.now()); });
    board.run_for(10 * kPsPerUs);
    ASSERT_EQ(seen.size(), 3u);
    for (auto [due, ran] : seen) {
        EXPECT_GE(ran, due);
        EXPECT_LT(ran, due + cycles_to_ps(3, 8'000'000));  // within the instruction that crossed it
    }
    EXPECT_EQ(board.scheduler.now(), 10 * kPsPerUs);
}

}  // namespace
}  // namespace ksim::test
