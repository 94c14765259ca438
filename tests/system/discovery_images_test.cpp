// Small images written for the Discovery board's blocks, run on the virtual board and checked
// against the manual: the button through EXTI (interrupts and events), the reset-cause flags of a
// chain of resets with the watchdogs' timeouts, Stop mode left by the button, the CRC check
// value, and the demonstration (LED blink, button, fed watchdog) read back from its waveform.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image_run.hpp"
#include "session/virtual_board.hpp"

namespace kelvane_test {
namespace {

using ksim::Board;
using ksim::ElfImage;
using ksim::Picos;
using ksim::kPsPerMs;
using ksim::kPsPerSecond;
using ksim::kPsPerUs;

TEST(DiscoveryImages, ButtonEdgesReachTheHandlerOneInterruptEach) {
    ImageRun run("exti_edges");
    // Presses from 20 us to 300 ms: the button's edges are clean, so each one is one interrupt.
    const Picos presses[][2] = {{10 * kPsPerMs, 20 * kPsPerUs},
                                {20 * kPsPerMs, kPsPerMs},
                                {50 * kPsPerMs, 300 * kPsPerMs},
                                {400 * kPsPerMs, 50 * kPsPerMs}};
    std::vector<Picos> edges;
    for (const auto& p : presses) {
        run.board.press_button(p[0], p[1]);
        edges.push_back(p[0]);
        edges.push_back(p[0] + p[1]);
    }
    std::vector<std::pair<Picos, bool>> led;
    run.board.ld4.on_change([&](bool lit) { led.emplace_back(run.board.scheduler.now(), lit); });
    ASSERT_EQ(run.board.run_until(kPsPerSecond), ksim::Cpu::Stop::Deadline);

    ASSERT_EQ(led.size(), edges.size());
    for (std::size_t i = 0; i < led.size(); ++i) {
        EXPECT_EQ(led[i].second, i % 2 == 0) << i;
        // Exception entry (16 cycles) and a few instructions at 8 MHz: well under 10 us.
        EXPECT_GE(led[i].first, edges[i]) << i;
        EXPECT_LT(led[i].first - edges[i], 10 * kPsPerUs) << i;
    }
    EXPECT_EQ(run.symbol_value("rising_edges"), 4u);
    EXPECT_EQ(run.symbol_value("falling_edges"), 4u);
}

TEST(DiscoveryImages, AnEventLineWakesWfeWithoutAnInterrupt) {
    ImageRun run("wfe_event");
    for (Picos at : {100 * kPsPerMs, 200 * kPsPerMs, 300 * kPsPerMs}) run.board.press_button(at, 20 * kPsPerMs);
    std::vector<Picos> toggles;
    run.board.ld4.on_change([&](bool) { toggles.push_back(run.board.scheduler.now()); });
    run.board.run_until(50 * kPsPerMs);
    EXPECT_TRUE(run.board.cpu.sleeping());
    run.board.run_until(kPsPerSecond);
    EXPECT_TRUE(run.board.cpu.sleeping());
    EXPECT_EQ(run.symbol_value("wakes"), 3u);
    ASSERT_EQ(toggles.size(), 3u);
    for (std::size_t i = 0; i < toggles.size(); ++i) EXPECT_LT(toggles[i] - (i + 1) * 100 * kPsPerMs, 10 * kPsPerUs);
    EXPECT_EQ(run.board.cpu.exceptions().active(), 0u);
    EXPECT_EQ(run.board.exti.pending(), 0u);  // events leave no pending bit
}

TEST(DiscoveryImages, ResetFlagsOfEachCauseAndTheWatchdogTimeouts) {
    ImageRun run("reset_causes");
    ASSERT_EQ(run.board.run_until(kPsPerSecond), ksim::Cpu::Stop::Exited);
    EXPECT_EQ(run.board.cpu.exit_status(), 0);
    // RCC_CSR: PORRSTF|PINRSTF at power-on, then SFTRSTF, IWDGRSTF, WWDGRSTF, each with PINRSTF
    // (an internal reset drives NRST low); RMVF empties the flags in between.
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"flags 0x0C000000", "flags 0x14000000", "iwdg started",
                                                     "flags 0x24000000", "wwdg started", "flags 0x44000000"}));
    ASSERT_EQ(run.lines.size(), 6u);
    // IWDG: (63 + 1) counts of LSI / 4 = 6.4 ms after the reload; WWDG: 4096 / 8 MHz per count,
    // 0x7F down to 0x3F = 64 counts = 32.768 ms. Each watchdog was armed just before its line;
    // every boot takes as long to its first line as the power-on one did.
    const Picos boot = run.lines[0].time;
    const Picos iwdg = run.lines[3].time - boot - run.lines[2].time;
    const Picos wwdg = run.lines[5].time - boot - run.lines[4].time;
    EXPECT_LE(iwdg, 6400 * kPsPerUs);
    EXPECT_GT(iwdg, 6395 * kPsPerUs);
    EXPECT_LE(wwdg, 32'768 * kPsPerUs);
    EXPECT_GT(wwdg, 32'763 * kPsPerUs);
}

TEST(DiscoveryImages, StopModeStopsTheClocksUntilTheButtonAndWakesOnHsi) {
    ImageRun run("stop_wakeup");
    run.board.press_button(300 * kPsPerMs, 50 * kPsPerMs);
    run.board.run_until(200 * kPsPerMs);
    ASSERT_EQ(run.texts(), std::vector<std::string>{"stopping"});
    EXPECT_EQ(run.board.pwr.mode(), ksim::Pwr::Mode::Stop);
    EXPECT_EQ(run.board.clocks.hclk_hz(), 0u);
    run.board.run_until(300 * kPsPerMs - 1);
    EXPECT_EQ(run.board.pwr.mode(), ksim::Pwr::Mode::Stop);
    run.board.run_until(300 * kPsPerMs + 5 * kPsPerUs);  // the press: awake, on the HSI
    EXPECT_EQ(run.board.pwr.mode(), ksim::Pwr::Mode::Run);
    EXPECT_EQ(run.board.clocks.hclk_hz(), 8'000'000u);
    ASSERT_EQ(run.board.run_until(kPsPerSecond), ksim::Cpu::Stop::Exited);
    // No SysTick interrupt while the clocks were stopped; SYSCLK back on the HSI (SWS = 00), the
    // HSE and the PLL off, as "when exiting Stop mode ... the HSI RC oscillator is selected".
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"stopping", "ticks while stopped 0x00000000", "sws 0x00000000",
                                                     "hseon pllon 0x00000000"}));
    EXPECT_GT(run.lines[1].time, 300 * kPsPerMs);
    EXPECT_LT(run.lines[1].time, 300 * kPsPerMs + 200 * kPsPerUs);
}

