#include "runner/options.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>

#include "runner/gdb_run.hpp"

namespace ksim {

namespace {

constexpr int kExitUsage = 2;

Picos seconds_to_ps(double s) { return static_cast<Picos>(std::llround(s * 1e12)); }

std::vector<std::uint8_t> read_all(std::istream& in) {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// CLI11's own range checks print the limits of a double in full and call a word "not in range";
// these name the value and what was expected, in one short line.
CLI::Validator number_within(double low, double high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            std::string_view digits = text;
            if (digits.starts_with('+')) digits.remove_prefix(1);
            double value = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(value))
                return fmt::format("'{}' is not a number", text);
            if (value < low || value > high) return fmt::format("{} is outside {} to {}", text, low, high);
            return {};
        },
        "");
}
// Times in seconds, up to what simulated time in picoseconds holds with room to spare.
const CLI::Validator kSimulatedSeconds = number_within(0, 1e6);
const CLI::Validator kMicroseconds = number_within(0, 1e6);

CLI::Validator whole_number() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::uint64_t value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
                return fmt::format("'{}' is not a whole number from 0 to {}", text,
                                   std::numeric_limits<std::uint64_t>::max());
            return {};
        },
        "");
}

// --press S[:MS]: a button press at board time S seconds, held MS milliseconds (default 200).
struct Press {
    double at_s;
    double hold_ms;
};
constexpr double kDefaultPressMs = 200;

std::optional<Press> parse_press(const std::string& text, std::string& error) {
    const auto colon = text.find(':');
    Press press{0, kDefaultPressMs};
    std::string at = text.substr(0, colon);
    if (std::string e = number_within(0, 1e6)(at); !e.empty()) {
        error = e;
        return std::nullopt;
    }
    press.at_s = std::stod(at);
    if (colon != std::string::npos) {
        std::string hold = text.substr(colon + 1);
        if (std::string e = number_within(0, 1e9)(hold); !e.empty()) {
            error = e;
            return std::nullopt;
        }
        press.hold_ms = std::stod(hold);
    }
    return press;
}

// --analog PIN=VOLTS: a source of VOLTS, 0 to VDDA, on a pin of the package (PA1, pc5, ...).
std::optional<AnalogSource> parse_analog(const std::string& text, std::string& error) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        error = fmt::format("'{}' is not PIN=VOLTS (e.g. PA1=1.65)", text);
        return std::nullopt;
    }
    const std::string pin = text.substr(0, eq);
    const auto parsed = parse_pin(pin);
    if (!parsed) {
        error = fmt::format("'{}' is not a pin of the STM32F051R8 (PA0-15, PB0-15, PC0-15, PD2, PF0-1, PF4-7)", pin);
        return std::nullopt;
    }
    std::string volts = text.substr(eq + 1);
    if (std::string e = number_within(0, Adc::kDefaultVdda)(volts); !e.empty()) {
        error = fmt::format("{} volts: {}", pin, e);
        return std::nullopt;
    }
    return AnalogSource{parsed->first, parsed->second, std::stod(volts)};
}

