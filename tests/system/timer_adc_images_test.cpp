// The timer and ADC images on the virtual board, checked against the manuals: TIM3's PWM on the
// LED pins measured in the VCD (and by sigrok's pwm decoder), TIM2's input capture of the button's
// edge train, TIM3-triggered ADC scans into a circular DMA buffer, and the chip's temperature
// sensor converted back with the factory calibration values next to the DS18B20's reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "external_tool.hpp"
#include "image_run.hpp"
#include "session/virtual_board.hpp"
#include "soc/system_memory.hpp"

namespace kelvane_test {
namespace {

namespace fs = std::filesystem;
using ksim::Picos;
using ksim::kPsPerMs;
using ksim::kPsPerSecond;
using ksim::kPsPerUs;

// A factory calibration value, as an image reads it from system memory.
double calibration(ksim::Board& board, std::uint32_t address) { return board.peek(address, 2); }

// The ADC code of the sensor at `celsius` (VDDA 3.3 V): the line through TS_CAL1 (30 C) and
// TS_CAL2 (110 C). One code is 80 / (TS_CAL1 - TS_CAL2) degrees.
double sensor_code(ksim::Board& board, double celsius) {
    const double cal1 = calibration(board, ksim::system_memory::kTsCal1Address);
    const double cal2 = calibration(board, ksim::system_memory::kTsCal2Address);
    return cal1 + (celsius - 30) * (cal2 - cal1) / 80;
}
double degrees_per_code(ksim::Board& board) {
    return 80 / (calibration(board, ksim::system_memory::kTsCal1Address) -
                 calibration(board, ksim::system_memory::kTsCal2Address));
}

// PC8 at 25 % and PC9 at 75 % of a 1 ms period, exactly, in the trace; sigrok's pwm decoder,
// reading the same file, agrees. The first pulse starts at UG (CNT 0 < CCRx once the preloaded
// values are taken), a few cycles before CEN: it is longer and left out.
TEST(TimerAdcImages, PwmOnTheLedPinsHasItsPeriodAndDutyInTheTrace) {
    const ksim::ElfImage image = ksim::ElfImage::load(image_path("tim_pwm"));
    ksim::VirtualBoard vb({}, image);
    const fs::path path = fs::temp_directory_path() / fmt::format("kelvane-pwm-{}.vcd", ::getpid());
    {
        std::ofstream out(path);
        vb.trace_to(out);
        ASSERT_EQ(vb.run_until(20 * kPsPerMs + kPsPerUs), ksim::Cpu::Stop::Deadline);
        vb.finish_trace();
    }
    std::stringstream vcd;
    vcd << std::ifstream(path).rdbuf();
    const auto changes = read_vcd(vcd.str());
    for (const auto& [pin, high_ns] : {std::pair{"pc8", 250'000LL}, std::pair{"pc9", 750'000LL}}) {
        const auto& edges = changes.at(pin);
        // The dump value, then rise and fall once a period.
        ASSERT_GE(edges.size(), 1u + 2 * 17) << pin;
        for (std::size_t i = 3; i + 2 < edges.size(); i += 2) {
            EXPECT_EQ(edges[i].second, '1') << pin << " " << i;
            EXPECT_EQ(edges[i + 1].first - edges[i].first, high_ns) << pin << " " << i;
            EXPECT_EQ(edges[i + 2].first - edges[i].first, 1'000'000) << pin << " " << i;
        }
    }

    KELVANE_REQUIRE_PROGRAM("sigrok-cli", "sigrok-cli");
    for (const auto& [pin, duty] : {std::pair{"pc8", 25.0}, std::pair{"pc9", 75.0}}) {
        int status = 0;
        const auto lines = command_lines(
            fmt::format("sigrok-cli -I vcd:downsample=100 -i '{}' -P pwm:data={} -A pwm 2>&1", path.string(), pin),
            status);
        ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.front());
        unsigned duties = 0, periods = 0;
        const std::regex percent("pwm-1: ([0-9.]+)%"), period("pwm-1: (1000\\.0 μs|1\\.0 ms)");
        for (const std::string& line : lines) {
            std::smatch m;
            if (std::regex_match(line, m, percent)) {
                ++duties;
                EXPECT_NEAR(std::stod(m[1]), duty, 0.02) << line;  // 10 MHz samples of the trace
            } else if (std::regex_match(line, period)) {
                ++periods;
            } else {
                ADD_FAILURE() << "sigrok: " << line;
            }
        }
        EXPECT_GE(duties, 17u) << pin;
        EXPECT_EQ(periods, duties) << pin;
    }
    fs::remove(path);
}

// Presses of B1 (PA0, high while pressed) at known times: TIM2 at 1 MHz captures each rising edge
// on channel 1 and each falling edge on channel 2 (TI1 through the pair's cross input). Edges a
// whole number of microseconds apart are captured exactly that many ticks apart.
TEST(TimerAdcImages, InputCaptureOfTheButtonsEdgeTrain) {
    ImageRun run("tim_capture");
    const struct {
        Picos at, held;
    } presses[] = {{20 * kPsPerMs, 2 * kPsPerMs},
                   {25 * kPsPerMs, 500 * kPsPerUs},
                   {40'250 * kPsPerUs, 3'125 * kPsPerUs},
                   {50 * kPsPerMs, 100 * kPsPerUs}};
    for (const auto& p : presses) run.board.press_button(p.at, p.held);
    ASSERT_EQ(run.board.run_until(100 * kPsPerMs), ksim::Cpu::Stop::Deadline);
    ASSERT_EQ(run.symbol_value("rise_count"), 4u);
    ASSERT_EQ(run.symbol_value("fall_count"), 4u);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(run.symbol_value("falls", i) - run.symbol_value("rises", i), presses[i].held / kPsPerUs) << i;
        if (i > 0) {
            EXPECT_EQ(run.symbol_value("rises", i) - run.symbol_value("rises", i - 1),
                      (presses[i].at - presses[i - 1].at) / kPsPerUs)
                << i;
        }
    }
}