TEST(DiscoveryImages, CrcUnitGivesTheCheckValues) {
    ImageRun run("crc_check");
    ASSERT_EQ(run.board.run_until(kPsPerSecond), ksim::Cpu::Stop::Exited);
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"crc-32 0xCBF43926", "plain 0x0376E6E7"}));
    EXPECT_EQ(run.board.cpu.exit_status(), 0);
}

TEST(DiscoveryImages, DemonstrationBlinksTogglesAndKeepsTheWatchdogFed) {
    ksim::VirtualBoardOptions options;
    const ElfImage image = ElfImage::load(image_path("discovery_demo"));
    ksim::VirtualBoard vb(options, image);
    std::string printed;
    vb.board.cpu.set_semihosting_output([&](int, std::string_view text) { printed += text; });
    std::ostringstream trace;
    vb.trace_to(trace);
    vb.board.press_button(600 * kPsPerMs, 200 * kPsPerMs);
    vb.board.press_button(1300 * kPsPerMs, 200 * kPsPerMs);
    ASSERT_EQ(vb.run_until(2100 * kPsPerMs), ksim::Cpu::Stop::Deadline);
    vb.finish_trace();

    EXPECT_EQ(printed, "discovery demo\n");  // one boot: the IWDG (100 ms) never ran out
    auto changes = read_vcd(trace.str());
    // LD3 (PC9): a change every 250 SysTick periods of 1 ms at 48 MHz, exactly.
    const auto& ld3 = changes["pc9"];
    ASSERT_EQ(ld3.size(), 9u);  // its dump value, then 0.25 s ... 2.0 s
    for (std::size_t i = 2; i < ld3.size(); ++i) {
        EXPECT_EQ(ld3[i].first - ld3[i - 1].first, 250'000'000) << i;
        EXPECT_NE(ld3[i].second, ld3[i - 1].second) << i;
    }
    // LD4 (PC8): toggled by each press's rising edge, within microseconds, and not on release.
    const auto& ld4 = changes["pc8"];
    ASSERT_EQ(ld4.size(), 3u);  // its dump value, then two changes
    EXPECT_EQ(ld4[0], (std::pair<long long, char>{0, '0'}));
    EXPECT_EQ(ld4[1].second, '1');
    EXPECT_EQ(ld4[2].second, '0');
    EXPECT_LT(ld4[1].first - 600'000'000, 5'000);
    EXPECT_LT(ld4[2].first - 1'300'000'000, 5'000);
    // The button's pin is in the trace; pins nobody touched are not.
    EXPECT_EQ(changes["pa0"].size(), 5u);
    EXPECT_EQ(trace.str().find(" pb5 "), std::string::npos);
}

}  // namespace
}  // namespace kelvane_test
