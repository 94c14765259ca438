// Scenario steps on the real firmware: each wait an exact stop, failures at the board time they
// became certain, records and the console cursor as the file's reader expects.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "firmware_run.hpp"
#include "session/scenario_runner.hpp"

namespace {

using namespace ksim;

struct Ran {
    Scenario scenario;
    std::unique_ptr<Session> session;
    ScenarioResult result;
};

Ran run(const std::string& text, const ElfImage& image = kelvane_test::FirmwareRun::image()) {
    Ran r{load_scenario(text, "t.yaml"), nullptr, {}};
    r.session = std::make_unique<Session>(image, SessionOptions{r.scenario.board});
    r.result = run_scenario(*r.session, r.scenario);
    return r;
}

const std::string kHeader = "name: t\nboard: {temp: 21.5}\nsteps:\n";

// A session's run stops at the instruction boundary where its condition became true or its
// deadline passed: at most one instruction (and an exception entry before it) after the event.
void expect_stopped_at(Picos stop, Picos event) {
    EXPECT_GE(stop, event);
    EXPECT_LT(stop - event, kPsPerUs) << "stopped " << stop - event << " ps after the event";
}

TEST(ScenarioRunner, AWaitStopsAtTheByteThatCompletesItsMatch) {
    const Ran r = run(kHeader + "  - wait-serial: \"Hello 1wire\"\n");
    ASSERT_TRUE(r.result.passed) << r.result.message;
    const Session& s = *r.session;
    EXPECT_EQ(s.console_text(), "Hello 1wire");
    expect_stopped_at(r.result.board_time, s.console_times().back());
    EXPECT_EQ(r.result.steps[0].end, r.result.board_time);
}

TEST(ScenarioRunner, EachWaitSearchesAfterThePreviousMatch) {
    const Ran r = run(kHeader + "  - wait-serial: \"21.5\\r\\n\"\n  - wait-serial: \"21.5\\r\\n\"\n"
                                "  - wait-serial: {regex: \"\\\\d\\\\r\\\\n\"}\n");
    ASSERT_TRUE(r.result.passed) << r.result.message;
    const auto& steps = r.result.steps;
    // One reading a cycle: each wait ends a cycle (about 1.11 s) after the one before.
    EXPECT_NEAR(static_cast<double>(steps[1].end - steps[0].end) / 1e12, 1.113, 0.002);
    EXPECT_NEAR(static_cast<double>(steps[2].end - steps[1].end) / 1e12, 1.113, 0.002);
    EXPECT_EQ(r.session->console_text(), "Hello 1wire21.5\r\n21.5\r\n21.5\r\n");
}

TEST(ScenarioRunner, AWaitThatTimesOutFailsAtItsDeadlineAndLaterStepsDoNotRun) {
    const Ran r = run(kHeader + "  - wait-serial: Hello\n  - wait-serial: {text: \"22.0\", timeout: 2s}\n"
                                "  - delay: 1s\n");
    EXPECT_FALSE(r.result.passed);
    ASSERT_EQ(r.result.failed_step, 1U);
    EXPECT_EQ(r.result.message, "not seen within 2s");
    expect_stopped_at(r.result.board_time, r.result.steps[0].end + 2 * kPsPerSecond);
    EXPECT_EQ(r.result.steps[2].state, StepOutcome::State::NotRun);
    const std::string report = describe_failure(r.scenario, r.result, r.session->console_text());
    EXPECT_NE(report.find("t.yaml:5: step 2 failed: wait-serial \"22.0\": not seen within 2s"), std::string::npos)
        << report;
    EXPECT_NE(report.find("board time: 2.102"), std::string::npos) << report;
    EXPECT_NE(report.find("console tail: \"Hello 1wire21.5\\r\\n\""), std::string::npos) << report;
}

TEST(ScenarioRunner, ExpectSerialNotFailsWhenTheTextAppears) {
    const Ran r = run(kHeader + "  - expect-serial-not: {regex: \"21\\\\.\\\\d\", for: 5s}\n");
    ASSERT_EQ(r.result.failed_step, 0U);
    const Session& s = *r.session;
    // Stopped at the '5' that completed the match.
    EXPECT_EQ(s.console_text(), "Hello 1wire21.5");
    expect_stopped_at(r.result.board_time, s.console_times().back());
    // The message names the byte's own time, not the stop's.
    EXPECT_EQ(r.result.message, fmt::format("seen at {:.6f} s: \"21.5\"", static_cast<double>(s.console_times().back()) / 1e12));

    const Ran quiet = run(kHeader + "  - expect-serial-not: {text: \"85.0\", for: 5s}\n");
    EXPECT_TRUE(quiet.result.passed) << quiet.result.message;
    expect_stopped_at(quiet.result.board_time, 5 * kPsPerSecond);
}

TEST(ScenarioRunner, RecordsKeepTheFirstGroupOrTheWholeMatch) {
    const Ran r = run("board: {temp: -10.125}\nsteps:\n"
                      "  - record: {regex: \"(?P<celsius>-?\\\\d+\\\\.\\\\d)\\\\r\\\\n\", as: first}\n"
                      "  - set-control: {part-id: ds18b20, control: temperature, value: 3.5}\n"
                      "  - wait-serial: {text: \"3.5\\r\\n\", timeout: 3s}\n"
                      "  - record: {regex: \"\\\\d\\\\.5\\\\r\", as: whole}\n");
    ASSERT_TRUE(r.result.passed) << r.result.message;
    EXPECT_EQ(r.result.records,
              (std::vector<std::pair<std::string, std::string>>{{"first", "-10.1"}, {"whole", "3.5\r"}}));
}

TEST(ScenarioRunner, SensorControlsChangeWhatTheBoardPrints) {
    const Ran r = run(kHeader + "  - wait-serial: \"21.5\\r\\n\"\n"
                                "  - set-control: {part-id: ds18b20, control: plugged, value: 0}\n"
                                "  - wait-serial: {text: \"no sensor\\r\\n\", timeout: 2.5s}\n"
                                "  - set-control: {part-id: ds18b20, control: plugged, value: 1}\n"
                                "  - set-control: {part-id: ds18b20, control: temperature, value: 50}\n"
                                "  - wait-serial: {text: \"50.0\\r\\n\", timeout: 3.5s}\n");
    EXPECT_TRUE(r.result.passed) << r.result.message;
}

// The firmware ignores console input, so its start bit on PA10 shows it was sent.
TEST(ScenarioRunner, WriteSerialDrivesTheBoardsReceiveLine) {
    const std::string wait_start_bit = "  - wait-pin: {pin: PA10, value: 0, timeout: 1ms}\n";
    const Ran typed = run(kHeader + "  - delay: 200ms\n  - write-serial: \"a\"\n" + wait_start_bit +
                          "  - wait-pin: {pin: PA10, value: 1, timeout: 100us}\n");
    EXPECT_TRUE(typed.result.passed) << typed.result.message;
    const Ran idle = run(kHeader + "  - delay: 200ms\n" + wait_start_bit);
    EXPECT_EQ(idle.result.failed_step, 1U);
    EXPECT_EQ(idle.result.message, "PA10 did not become 0 within 1ms");
}

TEST(ScenarioRunner, PinsAndTheButtonOnTheDiscoveryDemo) {
    const ElfImage demo = ElfImage::load(KELVANE_TEST_IMAGE_DIR "/discovery_demo.elf");
    const Ran r = run("steps:\n"
                      "  - wait-pin: {pin: PC9, value: 1, timeout: 300ms}\n"
                      "  - expect-pin: {pin: PC8, value: 0}\n"
                      "  - press: {part-id: b1, ms: 50}\n"
                      "  - wait-pin: {pin: PC8, value: 1, timeout: 10us}\n",
                      demo);
    ASSERT_TRUE(r.result.passed) << r.result.message;
    // LD3's first change: the crystal's start-up and the PLL's lock, then 250 SysTick periods.
    EXPECT_NEAR(static_cast<double>(r.result.steps[0].end) / 1e12, 0.252333, 1e-6);
    // The EXTI interrupt's entry and handler after the press.
    EXPECT_LT(r.result.steps[3].end - r.result.steps[2].end, 2 * kPsPerUs);

    const Ran wrong = run("steps:\n  - delay: 300ms\n  - expect-pin: {pin: PC8, value: 1}\n", demo);
    EXPECT_EQ(wrong.result.failed_step, 1U);
    EXPECT_EQ(wrong.result.message, "PC8 is 0, expected 1");
}

TEST(ScenarioRunner, AnImageThatExitsFailsTheWaitWithItsStatus) {
    const ElfImage image = ElfImage::load(KELVANE_TEST_IMAGE_DIR "/runner_exit.elf");
    const Ran r = run("steps:\n  - wait-serial: never\n", image);
    EXPECT_EQ(r.result.failed_step, 0U);
    EXPECT_NE(r.result.message.find("the image exited with status 7"), std::string::npos) << r.result.message;
}

}  // namespace