// TIM3's update every 1 ms triggers a scan of four channels; the DMA's half and full transfers
// (four scans each) come exactly 4 ms apart; the buffer holds the pins' voltages (VDDA x code /
// 4095, VDDA 3.3 V), the sensor's code at the die's temperature and VREFINT_CAL.
TEST(TimerAdcImages, TimerTriggeredScansFillACircularDmaBuffer) {
    ImageRun run("adc_scan_dma");
    run.board.set_pin_volts('A', 1, 1.0);
    run.board.set_pin_volts('A', 4, 2.5);
    run.board.set_die_temperature(40.0);
    std::vector<Picos> halves;
    run.board.ld3.on_change([&](bool) { halves.push_back(run.board.now()); });
    ASSERT_EQ(run.board.run_until(kPsPerSecond), ksim::Cpu::Stop::Exited);
    EXPECT_EQ(run.board.cpu.exit_status(), 0);

    ASSERT_EQ(halves.size(), 24u);
    for (std::size_t i = 1; i < halves.size(); ++i) EXPECT_EQ(halves[i] - halves[i - 1], 4 * kPsPerMs) << i;
    const double ts = sensor_code(run.board, 40.0);
    const double vrefint = calibration(run.board, ksim::system_memory::kVrefintCalAddress);
    for (unsigned scan = 0; scan < 8; ++scan) {
        const std::uint32_t word0 = run.symbol_value("samples", 2 * scan);
        const std::uint32_t word1 = run.symbol_value("samples", 2 * scan + 1);
        EXPECT_EQ(word0 & 0xFFFF, 1241u) << scan;  // 1.0 V
        EXPECT_EQ(word0 >> 16, 3102u) << scan;     // 2.5 V
        EXPECT_NEAR(word1 & 0xFFFF, ts, 0.5) << scan;
        EXPECT_EQ(word1 >> 16, vrefint) << scan;
    }
    ASSERT_EQ(run.texts().size(), 5u);
    EXPECT_EQ(run.texts()[1], "in1 0x000004D9");
    EXPECT_EQ(run.texts()[2], "in4 0x00000C1E");
}

struct Reading {
    Picos time;
    double sensor, die;
};

