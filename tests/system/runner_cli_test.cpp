// kelvane-sim as a user runs it: options, errors, the text for a temperature, exit statuses,
// the same bytes for the same options, and Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSim = KELVANE_SIM_EXE;
const std::string kFirmware = KELVANE_FIRMWARE_ELF;
const std::string kImages = KELVANE_TEST_IMAGE_DIR;
const std::string kScenarios = KELVANE_SOURCE_DIR "/tests/scenarios";

// A file under the test's temporary directory, unique to this process (ctest runs tests in parallel).
std::string scratch_file(const std::string& name) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : stem)
        if (c == '/') c = '_';
    return testing::TempDir() + "kelvane_" + stem + "_" + std::to_string(getpid()) + "_" + name;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct SimResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs kelvane-sim through the shell with `args` (already quoted where needed).
SimResult run_sim(const std::string& args, const std::string& stdin_text = "") {
    const std::string err_path = scratch_file("stderr");
    const std::string in_path = scratch_file("stdin");
    write_file(in_path, stdin_text);
    const std::string command = kSim + " " + args + " <" + in_path + " 2>" + err_path;
    SimResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    const int wait_status = pclose(pipe);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.err = read_file(err_path);
    std::remove(err_path.c_str());
    std::remove(in_path.c_str());
    return result;
}

std::string repeat(const std::string& text, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += text;
    return s;
}

TEST(RunnerHelp, ListsEveryOptionWithExamples) {
    const SimResult r = run_sim("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* option :
         {"--seconds", "--temp ", "--temp-profile", "--no-sensor", "--unplug", "--plug", "--presence-high",
          "--presence-low", "--bit-error-rate", "--seed", "--hse-fail", "--hse-fail-at", "--boot", "--console-in",
          "--console-baud", "--flood", "--vcd", "--timestamps", "--realtime", "--strict", "--leds", "--press",
          "--analog", "--gdb", "--web", "--no-fast-forward", "--scenario", "--junit", "Examples:", "Exit status",
          "5 a step failed"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

struct BadCall {
    std::string args;
    int status;
    std::vector<std::string> named;  // each must appear in the one error line
};

void PrintTo(const BadCall& c, std::ostream* os) { *os << c.args; }

class RunnerErrors : public testing::TestWithParam<BadCall> {};

TEST_P(RunnerErrors, OneLineNamingTheProblem) {
    const BadCall& call = GetParam();
    std::string args = call.args;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"@FW", kFirmware},
                                     {"@BADCSV", scratch_file("bad.csv")},
                                     {"@BADYAML", scratch_file("bad.yaml")}}) {
        for (auto at = args.find(key); at != std::string::npos; at = args.find(key)) args.replace(at, key.size(), value);
    }
    write_file(scratch_file("bad.csv"), "# seconds, celsius\n0, 20\n5, hot\n");
    write_file(scratch_file("bad.yaml"), "steps:\n  - wait-serial: Hello\n  - wait-serail: x\n");
    const SimResult r = run_sim(args);
    std::remove(scratch_file("bad.csv").c_str());
    std::remove(scratch_file("bad.yaml").c_str());
    EXPECT_EQ(r.status, call.status) << args;
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty()) << args;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
    for (const std::string& word : call.named) EXPECT_NE(r.err.find(word), std::string::npos) << word << " in " << r.err;
}

