// The waveform file: its format, that tracing changes nothing, and that sigrok decodes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "devices/console_terminal.hpp"
#include "devices/ds18b20.hpp"
#include "onewire_test_master.hpp"
#include "trace/vcd_writer.hpp"

namespace ksim {
namespace {

const std::string kConsoleText = "Hello 1wire\r\n";

// A short session on a 1-Wire net and a console line, optionally traced.
struct Session {
    Scheduler scheduler;
    Net onewire{"onewire", scheduler};
    Net pa9{"pa9", scheduler};
    Net pa10{"pa10", scheduler};
    test::OneWireTestMaster master{scheduler, onewire};
    Ds18b20 sensor;
    ConsoleTerminal board_console{scheduler, pa10, pa9};  // stands in for the board's USART1 TX
    test::NetEdges onewire_edges{scheduler, onewire};
    test::NetEdges pa9_edges{scheduler, pa9};
    std::unique_ptr<VcdWriter> vcd;
    std::uint64_t rom = 0;
    std::vector<std::uint8_t> scratchpad;

    explicit Session(std::ostream* trace, Ds18b20Timing timing = {})
        : sensor(scheduler, onewire, 0x0000'00A1'B2C3ULL, timing) {
        if (trace) {
            vcd = std::make_unique<VcdWriter>(*trace, scheduler);
            vcd->add_net(onewire);
            vcd->add_net(pa9, false);
            vcd->start();
        }
        master.wait(100 * kPsPerUs);
        board_console.send(std::vector<std::uint8_t>(kConsoleText.begin(), kConsoleText.end()));
        master.reset();
        master.write_byte(Ds18b20::kReadRom);
        rom = master.read_rom_bits();
        master.reset();
        master.write({Ds18b20::kSkipRom, Ds18b20::kReadScratchpad});
        scratchpad = master.read(9);
        master.wait(200 * kPsPerUs);
        if (vcd) vcd->finish();
    }
};

TEST(VcdWriter, HeaderInitialValuesAndOrderedChanges) {
    std::ostringstream out;
    Session session(&out);
    const std::string vcd = out.str();
    EXPECT_NE(vcd.find("$timescale 1 ns $end"), std::string::npos);
    const std::vector<std::string> names = {"onewire", "onewire.master", "onewire.ds18b20_0", "pa9"};
    std::vector<std::string> ids;
    for (const auto& name : names) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(vcd, m, std::regex("\\$var wire 1 (\\S+) " + name + " \\$end")))
            << name;
        ids.push_back(m[1]);
    }
    EXPECT_EQ(vcd.find("pa9.terminal"), std::string::npos);  // pa9 without its drivers
    const auto dump = vcd.substr(vcd.find("$enddefinitions $end\n"));
    EXPECT_EQ(dump.rfind("$enddefinitions $end\n#0\n$dumpvars\n", 0), 0U);
    const auto initial = dump.substr(0, dump.find("$end\n", 20));
    for (const auto& expected : {"1" + ids[0], "z" + ids[1], "z" + ids[2], "1" + ids[3]})
        EXPECT_NE(initial.find("\n" + expected + "\n"), std::string::npos) << expected;

    // Timestamps strictly increase, and the 1-Wire line's changes are the net's own, to the ns.
    std::istringstream lines(dump);
    std::string line;
    long long last = -1;
    long long now = 0;
    std::vector<std::pair<long long, bool>> onewire_changes;
    while (std::getline(lines, line)) {
        if (line.starts_with("#")) {
            now = std::stoll(line.substr(1));
            EXPECT_GT(now, last);
            last = now;
        } else if (now > 0 && line.substr(1) == ids[0]) {
            onewire_changes.emplace_back(now, line[0] == '1');
        }
    }
    std::vector<std::pair<long long, bool>> expected;
    for (const auto& [t, high] : session.onewire_edges.edges())
        expected.emplace_back(static_cast<long long>(t / 1000), high);
    EXPECT_EQ(onewire_changes, expected);
    EXPECT_EQ(last, static_cast<long long>(session.scheduler.now() / 1000));
}

TEST(VcdWriter, TracingChangesNothing) {
    std::ostringstream out;
    const Session traced(&out);
    const Session plain(nullptr);
    EXPECT_EQ(traced.onewire_edges.edges(), plain.onewire_edges.edges());
    EXPECT_EQ(traced.pa9_edges.edges(), plain.pa9_edges.edges());
    EXPECT_EQ(traced.scratchpad, plain.scratchpad);
    EXPECT_EQ(traced.rom, plain.rom);
}