std::vector<Reading> temperature_lines(const ksim::VirtualBoardOptions& options) {
    const ksim::ElfImage image = ksim::ElfImage::load(image_path("die_temperature"));
    ksim::VirtualBoard vb(options, image);
    std::vector<Reading> readings;
    std::string text;
    vb.board.cpu.set_semihosting_output([&](int, std::string_view s) {
        text += s;
        std::smatch m;
        static const std::regex line("ds18b20 (-?[0-9.]+) C  die (-?[0-9.]+) C\n");
        if (!std::regex_match(text, m, line)) return;
        readings.push_back({vb.board.now(), std::stod(m[1]), std::stod(m[2])});
        text.clear();
    });
    EXPECT_EQ(vb.run_until(5 * kPsPerSecond), ksim::Cpu::Stop::Exited);
    EXPECT_EQ(text, "");
    return readings;
}

// The image's conversion (RM0091's: T = 80 / (TS_CAL2 - TS_CAL1) x (TS_DATA x VDDA / 3.3 - TS_CAL1)
// + 30, VDDA from VREFINT) gives back the set temperature within one code of the sensor; the
// DS18B20 beside it reads the same temperature at its 1/16 C.
TEST(TimerAdcImages, DieTemperatureMatchesTheSetTemperature) {
    for (const double celsius : {23.5, -10.125, 85.0}) {
        ksim::VirtualBoardOptions options;
        options.temperature_c = celsius;
        const auto readings = temperature_lines(options);
        ASSERT_EQ(readings.size(), 3u) << celsius;
        ksim::Board board;
        for (const Reading& r : readings) {
            EXPECT_NEAR(r.sensor, celsius, 0.01) << celsius;
            EXPECT_NEAR(r.die, celsius, degrees_per_code(board) + 0.01) << celsius;
        }
    }
}

// With a temperature profile the die follows it too, sampled when the ADC converts.
TEST(TimerAdcImages, DieTemperatureFollowsTheProfile) {
    std::istringstream csv("0, 20\n3, 26\n");
    ksim::VirtualBoardOptions options;
    options.profile = ksim::TemperatureProfile::parse(csv, "ramp");
    const auto readings = temperature_lines(options);
    ASSERT_EQ(readings.size(), 3u);
    ksim::Board board;
    for (const Reading& r : readings) {
        // 2 C/s: the line is written within a few milliseconds of the conversion.
        EXPECT_NEAR(r.die, options.profile->at(r.time), degrees_per_code(board) + 0.02) << r.time;
    }
    EXPECT_GT(readings[2].die - readings[0].die, 3.5);
}

// An image that calibrates and converts on HSI14 without ever setting HSI14ON: the ADC switches
// HSI14 on for itself (HSI14RDY, with HSI14ON still clear) and lets it go when disabled, and no
// finding is raised. Calibration takes HSI14's start-up (2 us, the datasheet's tSU(HSI14) maximum)
// and 83 cycles of 14 MHz (5.93 us): 7.93 us, 63.4 cycles of the 8 MHz HCLK, plus the poll loop.
TEST(TimerAdcImages, AdcSwitchesItsOwnClockOn) {
    ImageRun run("adc_own_clock");
    run.board.set_pin_volts('A', 1, 1.65);
    ASSERT_EQ(run.board.run_until(kPsPerSecond), ksim::Cpu::Stop::Exited);
    EXPECT_EQ(run.board.cpu.exit_status(), 0);
    EXPECT_EQ(run.board.diag.count(), 0u);
    const auto texts = run.texts();
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "before 0x00000000");
    const unsigned cycles = std::stoul(texts[1].substr(texts[1].find("0x")), nullptr, 16);
    EXPECT_GE(cycles, 64u) << texts[1];
    EXPECT_LE(cycles, 64u + 12u) << texts[1];
    EXPECT_EQ(texts[2], "enabled 0x00000002");  // HSI14RDY, HSI14ON clear
    EXPECT_EQ(texts[3], "in1 0x00000800");      // 1.65 V of 3.3 V
    const auto vrefint_cal = static_cast<unsigned>(calibration(run.board, ksim::system_memory::kVrefintCalAddress));
    EXPECT_EQ(texts[4], fmt::format("vrefint 0x{:08X}", vrefint_cal));
    EXPECT_EQ(texts[5], "disabled 0x00000000");
}

}  // namespace
}  // namespace kelvane_test