std::vector<BadCall> bad_calls() {
    const std::string profile = "bad.csv";
    return {
        {"--seconds 1 --temp 126 @FW", 2, {"--temp", "126"}},
        {"--seconds 1 --temp -55.5 @FW", 2, {"--temp", "-55.5"}},
        {"--seconds 1 --temp warm @FW", 2, {"--temp", "warm"}},
        {"--seconds -1 @FW", 2, {"--seconds", "-1"}},
        {"--seconds 1s @FW", 2, {"--seconds", "1s"}},
        {"--unplug x @FW", 2, {"--unplug", "x"}},
        {"--seconds 1 --unplug 1 2 @FW", 2, {"not expected"}},  // one value per --unplug
        {"--presence-low 1e9 @FW", 2, {"--presence-low", "1e9"}},
        {"--bit-error-rate 1.5 @FW", 2, {"--bit-error-rate", "1.5"}},
        {"--seed -4 @FW", 2, {"--seed", "-4"}},
        {"--boot rom @FW", 2, {"--boot", "rom"}},
        {"--hse-fail-at soon @FW", 2, {"--hse-fail-at", "soon"}},
        {"--hse-fail @FW --hse-fail-at", 2, {"--hse-fail-at"}},  // a value is needed; the image is not it
        {"--frobnicate @FW", 2, {"--frobnicate"}},
        {"--gdb 70000 @FW", 2, {"--gdb", "70000"}},
        {"--gdb :3333 @FW", 2, {"--gdb", ":3333"}},
        {"--gdb 192.0.2.1:3333 @FW", 1, {"--gdb", "192.0.2.1:3333"}},  // not this machine's address
        {"--web 70000 @FW", 2, {"--web", "70000"}},
        {"--web 192.0.2.1:8080 @FW", 1, {"--web", "192.0.2.1:8080"}},  // not this machine's address
        {"--web 0 --gdb 0 @FW", 2, {"--web", "--gdb"}},                 // one front end at a time
        {"--seconds 1", 2, {"image"}},
        {"--temp 20 --temp-profile @BADCSV @FW", 2, {"--temp", "--temp-profile"}},
        {"--temp-profile @BADCSV @FW", 2, {profile + ":3", "hot"}},
        {"--temp-profile /nonexistent/room.csv @FW", 2, {"/nonexistent/room.csv"}},
        {"--console-in /nonexistent/typed.txt @FW", 2, {"--console-in", "/nonexistent/typed.txt"}},
        {"--vcd /nonexistent/wire.vcd @FW", 2, {"--vcd", "/nonexistent/wire.vcd"}},
        {"--press soon @FW", 2, {"--press", "soon"}},
        {"--press 1:long @FW", 2, {"--press", "long"}},
        {"--press -2 @FW", 2, {"--press", "-2"}},
        {"--analog PA16=1 @FW", 2, {"--analog", "PA16"}},
        {"--analog PD3=1 @FW", 2, {"--analog", "PD3"}},
        {"--analog PA1=3.4 @FW", 2, {"--analog", "3.4"}},
        {"--analog PA1=-0.1 @FW", 2, {"--analog", "-0.1"}},
        {"--analog PA1 @FW", 2, {"--analog", "PIN=VOLTS"}},
        {"/nonexistent/image.elf", 1, {"/nonexistent/image.elf"}},
        {"@BADCSV", 1, {profile, "ELF"}},
        {"--scenario @BADYAML @FW", 2, {"bad.yaml:3:5", "wait-serail"}},
        {"--scenario @BADYAML", 2, {"bad.yaml:3:5"}},  // checked before the image is looked for
        {"--scenario /nonexistent/s.yaml @FW", 2, {"/nonexistent/s.yaml"}},
        {"--scenario " + kScenarios + "/readings.yaml /nonexistent/image.elf", 1, {"/nonexistent/image.elf"}},
        {"--junit r.xml @FW", 2, {"--junit", "--scenario"}},
    };
}
INSTANTIATE_TEST_SUITE_P(Malformed, RunnerErrors, testing::ValuesIn(bad_calls()));

// The firmware's text for a sensor at T, worked out by hand: the sensor rounds T to 1/16 degC;
// the firmware prints whole degrees and tenths truncated, a sign for negative words.
struct TemperatureText {
    const char* temp;
    const char* text;
};

void PrintTo(const TemperatureText& t, std::ostream* os) { *os << t.temp << " -> " << t.text; }

class RunnerTemperature : public testing::TestWithParam<TemperatureText> {};

TEST_P(RunnerTemperature, TwelveSecondsPrintTheReadingTenTimes) {
    const SimResult r = run_sim(std::string("--seconds 12 --temp ") + GetParam().temp + " " + kFirmware);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string line = std::string(GetParam().text) + "\r\n";
    EXPECT_EQ(r.out, "Hello 1wire" + repeat(line, 10));
}

