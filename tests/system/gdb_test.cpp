// The real firmware (and small test images) debugged on the virtual board by the real client,
// gdb-multiarch in batch mode, through kelvane-sim --gdb.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "external_tool.hpp"
#include "firmware_run.hpp"
#include "gdb_harness.hpp"

namespace kelvane_test {
namespace {

const std::string kFirmware = KELVANE_FIRMWARE_ELF;
const std::string kImages = KELVANE_TEST_IMAGE_DIR;
const std::string kMainSource = std::string(KELVANE_SOURCE_DIR) + "/App/main.cpp";
const std::string kImageSources = std::string(KELVANE_SOURCE_DIR) + "/tests/images";

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string main_line(const std::string& text) { return "main.cpp:" + std::to_string(source_line(kMainSource, text)); }

// Each expected text must appear in `output` after the one before it.
void expect_in_order(const std::string& output, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const std::string& text : expected) {
        const auto found = output.find(text, at);
        ASSERT_NE(found, std::string::npos) << "'" << text << "' missing (in order) from:\n" << output;
        at = found + text.size();
    }
}

// "board time 1.234567890123 s" answers of `monitor time`, in seconds.
std::vector<double> board_times(const std::string& output) {
    std::vector<double> times;
    const std::regex pattern(R"(board time (\d+\.\d+) s)");
    for (std::sregex_iterator it(output.begin(), output.end(), pattern), end; it != end; ++it)
        times.push_back(std::stod((*it)[1]));
    return times;
}

struct SessionCase {
    const char* name;
    std::vector<std::string> sim_args;  // the image is the last
    std::string gdb_elf;
    std::vector<std::string> commands;
    std::vector<std::string> expected;  // in GDB's output, in this order
    std::string console;                // the start of what the board printed ("" to skip)
    int sim_status = 0;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class GdbSession : public testing::TestWithParam<SessionCase> {};

TEST_P(GdbSession, ClientSeesWhatTheBoardDoes) {
    KELVANE_REQUIRE_PROGRAM("gdb-multiarch", "gdb-multiarch");
    const SessionCase& c = GetParam();
    SimUnderGdb board(c.sim_args);
    const GdbOutput gdb = run_gdb(board.address(), c.gdb_elf, c.commands);
    ASSERT_EQ(gdb.status, 0) << gdb.text;
    expect_in_order(gdb.text, c.expected);
    EXPECT_EQ(board.sim.wait_exit(60'000), c.sim_status) << board.sim.err();
    EXPECT_TRUE(board.sim.out().starts_with(c.console)) << board.sim.out();
}

std::vector<SessionCase> sessions() {
    return {
        {"BreakAtMainAndContinue",
         {"--seconds", "1.2", kFirmware},
         kFirmware,
         {"break main", "continue", "delete", "continue"},
         {"Breakpoint 1, main ()", "exited normally"},
         "Hello 1wire21.5\r\n"},
        {"WatchpointOnTheTickCounterStopsInTheTickHandler",
         {"--seconds", "0.5", kFirmware},
         kFirmware,
         {"break Delay_mS", "continue", "next", "watch TimingDelay", "continue", "bt", "kill"},
         {"Breakpoint 1, Delay_mS (nTime=nTime@entry=100)", "Hardware watchpoint 2: TimingDelay", "Old value = 100",
          "New value = 99", "in SysTick_Handler ()", "#1  <signal handler called>", "#2 ", "in Delay_mS"},
         ""},
        // The reading after the change is the new temperature's.
        {"MonitorTempShowsOnTheNextLine",
         {"--seconds", "3.5", kFirmware},
         kFirmware,
         {"break OW_Send", "continue", "continue", "continue", "monitor temp -10.125", "delete", "continue"},
         {"sensor at -10.125 C", "exited normally"},
         "Hello 1wire21.5\r\n-10.1\r\n"},
        // Unplugged at the second cycle's conversion request, plugged in before the third's.
        {"MonitorUnplugAndPlug",
         {"--seconds", "4.5", kFirmware},
         kFirmware,
         {"break OW_Send", "continue", "continue", "continue", "monitor unplug", "continue", "continue",
          "monitor plug", "delete", "continue"},
         {"sensor unplugged at", "sensor plugged in at", "exited normally"},
         "Hello 1wire21.5\r\nno sensor\r\n21.5\r\n"},
        {"MonitorCommandsAreListed",
         {kFirmware},
         kFirmware,
         {"monitor help", "monitor frobnicate", "monitor console abc\\r", "monitor time", "kill"},
         {"reset", "time", "temp C", "unplug", "plug", "console TEXT", "press [MS]", "unknown monitor command 'frobnicate'",
          "4 byte(s) typed", "board time 0.000000000000 s, 0 cycles"},
         ""},
        // Pressed for 50 ms: the rising edge's interrupt, then the falling edge's.
        {"MonitorPressesTheButton",
         {kImages + "/exti_edges.elf"},
         kImages + "/exti_edges.elf",
         {"tbreak exti_edges.c:" + std::to_string(source_line(kImageSources + "/exti_edges.c", "for (;;)")), "continue",
          "monitor press 50",
          "break exti_edges.c:" + std::to_string(source_line(kImageSources + "/exti_edges.c", "EXTI_PR = ")), "continue", "print rising_edges", "continue",
          "print rising_edges", "print falling_edges", "monitor press 0", "kill"},
         {"button B1 pressed for 50 ms", "Breakpoint 2, exti0_1_handler", "$1 = 0", "Breakpoint 2", "$2 = 1", "$3 = 0",
          "press: '0' is not a time in ms"},
         ""},
        {"LoadedImageRunsAfterReset",
         {kFirmware},
         kImages + "/runner_exit.elf",
         {"load", "monitor reset", "continue"},
         {"Loading section .text", "board reset: pc=0x08000008", "exited with code 07"},
         "image says bye\n",
         7},
        // A HardFault whose handler faults again: the fault, then the lockup.
        {"LockupIsShown",
         {kImages + "/runner_lockup.elf"},
         kImages + "/runner_lockup.elf",
         {"continue", "continue", "info registers pc", "kill"},
         {"HardFault: undefined instruction", "Program received signal SIGSEGV", "lockup: ",
          "Program received signal SIGSEGV", "<_start>"},
         ""},
        {"BkptThenHardFaultAreShown",
         {kImages + "/gdb_trap_fault.elf"},
         kImages + "/gdb_trap_fault.elf",
         {"continue", "set $pc = $pc + 2", "continue", "bt", "kill"},
         {"Program received signal SIGTRAP", "bkpt 0x01", "HardFault: bus error reading 4 bytes at 0x60000000",
          "Program received signal SIGSEGV", "HardFault_Handler ()", "#1  <signal handler called>",
          "#2  read_register_at (address=", "#3 ", "in _start ()"},
         ""},
    };
}

INSTANTIATE_TEST_SUITE_P(Firmware, GdbSession, testing::ValuesIn(sessions()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GdbTime, NextOverTheFirstDelayTakesAHundredMilliseconds) {
    KELVANE_REQUIRE_PROGRAM("gdb-multiarch", "gdb-multiarch");
    SimUnderGdb board({kFirmware});
    const GdbOutput gdb = run_gdb(board.address(), kFirmware,
                                  {"break " + main_line("Delay_mS(PAUSE_MS);"), "continue", "monitor time", "next",
                                   "monitor time", "kill"});
    ASSERT_EQ(gdb.status, 0) << gdb.text;
    const std::vector<double> t = board_times(gdb.text);
    ASSERT_EQ(t.size(), 2u) << gdb.text;
    // Delay_mS(n) waits more than n - 1 and at most n ticks of 1 ms.
    EXPECT_GT(t[1] - t[0], 0.099) << gdb.text;
    EXPECT_LT(t[1] - t[0], 0.1005) << gdb.text;
    expect_in_order(gdb.text, {"USART1_str(\"Hello 1wire\")"});
}

// CRC-8 of the DS18B20 (x^8 + x^5 + x^4 + 1, least significant bit first), from its datasheet.
std::uint8_t crc8(const std::vector<unsigned>& bytes) {
    std::uint8_t crc = 0;
    for (unsigned byte : bytes) {
        for (int bit = 0; bit < 8; ++bit, byte >>= 1) crc = ((crc ^ byte) & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
    }
    return crc;
}

TEST(GdbMemory, ScratchpadReadShowsBytesWithTheirCrc) {
    KELVANE_REQUIRE_PROGRAM("gdb-multiarch", "gdb-multiarch");
    SimUnderGdb board({"--temp", "22.8125", kFirmware});
    const GdbOutput gdb = run_gdb(board.address(), kFirmware,
                                  {"break " + main_line("USART1_str(reading::cycle_text"), "continue", "x/9xb buf",
                                   "kill"});
    ASSERT_EQ(gdb.status, 0) << gdb.text;
    std::smatch m;
    // "0x20001fd0:\t0x6d\t0x01 ... (eight bytes)" then "0x20001fd8:\t0x68"
    ASSERT_TRUE(std::regex_search(gdb.text, m, std::regex(R"(\n0x2[0-9a-f]+:((\s+0x[0-9a-f]{2}){8})\n0x2[0-9a-f]+:\s+(0x[0-9a-f]{2}))")))
        << gdb.text;
    std::vector<unsigned> bytes;
    std::istringstream words(m[1].str() + " " + m[3].str());
    for (std::string word; words >> word;) bytes.push_back(std::stoul(word, nullptr, 16));
    ASSERT_EQ(bytes.size(), 9u);
    // 22.8125 C is 0x016D in 1/16 C.
    EXPECT_EQ(bytes[0], 0x6Du);
    EXPECT_EQ(bytes[1], 0x01u);
    EXPECT_EQ(crc8({bytes.begin(), bytes.end() - 1}), bytes[8]);
}

// GDB's `info registers` at the first tick against the core stopped at the same place in-process.
TEST(GdbRegisters, InfoRegistersAgreesWithTheCore) {
    KELVANE_REQUIRE_PROGRAM("gdb-multiarch", "gdb-multiarch");
    FirmwareRun run;
    run.vb.board.cpu.set_halting_debug(true);
    run.vb.board.cpu.debug_points().add_breakpoint(run.symbol("SysTick_Handler"));
    ASSERT_EQ(run.vb.run_until(seconds(1)), ksim::Cpu::Stop::Halted);
    const ksim::Cpu& cpu = run.vb.board.cpu;
    std::map<std::string, std::uint32_t> core = {{"sp", cpu.reg(13)}, {"lr", cpu.reg(14)}, {"pc", cpu.pc()},
                                                 {"xpsr", cpu.xpsr()}, {"msp", cpu.msp()},   {"psp", cpu.psp()},
                                                 {"primask", cpu.primask() ? 1u : 0u},       {"control", cpu.control()}};
    for (unsigned r = 0; r <= 12; ++r) core["r" + std::to_string(r)] = cpu.reg(r);

    SimUnderGdb board({kFirmware});
    const GdbOutput gdb = run_gdb(board.address(), kFirmware, {"break SysTick_Handler", "continue", "info registers", "kill"});
    ASSERT_EQ(gdb.status, 0) << gdb.text;
    std::map<std::string, std::uint32_t> shown;
    const std::regex row(R"((?:^|\n)(\w+)\s+0x([0-9a-f]+))");
    for (std::sregex_iterator it(gdb.text.begin(), gdb.text.end(), row), end; it != end; ++it)
        shown[(*it)[1]] = static_cast<std::uint32_t>(std::stoul((*it)[2], nullptr, 16));
    for (const auto& [name, value] : core) {
        ASSERT_TRUE(shown.contains(name)) << name << " not shown:\n" << gdb.text;
        EXPECT_EQ(shown[name], value) << name;
    }
}

TEST(GdbInterrupt, CtrlCHaltsAContinue) {
    KELVANE_REQUIRE_PROGRAM("gdb-multiarch", "gdb-multiarch");
    SimUnderGdb board({kFirmware});
    Child gdb(gdb_argv(board.address(), kFirmware, {"continue", "monitor time", "kill"}), true);
    ASSERT_TRUE(board.sim.wait_for_output("Hello 1wire21.5\r\n", 30'000)) << gdb.out();  // it runs
    gdb.signal(SIGINT);
    ASSERT_EQ(gdb.wait_exit(60'000), 0) << gdb.out();
    expect_in_order(gdb.out(), {"Program received signal SIGINT, Interrupt.", "board time "});
    EXPECT_GT(board_times(gdb.out()).at(0), 0.1);
    EXPECT_EQ(board.sim.wait_exit(30'000), 0);
}

// Halts at breakpoints, steps and watchpoint hits leave the board's output and its timing as they
// are without a debugger: the console's bytes with their times, and every edge on the 1-Wire and
// console lines to the nanosecond (the waveform).
TEST(GdbTime, ConsoleBytesAndTimesAsWithoutGdb) {
    KELVANE_REQUIRE_PROGRAM("gdb-multiarch", "gdb-multiarch");
    const std::string plain_vcd = testing::TempDir() + "kelvane_gdb_plain_" + std::to_string(getpid()) + ".vcd";
    const std::string debugged_vcd = testing::TempDir() + "kelvane_gdb_debugged_" + std::to_string(getpid()) + ".vcd";
    const std::vector<std::string> args = {"--timestamps", "--seconds", "3.5", kFirmware};
    Child plain([&] {
        std::vector<std::string> argv = {KELVANE_SIM_EXE, "--vcd", plain_vcd};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }());
    ASSERT_EQ(plain.wait_exit(60'000), 0);

    std::vector<std::string> debugged_args = {"--vcd", debugged_vcd};
    debugged_args.insert(debugged_args.end(), args.begin(), args.end());
    SimUnderGdb board(debugged_args);
    const GdbOutput gdb = run_gdb(board.address(), kFirmware,
                                  {"break OW_Send", "break USART1_IRQHandler", "continue", "continue", "stepi", "stepi",
                                   "next", "continue", "delete", "break Delay_mS", "continue", "next", "watch TimingDelay",
                                   "continue", "continue", "delete", "continue"});
    ASSERT_EQ(gdb.status, 0) << gdb.text;
    expect_in_order(gdb.text, {"Breakpoint 1, OW_Send", "Hardware watchpoint", "exited normally"});
    EXPECT_EQ(board.sim.wait_exit(60'000), 0);
    EXPECT_EQ(board.sim.out(), plain.out());
    EXPECT_NE(plain.out().find("[    3.342"), std::string::npos) << plain.out();
    const std::string plain_wave = read_text(plain_vcd), debugged_wave = read_text(debugged_vcd);
    EXPECT_GT(plain_wave.size(), 10'000u);
    EXPECT_TRUE(plain_wave == debugged_wave) << "the waveforms differ";
    std::remove(plain_vcd.c_str());
    std::remove(debugged_vcd.c_str());
}

}  // namespace
}  // namespace kelvane_test
