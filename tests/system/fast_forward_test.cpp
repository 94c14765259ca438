// Skipping busy-poll loops changes nothing but the speed. Every scenario runs twice, with the
// fast-forward and without, and the console bytes with their times, the semihosting text, the
// waveform, the bus record, the findings, the cycle and instruction counts, the core's registers
// and the SRAM at the end must be the same. Loops that only wait for an event are skipped, and so
// are counting loops (delays counting up or down, through 2^32, signed or unsigned, a counter kept
// on the stack, a poll with a limit, a poll counted); loops that poll a value time changes
// (SysTick's VAL, a timer's CNT, a timer's SR while nothing waits for its update), a read with a
// side effect (COUNTFLAG, RDR, a block whose clock is off), or store anything but a counter they
// read back are interpreted, iteration by iteration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fast_forward_scenarios.hpp"
#include "firmware_run.hpp"
#include "session/virtual_board.hpp"

namespace kelvane_test {
namespace {

using ksim::Picos;
using Options = ksim::VirtualBoardOptions;

constexpr std::uint32_t kLoopCount = 0x2000'0004;  // poll_loops.S: COUNT
constexpr std::uint32_t kLoopLogCount = 0x2000'000C, kLoopLog = 0x2000'0010;
constexpr std::uint32_t kTimerLogCount = 0x2000'0100, kTimerLog = 0x2000'0104;

struct Outcome {
    ksim::Cpu::Stop stop = ksim::Cpu::Stop::Deadline;
    std::vector<std::pair<std::uint8_t, Picos>> console;
    std::string semihosting;
    std::string vcd;
    std::vector<ksim::AccessRecord> records;
    std::vector<ksim::Report> findings;
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    std::vector<std::uint32_t> core;  // r0-r15, xPSR, MSP, PSP, PRIMASK, CONTROL
    std::vector<std::uint8_t> sram;
    ksim::FastForward::Counters skipped;
    unsigned halts = 0;  // at debug points, each resumed at once as a debugger's continue does