INSTANTIATE_TEST_SUITE_P(WholeRange, RunnerTemperature,
                         testing::Values(TemperatureText{"125", "125.0"}, TemperatureText{"85", "85.0"},
                                         TemperatureText{"23.7", "23.6"},    // 23.6875: tenths truncated
                                         TemperatureText{"21.5", "21.5"}, TemperatureText{"10.125", "10.1"},
                                         TemperatureText{"0.9375", "0.9"}, TemperatureText{"0", "0.0"},
                                         TemperatureText{"-0.0625", "-0.0"}, TemperatureText{"-0.5", "-0.5"},
                                         TemperatureText{"-10.125", "-10.1"},
                                         TemperatureText{"-25.0625", "-25.0"}, TemperatureText{"-55", "-55.0"}),
                         [](const auto& info) {
                             std::string name = info.param.temp;
                             for (char& c : name) c = c == '-' ? 'm' : c == '.' ? '_' : c;
                             return name;
                         });

TEST(RunnerTimestamps, PrefixEachLineWithTheTimeOfItsFirstByte) {
    const SimResult r = run_sim("--seconds 2.5 --timestamps " + kFirmware);
    ASSERT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    struct Expected {
        double earliest, latest;
        const char* text;
    };
    // The banner ~100 ms after reset; the next line one cycle (~1.11 s) after the first reading.
    for (const Expected& e : {Expected{0.100, 0.105, "Hello 1wire21.5\r"}, Expected{2.20, 2.25, "21.5\r"}}) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << r.out;
        double seconds = -1;
        int text_at = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "[%lf] %n", &seconds, &text_at), 1) << line;
        EXPECT_GE(seconds, e.earliest) << line;
        EXPECT_LE(seconds, e.latest) << line;
        EXPECT_EQ(line.substr(static_cast<std::size_t>(text_at)), e.text);
    }
    std::string rest;
    EXPECT_FALSE(std::getline(lines, rest)) << r.out;
}

TEST(RunnerDeterminism, SameOptionsSameConsoleAndWaveform) {
    const std::string options = " --seconds 5 --flood --bit-error-rate 0.005 --unplug 2.5 --plug 3.5 --timestamps ";
    std::string vcd[3], out[3];
    const char* seeds[3] = {"7", "7", "8"};
    for (int i = 0; i < 3; ++i) {
        const std::string path = scratch_file("run" + std::to_string(i) + ".vcd");
        const SimResult r = run_sim("--seed " + std::string(seeds[i]) + options + "--vcd " + path + " " + kFirmware);
        EXPECT_EQ(r.status, 0);
        out[i] = r.out;
        vcd[i] = read_file(path);
        std::remove(path.c_str());
    }
    EXPECT_NE(out[0].find("no sensor"), std::string::npos) << out[0];
    EXPECT_GT(vcd[0].size(), 100000u);  // the flood alone is ~11 k frames a second
    EXPECT_EQ(out[0], out[1]);
    EXPECT_TRUE(vcd[0] == vcd[1]) << "VCD files differ";
    EXPECT_FALSE(vcd[0] == vcd[2]) << "the seed does not reach the flood";
}

// Images of our own end through semihosting, fault or lock up; the status says which.
struct ExitCase {
    std::string args;
    int status;
    std::string out;
    std::string err_has;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    std::string args = c.args;
    for (const std::string& dir : {kImages + "/", kFirmware.substr(0, kFirmware.rfind('/') + 1)})
        if (const auto at = args.find(dir); at != std::string::npos) args.erase(at, dir.size());
    *os << args << " -> " << c.status;
}

class RunnerExit : public testing::TestWithParam<ExitCase> {};