// Pins added "when used" show up only if something drives them or their level changes, with
// their value at the start and their changes; the others stay out of the file.
TEST(VcdWriter, PinsAppearOnceDrivenOrChanged) {
    Scheduler scheduler;
    Net quiet{"pb3", scheduler, Pull::None};
    Net toggled{"pc8", scheduler, Pull::None};
    Net held_at_level{"pa1", scheduler, Pull::None};
    Net pressed{"pa0", scheduler, Pull::Down, 220'000};
    const auto pc8 = toggled.add_driver("PC8");
    const auto pa1 = held_at_level.add_driver("PA1");
    const auto b1 = pressed.add_driver("B1");
    std::ostringstream out;
    {
        VcdWriter vcd(out, scheduler);
        for (Net* net : {&quiet, &toggled, &held_at_level, &pressed}) vcd.add_net(*net, false, true);
        vcd.start();
        scheduler.run_until(2'000);
        toggled.drive(pc8, Drive::High);
        held_at_level.drive(pa1, Drive::Low);  // low already: driven, but no change of level
        scheduler.run_until(5'000);
        pressed.set_pull(b1, Pull::Up, 330);
        scheduler.run_until(7'000);
        vcd.finish();
    }
    const std::string vcd = out.str();
    std::map<std::string, std::string> ids;
    const std::regex var("\\$var wire 1 (\\S+) (\\S+) \\$end");
    for (std::sregex_iterator it(vcd.begin(), vcd.end(), var), end; it != end; ++it) ids[(*it)[2]] = (*it)[1];
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count("pb3"), 0u);
    const auto dump = vcd.substr(vcd.find("$dumpvars"));
    for (const auto& name : {"pc8", "pa1", "pa0"}) EXPECT_NE(dump.find("\n0" + ids[name] + "\n"), std::string::npos);
    EXPECT_NE(vcd.find("#2\n1" + ids["pc8"] + "\n#5\n1" + ids["pa0"] + "\n#7\n"), std::string::npos) << vcd;
}

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "popen failed";
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    const int status = ::pclose(pipe);
    if (status != 0) output += "\n[exit status " + std::to_string(status) + "]";
    return output;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string trace_file(const std::string& name, Ds18b20Timing timing = {}) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream file(path);
    Session session(&file, timing);
    return path;
}

std::string sigrok(const std::string& path, const std::string& decoders) {
    return run("sigrok-cli -I vcd:downsample=100 -i " + path + " " + decoders);
}

std::string hex(unsigned value, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, value);
    return buf;
}

// sigrok reads the file at 1 GHz / 100: the 1-Wire decoders see resets, presence and every byte
// with no timing warning, and the UART decoder reads the console text.
TEST(VcdWriter, SigrokDecodesOneWireAndUart) {
    const auto path = trace_file("kelvane_session.vcd");
    Session reference(nullptr);
    std::vector<std::string> expected = {
        "Reset/presence: true", "ROM command: 0x33 'Read ROM'",
        "ROM: 0x" + hex(static_cast<unsigned>(reference.rom >> 32), 8).substr(2) +
            hex(static_cast<unsigned>(reference.rom), 8).substr(2),
        "Reset/presence: true", "ROM command: 0xcc 'Skip ROM'", "Data: 0xbe"};
    for (auto b : reference.scratchpad) expected.push_back("Data: " + hex(b, 2));
    for (auto& line : expected) line = "onewire_network-1: " + line;
    EXPECT_EQ(lines_of(sigrok(path, "-P onewire_link:owr=onewire,onewire_network -A onewire_network")),
              expected);
    EXPECT_EQ(sigrok(path, "-P onewire_link:owr=onewire -A onewire_link=warnings"), "");

    std::string text;
    for (const auto& line : lines_of(sigrok(path, "-P uart:rx=pa9:baudrate=115200:format=hex -A uart=rx-data"))) {
        ASSERT_EQ(line.rfind("uart-1: ", 0), 0U) << line;
        text.push_back(static_cast<char>(std::stoi(line.substr(8), nullptr, 16)));
    }
    EXPECT_EQ(text, kConsoleText);
}

// The same check does flag a presence pulse outside the datasheet's timing.
TEST(VcdWriter, SigrokFlagsAnEarlyPresencePulse) {
    Ds18b20Timing early;
    early.tPDHIGH = 5 * kPsPerUs;
    const auto warnings =
        sigrok(trace_file("kelvane_early.vcd", early), "-P onewire_link:owr=onewire -A onewire_link=warnings");
    EXPECT_NE(warnings.find("Presence detect signal is too early"), std::string::npos) << warnings;
}

}  // namespace
}  // namespace ksim