    std::uint32_t sram_word(std::uint32_t address) const {
        const std::size_t i = address - ksim::memmap::kSramBase;
        return sram[i] | sram[i + 1] << 8 | sram[i + 2] << 16 | static_cast<std::uint32_t>(sram[i + 3]) << 24;
    }
};

const ksim::ElfImage& image_at(const std::string& path) {
    static std::map<std::string, ksim::ElfImage> loaded;
    auto it = loaded.find(path);
    if (it == loaded.end()) it = loaded.emplace(path, ksim::ElfImage::load(path)).first;
    return it->second;
}

Outcome run(const Scenario& s, bool fast, void (*set_up)(ksim::Board&) = nullptr) {
    ksim::VirtualBoardOptions options = s.options;
    options.board.fast_forward = fast;
    ksim::VirtualBoard vb(options, image_at(s.image));
    ksim::Board& board = vb.board;
    if (s.entry >= 0) board.cpu.set_reg(0, static_cast<std::uint32_t>(s.entry));
    if (set_up) set_up(board);
    Outcome out;
    std::ostringstream vcd;
    vb.trace_to(vcd);
    vb.on_console_byte([&](std::uint8_t b, Picos t) { out.console.emplace_back(b, t); });
    board.cpu.set_semihosting_output([&](int fd, std::string_view text) {
        out.semihosting += std::to_string(fd) + ":" + std::string(text);
    });
    board.bus.record(s.record_bus, s.record_memory);
    out.stop = vb.run_until(seconds(s.seconds));
    while (out.stop == ksim::Cpu::Stop::Halted) {
        ++out.halts;
        board.cpu.resume();
        out.stop = vb.run_until(seconds(s.seconds));
    }
    vb.finish_trace();
    out.vcd = vcd.str();
    out.records = board.bus.records();
    out.findings = board.diag.reports();
    out.cycles = board.cpu.cycles();
    out.instructions = board.cpu.instructions();
    for (unsigned r = 0; r < 16; ++r) out.core.push_back(board.cpu.reg(r));
    out.core.insert(out.core.end(), {board.cpu.xpsr(), board.cpu.msp(), board.cpu.psp(),
                                     std::uint32_t{board.cpu.primask()}, board.cpu.control()});
    out.sram = board.sram;
    out.skipped = board.cpu.fast_forward().counters();
    return out;
}

template <typename T, typename Same>
std::string first_difference(const std::vector<T>& a, const std::vector<T>& b, Same same) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (!same(a[i], b[i])) return "first difference at entry " + std::to_string(i) + " of " + std::to_string(n);
    if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    return "";
}

std::string describe(const ksim::AccessRecord& r) {
    std::ostringstream os;
    os << (r.master == ksim::Master::Core ? "core " : "DMA ") << (r.write ? "writes " : "reads ") << std::hex
       << "0x" << r.value << " at 0x" << r.address << std::dec << " (" << unsigned{r.width} << " bytes) at "
       << r.time << " ps";
    return os.str();
}

void expect_same(const Outcome& plain, const Outcome& fast) {
    EXPECT_EQ(fast.stop, plain.stop);
    EXPECT_EQ(fast.cycles, plain.cycles);
    EXPECT_EQ(fast.instructions, plain.instructions);
    EXPECT_EQ(fast.core, plain.core);
    EXPECT_EQ(fast.console, plain.console);
    EXPECT_EQ(fast.semihosting, plain.semihosting);
    EXPECT_EQ(first_difference(fast.sram, plain.sram, std::equal_to<>{}), "") << "SRAM";
    EXPECT_EQ(fast.vcd.size(), plain.vcd.size());
    EXPECT_TRUE(fast.vcd == plain.vcd) << "the VCD files differ";
    const auto same_record = [](const ksim::AccessRecord& a, const ksim::AccessRecord& b) {
        return a.time == b.time && a.address == b.address && a.width == b.width && a.write == b.write &&
               a.master == b.master && a.value == b.value;
    };
    const std::string records = first_difference(fast.records, plain.records, same_record);
    EXPECT_EQ(records, "") << "bus record";
    if (!records.empty()) {
        for (std::size_t i = 0; i < std::min(fast.records.size(), plain.records.size()); ++i) {
            if (same_record(fast.records[i], plain.records[i])) continue;
            ADD_FAILURE() << "with: " << describe(fast.records[i]) << "\nwithout: " << describe(plain.records[i]);
            break;
        }
    }
    const auto same_report = [](const ksim::Report& a, const ksim::Report& b) {
        return a.time == b.time && a.pc == b.pc && a.kind == b.kind && a.message == b.message;
    };
    EXPECT_EQ(first_difference(fast.findings, plain.findings, same_report), "") << "findings";
}

class FastForwardExact : public ::testing::TestWithParam<Scenario> {};

TEST_P(FastForwardExact, SameRunWithAndWithout) {
    const Scenario& s = GetParam();
    const Outcome plain = run(s, false);
    const Outcome fast = run(s, true);
    expect_same(plain, fast);

    // The scenario did what it is there for.
    if (s.image == kBlinkyImage) {
        // Each LED change is a timestamp in the waveform: the blinky toggles three times a second.
        EXPECT_GT(std::count(plain.vcd.begin(), plain.vcd.end(), '#'), 3) << "the LEDs did not blink";
    } else if (s.entry < 0) {
        EXPECT_FALSE(plain.console.empty() && plain.semihosting.empty()) << "the image printed nothing";
    } else {
        EXPECT_GT(plain.sram_word(kLoopCount), 2u) << "the loop never saw what it waited for";
    }
    EXPECT_EQ(plain.skipped.iterations, 0u);
    if (s.skips == Skips::None) {
        EXPECT_EQ(fast.skipped.iterations, 0u);
    } else {
        EXPECT_GT(fast.skipped.iterations, 0u);
    }
    if (s.skips == Skips::Most) {
        EXPECT_LT(2 * (fast.instructions - fast.skipped.instructions), plain.instructions)
            << "most of the waiting was interpreted";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FastForwardExact, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

Scenario flag_loop() { return {"flag", kLoopImage, {}, 0.02, Skips::Most, 0, true}; }

std::uint32_t loop_symbol(const char* name) {
    const auto address = image_at(kLoopImage).symbol_address(name);
    EXPECT_TRUE(address.has_value()) << name;
    return address.value_or(0);
}

// A debugger must see every iteration of a loop holding a breakpoint, and every access while a
// watchpoint is set; a breakpoint elsewhere leaves the loop to the fast-forward.
// A point inside a loop must still be hit on every pass, so the loop is interpreted; halting and
// resuming at once leaves the run as it would have been without the point.
TEST(FastForwardDebugPoints, NoSkipOverABreakpointOrWhileWatching) {
    const Outcome plain = run(flag_loop(), false);
    struct Row {
        const char* name;
        void (*set)(ksim::Board&);
        bool skipped;
        unsigned min_halts, max_halts;
    };
    const unsigned every_pass = 1000;  // the loop runs for a whole tick; far more passes than this
    const Row rows[] = {
        {"breakpoint on the loop's load",
         [](ksim::Board& b) { b.cpu.debug_points().add_breakpoint(loop_symbol("flag_wait")); }, false, every_pass,
         ~0u},
        {"breakpoint on the loop's branch",
         [](ksim::Board& b) { b.cpu.debug_points().add_breakpoint(loop_symbol("flag_seen") - 2); }, false,
         every_pass, ~0u},
        {"breakpoint after the loop",
         [](ksim::Board& b) { b.cpu.debug_points().add_breakpoint(loop_symbol("flag_seen")); }, true, 1,
         every_pass - 1},  // once a tick, not once a poll
        {"watchpoint elsewhere",
         [](ksim::Board& b) {
             b.cpu.debug_points().add_watchpoint(0x2000'1000, 4, ksim::DebugPoints::Watch::Write);
         },
         false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome fast = run(flag_loop(), true, row.set);
        expect_same(plain, fast);
        EXPECT_EQ(fast.skipped.iterations > 0, row.skipped);
        EXPECT_GE(fast.halts, row.min_halts);
        EXPECT_LE(fast.halts, row.max_halts);
    }
}

// The same inside a counting loop: a breakpoint on its one instruction halts every pass of the
// countdown, which is then interpreted throughout.
TEST(FastForwardDebugPoints, BreakpointInACountingLoopHaltsEveryPass) {
    const Scenario countdown{"countdown", kLoopImage, {}, 0.005, Skips::None, 13, true};
    const auto set = [](ksim::Board& b) { b.cpu.debug_points().add_breakpoint(loop_symbol("countdown_pass")); };
    const Outcome plain = run(countdown, false, set);
    const Outcome fast = run(countdown, true, set);
    expect_same(plain, fast);
    EXPECT_EQ(fast.skipped.iterations, 0u);
    EXPECT_EQ(fast.halts, plain.halts);
    EXPECT_GT(fast.halts, 5000u) << "fewer halts than one whole countdown has passes";
}

// WFI with nothing pending sleeps to the next event: the tick wakes the core on the cycle SysTick
// reaches 0 (the 1 -> 0 edge pends it), and the handler's read of VAL, 16 cycles of exception
// entry and one 2-cycle literal load later, finds the counter reloaded with LOAD = 999 and 17 edges
// past it: 982, every time.
TEST(FastForwardSleep, WakesOnTheCycleOfTheEvent) {
    const Outcome fast = run({"sleep", kLoopImage, {}, 0.01, Skips::None, 7, false}, true);
    const std::uint32_t logged = fast.sram_word(kLoopLogCount);
    ASSERT_GT(logged, 10u);
    for (std::uint32_t i = 0; i < logged; ++i) EXPECT_EQ(fast.sram_word(kLoopLog + 4 * i), 982u) << "tick " << i;
}

// TIM6's UIF rises at the update, when CNT wraps to 0 (ARR = 2499 at 8 MHz, one a 2500 cycles).
// A loop polling it sees it on the pass after, whether the timer has an event there (UIE set,
// where the loop is skipped) or not (where SR is read on time): CNT, read right after, holds the
// cycles of one pass of the loop, and at worst also those of the SysTick handler taken in between
// (entry, body and return, under 64). Seeing the flag only at the next tick, up to 1000 cycles
// later, is what a poll of a flag that follows time would do if it waited for an event.
TEST(FastForwardTimer, FlagSeenRightAfterTheUpdate) {
    for (const int entry : {9, 10}) {
        for (const bool fast : {false, true}) {
            SCOPED_TRACE(testing::Message() << "scenario " << entry << (fast ? " with" : " without"));
            const Outcome out = run({"timer", kLoopImage, {}, 0.02, Skips::Some, entry, false}, fast);
            const std::uint32_t logged = out.sram_word(kTimerLogCount);
            ASSERT_GT(logged, 10u);
            for (std::uint32_t i = 0; i < logged; ++i) EXPECT_LT(out.sram_word(kTimerLog + 4 * i), 64u) << "update " << i;
        }
    }
}

}  // namespace
}  // namespace kelvane_test