TEST_P(RunnerExit, StatusTellsHowTheRunEnded) {
    const ExitCase& c = GetParam();
    const SimResult r = run_sim(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Images, RunnerExit,
    testing::Values(ExitCase{kImages + "/runner_exit.elf", 7, "image says bye\n", ""},
                    ExitCase{"--strict " + kImages + "/runner_exit.elf", 7, "image says bye\n", ""},
                    ExitCase{kImages + "/runner_unclocked.elf", 0, "", ""},
                    ExitCase{"--strict " + kImages + "/runner_unclocked.elf", 4, "", "unclocked access"},
                    ExitCase{kImages + "/runner_unmodelled.elf", 0, "", "I2C1 (0x40005400) is not modelled"},
                    ExitCase{"--strict " + kImages + "/runner_unmodelled.elf", 4, "", "unmodelled block"},
                    // VTOR and ACTLR read, LBDIE set outside LIN mode: correct on the M0, no finding.
                    ExitCase{"--strict " + kImages + "/runner_probes.elf", 0, "VTOR 0\n", ""},
                    ExitCase{kImages + "/runner_fault.elf", 3, "", "HardFault"},
                    ExitCase{kImages + "/runner_fault_exit.elf", 5, "fault handled\n", "HardFault"},
                    // The crystal fails at 10 ms: the clock security system takes over.
                    ExitCase{"--seconds 1 --hse-fail-at 0.01 " + kImages + "/runner_css.elf", 0,
                             "CSS: back on the HSI\n", ""},
                    // Our firmware runs on the crystal without CSS: at 2.5 s the board has no clock.
                    ExitCase{"--seconds 5 --hse-fail-at 2.5 " + kFirmware, 0, "Hello 1wire21.5\r\n21.5\r\n", ""},
                    ExitCase{"--strict --seconds 3 --hse-fail-at 2.5 " + kFirmware, 4,
                             "Hello 1wire21.5\r\n21.5\r\n", "CSSON clear"},
                    ExitCase{kImages + "/runner_lockup.elf", 3, "", "lockup"},
                    ExitCase{"--strict --seconds 3 --hse-fail --boot system " + kFirmware, 0,
                             "Hello 1wire21.5\r\n21.5\r\n", ""},
                    // A scenario: 0 when every step passed, 5 when one failed (the LED demo's file
                    // on the firmware, which never lights LD3); the console as in any run.
                    ExitCase{"--scenario " + kScenarios + "/hot_plug.yaml " + kFirmware, 0,
                             "Hello 1wire21.5\r\nno sensor\r\n21.5\r\n21.5\r\n", "6 steps passed"},
                    ExitCase{"--scenario " + kScenarios + "/discovery_leds.yaml " + kFirmware, 5, "Hello 1wire\n",
                             "discovery_leds.yaml:7: step 1 failed: wait-pin"}));

// A board at 38400 Bd before a terminal at 115200: one line on stderr with the rate measured on the
// wire instead of a framing error per frame; the terminal at that rate decodes the text.
TEST(RunnerConsoleBaud, AnotherRateIsNamedOnceAndCanBeListenedAt) {
    const std::string image = kImages + "/console_38400.elf";
    const SimResult wrong = run_sim(image);
    EXPECT_EQ(wrong.status, 0);
    EXPECT_EQ(wrong.err, "terminal: the board sends at about 38400 Bd; try --console-baud 38400\n");
    EXPECT_NE(wrong.out, "slow console 38400\r\n");
    const SimResult right = run_sim("--console-baud 38400 " + image);
    EXPECT_EQ(right.status, 0);
    EXPECT_EQ(right.out, "slow console 38400\r\n");
    EXPECT_EQ(right.err, "");
    EXPECT_EQ(run_sim("--console-baud 12 " + image).status, 2);
}

// An unmodelled block is named once, on one line, even without --strict.
TEST(RunnerUnmodelled, EachBlockNamedOnce) {
    const SimResult r = run_sim(kImages + "/runner_unmodelled.elf");
    EXPECT_EQ(r.status, 0);
    const std::regex line("kelvane-sim: unmodelled block at [0-9.]+ s, pc=0x080000[0-9A-F]{2}: (.*)");
    std::vector<std::string> named;
    std::istringstream err(r.err);
    for (std::string text; std::getline(err, text);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        named.push_back(m[1]);
    }
    EXPECT_EQ(named, (std::vector<std::string>{
                         "I2C1 (0x40005400) is not modelled: it reads as zero and ignores writes (first access: a "
                         "read at offset 0x00)",
                         "SPI1 (0x40013000) is not modelled: it reads as zero and ignores writes (first access: a "
                         "write at offset 0x00)"}));
}

// --analog puts a source on a pin: the ADC scan image converts PA1 and PA4 (VDDA x code / 4095,
// VDDA 3.3 V); a pin without one reads 0 V. Pin names take either case.
TEST(RunnerAnalog, SourcesOnPinsReachTheAdc) {
    const std::string image = kImages + "/adc_scan_dma.elf";
    const struct {
        std::string options;
        const char* in1;
        const char* in4;
    } cases[] = {{"--analog PA1=1.0 --analog pa4=2.5", "in1 0x000004D9", "in4 0x00000C1E"},
                 {"--analog PA4=3.3", "in1 0x00000000", "in4 0x00000FFF"}};
    for (const auto& c : cases) {
        const SimResult r = run_sim("--strict " + c.options + " " + image);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string(c.in1) + "\n" + c.in4 + "\n"), std::string::npos) << c.options << ": " << r.out;
    }
}