// Checks a value with the parser that will read it, which says what is wrong.
template <typename T>
CLI::Validator parsed_by(std::optional<T> (*parse)(const std::string&, std::string&)) {
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            std::string error;
            return parse(text, error) ? std::string{} : error;
        },
        "");
}

}  // namespace

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::variant<RunnerOptions, int> parse_runner_options(int argc, char** argv) {
    CLI::App app{"kelvane-sim: the kelvane board (STM32F051, DS18B20, console terminal) running a firmware "
                 "image;\nthe console's text goes to stdout."};
    app.footer(R"(Examples:
  kelvane-sim --seconds 12 kelvane.elf                 12 s of board time, sensor at 21.5 C
  kelvane-sim --seconds 12 --temp -10.125 kelvane.elf  a negative temperature
  kelvane-sim --realtime --temp-profile scripts/room.csv kelvane.elf   live, until Ctrl-C
  kelvane-sim --seconds 10 --unplug 3 --plug 6 --timestamps kelvane.elf
  kelvane-sim --seconds 5 --no-sensor --hse-fail --boot system kelvane.elf
  kelvane-sim --seconds 5 --hse-fail-at 2.5 kelvane.elf  the running crystal stops at 2.5 s
  printf 'abc' | kelvane-sim --seconds 3 --console-in - kelvane.elf
  kelvane-sim --seconds 5 --leds --press 1 --press 3:50 app.elf   LED changes, B1 pressed twice
  kelvane-sim --seconds 1 --analog PA1=1.65 --analog PC0=0.4 app.elf   voltages for the ADC
  kelvane-sim --seconds 3 --vcd wire.vcd kelvane.elf   then decode it:
      sigrok-cli -I vcd:downsample=100 -i wire.vcd -P onewire_link:owr=onewire,onewire_network \
                 -A onewire_network
  kelvane-sim --gdb 3333 kelvane.elf                   then: gdb-multiarch -ex 'target remote :3333' kelvane.elf
  kelvane-sim --web 8080 kelvane.elf                   then open http://127.0.0.1:8080/

A profile CSV has one 'seconds, celsius' point a line ('#' starts a comment).

Exit status: the image's own when it exits through semihosting (a HardFault handler included, within
0.1 s of the fault); 0 at the end of --seconds or on Ctrl-C; 1 image not loadable or debug or web port
not opened; 2 bad option or profile; 3 HardFault or lockup (with --gdb: while no client is attached); 4 a
finding in --strict mode. With --gdb, the client's kill ends the run with 0.
With --scenario: 0 every step passed, 5 a step failed, 2 a bad scenario file, 1 image not loadable.)");

    std::string image_path;
    double seconds = -1;
    std::optional<double> temperature;
    std::string profile_path;
    bool no_sensor = false;
    std::vector<double> unplug, plug;
    std::optional<double> presence_high_us, presence_low_us;
    double bit_error_rate = 0;
    std::uint64_t seed = 1;
    bool hse_fail = false;
    std::optional<double> hse_fail_at;
    std::string boot = "flash";
    std::string console_in;
    std::uint32_t console_baud = 115200;
    bool flood = false;
    std::string vcd_path;
    bool timestamps = false;
    bool realtime = false;
    bool strict = false;
    bool leds = false;
    std::vector<std::string> press_texts;
    std::vector<std::string> analog_texts;
    std::string gdb;
    std::string web;
    bool no_fast_forward = false;

    app.add_option("image", image_path, "Firmware ELF for the STM32F051 memory map (with --scenario: else the file's)")
        ->type_name("IMAGE");
    app.add_option("--seconds", seconds, "Simulated seconds to run (default: until the image exits or Ctrl-C)")
        ->check(kSimulatedSeconds)
        ->type_name("S");
    auto* temp_opt = app.add_option("--temp", temperature, "Sensor temperature, -55 to 125 (default 21.5)")
                         ->check(number_within(-55.0, 125.0))
                         ->type_name("C");
    app.add_option("--temp-profile", profile_path, "Sensor temperature over time: CSV of 'seconds, celsius' points")
        ->excludes(temp_opt)
        ->type_name("CSV");
    app.add_flag("--no-sensor", no_sensor, "No DS18B20 on the wire from power-up (see --plug)");
    // One value each time, so that a repeated option never swallows the image's name.
    app.add_option("--unplug", unplug, "Disconnect the sensor at this time (repeatable)")
        ->check(kSimulatedSeconds)
        ->type_name("S")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--plug", plug, "Connect the sensor at this time; it powers up afresh (repeatable)")
        ->check(kSimulatedSeconds)
        ->type_name("S")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--presence-high", presence_high_us, "Sensor's wait before its presence pulse (tPDHIGH, default 30)")
        ->check(kMicroseconds)
        ->type_name("US");
    app.add_option("--presence-low", presence_low_us, "Sensor's presence pulse length (tPDLOW, default 120)")
        ->check(kMicroseconds)
        ->type_name("US");
    app.add_option("--bit-error-rate", bit_error_rate, "Probability, 0 to 1, that a bit the sensor sends is flipped")
        ->check(number_within(0.0, 1.0))
        ->type_name("P");
    app.add_option("--seed", seed, "Seed for the bit errors and the console flood (default 1)")
        ->check(whole_number())
        ->type_name("N");
    app.add_flag("--hse-fail", hse_fail, "The 8 MHz crystal never starts");
    // An option of its own rather than a value on --hse-fail, which could take the image's name.
    app.add_option("--hse-fail-at", hse_fail_at,
                   "The running crystal stops at this time (with CSSON set, the HSI takes over)")
        ->check(kSimulatedSeconds)
        ->type_name("S");
    app.add_option("--boot", boot, "Boot from flash (default) or system memory, whose loader jumps to flash")
        ->check(CLI::IsMember({"flash", "system"}).description(""))
        ->type_name("flash|system");
    app.add_option("--console-in", console_in, "Bytes typed into the console: a file, or - for stdin (read to its end first)")
        ->type_name("FILE|-");
    app.add_option("--console-baud", console_baud, "The console terminal's rate in Bd, 300 to 4000000 (default 115200)")
        ->check(CLI::Range(300u, 4'000'000u).description(""))
        ->type_name("N");
    app.add_flag("--flood", flood, "Flood the console input with random bytes, framing errors and breaks");
    app.add_option("--vcd", vcd_path,
                   "Write a VCD (1 ns): the 1-Wire line, PA9 and PA10 with their drivers, every other pin in use")
        ->type_name("FILE");
    app.add_flag("--timestamps", timestamps, "Prefix each console line with the simulated time of its first byte");
    app.add_flag("--realtime", realtime, "Pace the board to the wall clock");
    app.add_flag("--strict", strict, "Report misuse of the chip (unclocked access, an unmodelled block, ...) and fail");
    app.add_flag("--leds", leds, "Show each change of the LEDs LD3 (green, PC9) and LD4 (blue, PC8) on stderr");
    app.add_option("--press", press_texts, "Press the user button B1 (PA0) at S seconds for MS ms (default 200; repeatable)")
        ->check(parsed_by(parse_press))
        ->type_name("S[:MS]")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--analog", analog_texts,
                   "A voltage, 0 to 3.3, on a pin for the ADC (default 0 V on every pin; repeatable)")
        ->check(parsed_by(parse_analog))
        ->type_name("PIN=VOLTS")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    const CLI::Validator listen_address(
        [](std::string& text) -> std::string {
            return parse_gdb_address(text) ? "" : fmt::format("'{}' is not [HOST:]PORT", text);
        },
        "");
    auto* gdb_opt = app.add_option("--gdb", gdb,
                                   "Serve GDB on TCP; the board waits halted for a client. On 127.0.0.1 unless\n"
                                   "HOST is given: anyone who reaches the port can read and write the board")
                        ->check(listen_address)
                        ->type_name("[HOST:]PORT");
    app.add_option("--web", web,
                   "Serve the board's live page (port 0: a free one), paced to the wall clock until\n"
                   "Ctrl-C. On 127.0.0.1 unless HOST is given: anyone who reaches the port can\n"
                   "watch and drive the board")
        ->check(listen_address)
        ->excludes(gdb_opt)
        ->type_name("[HOST:]PORT");
    app.add_flag("--no-fast-forward", no_fast_forward,
                 "Interpret every iteration of busy-poll loops (the output is the same, only slower)");
    std::string scenario_path, junit_path;
    auto* scenario_opt =
        app.add_option("--scenario", scenario_path,
                       "Run a scenario file's steps (docs/scenarios-and-campaigns.md); the board's options are the file's")
            ->type_name("FILE.yaml");
    app.add_option("--junit", junit_path, "With --scenario: write a JUnit report")->needs(scenario_opt)->type_name("FILE.xml");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "kelvane-sim: %s (see --help)\n", one_line(e.what()).c_str());
        return kExitUsage;
    }
    if (image_path.empty() && scenario_path.empty()) {
        std::fprintf(stderr, "kelvane-sim: image is required (see --help)\n");
        return kExitUsage;
    }

    RunnerOptions runner;
    runner.image_path = image_path;
    runner.end = seconds < 0 ? kNever : seconds_to_ps(seconds);
    runner.vcd_path = vcd_path;
    runner.gdb = gdb;
    runner.web = web;
    runner.timestamps = timestamps;
    runner.realtime = realtime;
    runner.leds = leds;
    runner.scenario_path = scenario_path;
    runner.junit_path = junit_path;
    VirtualBoardOptions& options = runner.session.board;
    options.board.boot = boot == "system" ? BootMode::SystemMemory : BootMode::MainFlash;
    options.board.hse_fails = hse_fail;
    if (hse_fail_at) options.board.hse_fail_at = seconds_to_ps(*hse_fail_at);
    options.board.strict = strict;
    options.board.fast_forward = !no_fast_forward;
    options.sensor = !no_sensor;
    if (temperature) options.temperature_c = *temperature;
    for (double t : unplug) options.unplug_at.push_back(seconds_to_ps(t));
    for (double t : plug) options.plug_at.push_back(seconds_to_ps(t));
    if (presence_high_us) options.sensor_timing.tPDHIGH = seconds_to_ps(*presence_high_us * 1e-6);
    if (presence_low_us) options.sensor_timing.tPDLOW = seconds_to_ps(*presence_low_us * 1e-6);
    options.bit_error_rate = bit_error_rate;
    options.seed = seed;
    options.flood = flood;
    options.console_baud = console_baud;
    for (const std::string& text : analog_texts) {
        std::string error;
        options.analog.push_back(*parse_analog(text, error));
    }
    for (const std::string& text : press_texts) {
        std::string error;
        const Press p = *parse_press(text, error);
        options.presses.push_back({seconds_to_ps(p.at_s), static_cast<Picos>(std::llround(p.hold_ms * 1e9))});
    }

    try {
        if (!profile_path.empty()) options.profile = TemperatureProfile::parse_csv(profile_path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvane-sim: --temp-profile: %s\n", one_line(e.what()).c_str());
        return kExitUsage;
    }
    if (!console_in.empty()) {
        if (console_in == "-") {
            options.console_input = read_all(std::cin);
        } else {
            std::ifstream in(console_in, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "kelvane-sim: --console-in: cannot read %s\n", console_in.c_str());
                return kExitUsage;
            }
            options.console_input = read_all(in);
        }
    }
    return runner;
}

}  // namespace ksim