// The demonstration image: LED changes on stderr with their time, the button pressed at 0.6 s.
TEST(RunnerLeds, ChangesWithTheirTimeAndAPressToggle) {
    const SimResult r = run_sim("--seconds 0.8 --leds --press 0.6:50 " + kImages + "/discovery_demo.elf");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "discovery demo\n");
    const std::regex line("\\[ +([0-9.]+)\\] (LD[34] \\w+) (on|off)");
    std::vector<std::string> changes;
    double ld4_at = 0;
    std::istringstream err(r.err);
    for (std::string text; std::getline(err, text);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        changes.push_back(m[2].str() + " " + m[3].str());
        if (m[2] == "LD4 blue") ld4_at = std::stod(m[1]);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"LD3 green on", "LD3 green off", "LD4 blue on", "LD3 green on"}));
    EXPECT_GE(ld4_at, 0.6);
    EXPECT_LT(ld4_at, 0.600010);
}

TEST(RunnerConsoleInput, TypedBytesFromStdinLeaveTheReadingsAlone) {
    const SimResult typed = run_sim("--seconds 3 --console-in - " + kFirmware, repeat("typed text\r\n", 300));
    EXPECT_EQ(typed.status, 0);
    EXPECT_EQ(typed.out, "Hello 1wire21.5\r\n21.5\r\n");
}

// Ctrl-C on a paced run: the run ends at once, status 0, and the waveform is complete.
TEST(RunnerInterrupt, SigintEndsAPacedRunWithStatusZero) {
    const std::string vcd_path = scratch_file("interrupted.vcd");
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        execl(kSim.c_str(), kSim.c_str(), "--realtime", "--vcd", vcd_path.c_str(), kFirmware.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out_pipe[1]);
    std::string out;
    char c;
    while (out.find('\n') == std::string::npos && read(out_pipe[0], &c, 1) == 1) out.push_back(c);
    kill(child, SIGINT);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    close(out_pipe[0]);
    EXPECT_EQ(out, "Hello 1wire21.5\r\n");
    ASSERT_TRUE(WIFEXITED(wait_status)) << "ended by signal " << WTERMSIG(wait_status);
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);
    const std::string vcd = read_file(vcd_path);
    std::remove(vcd_path.c_str());
    // The trace is closed: it ends with the time the run stopped, after the line just read.
    ASSERT_GT(vcd.size(), 2u);
    const auto last_line = vcd.rfind('\n', vcd.size() - 2) + 1;
    ASSERT_EQ(vcd[last_line], '#') << vcd.substr(last_line);
    EXPECT_GT(std::stoull(vcd.substr(last_line + 1)), 1'100'000'000ull);
}

}  // namespace
