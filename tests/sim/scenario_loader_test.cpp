// Scenario files: what the loader takes, and every fault it refuses with the line and column of
// the node at fault, before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "session/scenario.hpp"

namespace {

using namespace ksim;

struct Refused {
    const char* what;
    std::string text;
    int line, column;
    const char* message;  // a part of the message
};

std::string with_steps(const std::string& steps) { return "name: t\nboard: {temp: 21.5}\nsteps:\n" + steps; }

class ScenarioLoaderRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ScenarioLoaderRefuses, NamingLineAndColumn) {
    const Refused& c = GetParam();
    try {
        load_scenario(c.text, "case.yaml");
        FAIL() << "loaded: " << c.text;
    } catch (const ScenarioError& e) {
        EXPECT_EQ(e.line, c.line) << e.what();
        EXPECT_EQ(e.column, c.column) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        EXPECT_TRUE(std::string(e.what()).starts_with("case.yaml:" + std::to_string(c.line) + ":")) << e.what();
    }
}

const Refused kRefused[] = {
    {"YamlSyntax", "name: t\nsteps: [\n", 3, 1, "end of sequence flow not found"},
    {"NotAMapping", "- a\n- b\n", 1, 1, "a scenario is a mapping"},
    {"UnknownTopKey", "name: t\nbaord: {}\nsteps: []\n", 2, 1, "unknown key 'baord'"},
    {"NoSteps", "name: t\n", 1, 1, "no steps"},
    {"OtherVersion", "version: 2\nsteps: []\n", 1, 10, "version 1 only"},
    {"UnknownBoardOption", "board: {temp: 1, tmep: 2}\nsteps: []\n", 1, 18, "unknown key 'tmep'"},
    {"TemperatureOutOfRange", "board: {temp: 130}\nsteps: []\n", 1, 15, "130 is outside -55 to 125"},
    {"TemperatureNotANumber", "board:\n  temp: warm\nsteps: []\n", 2, 9, "must be a number"},
    {"RateOutOfRange", "board: {bit_error_rate: 1.5}\nsteps: []\n", 1, 25, "outside 0 to 1"},
    {"DurationWithoutUnit", "board: {hse_fail_at: 2.5}\nsteps: []\n", 1, 22, "with its unit"},
    {"BadBoot", "board: {boot: rom}\nsteps: []\n", 1, 15, "flash or system"},
    {"BadAnalogPin", "board: {analog: {PE1: 1}}\nsteps: []\n", 1, 18, "not a pin"},
    {"MissingProfile", "board: {temp_profile: nowhere.csv}\nsteps: []\n", 1, 23, "temp_profile"},
    {"StepsNotAList", "steps: {delay: 1s}\n", 1, 8, "steps must be a list"},
    {"UnknownStep", with_steps("  - wait-serial: x\n  - wait-seral: y\n"), 5, 5, "unknown step 'wait-seral'"},
    {"TwoStepsInOneItem", with_steps("  - delay: 1s\n    write-serial: x\n"), 5, 5, "one step per item"},
    {"StepNotAMapping", with_steps("  - delay\n"), 4, 5, "a step must be a mapping"},
    {"UnknownStepKey", with_steps("  - wait-serial: {text: a, timout: 1s}\n"), 4, 28, "unknown key 'timout'"},
    {"TextAndRegex", with_steps("  - wait-serial: {text: a, regex: b}\n"), 4, 28, "not both"},
    {"NeitherTextNorRegex", with_steps("  - wait-serial: {timeout: 1s}\n"), 4, 18, "needs text or regex"},
    {"BadRegex", with_steps("  - wait-serial: {regex: abc(d}\n"), 4, 31, "bad regex"},
    {"BadRegexQuoted", with_steps("  - wait-serial:\n      regex: \"x[\"\n"), 5, 14, "bad regex"},
    {"EmptyMatch", with_steps("  - wait-serial: {regex: \"x*\"}\n"), 4, 26, "can match empty"},
    {"EmptyText", with_steps("  - wait-serial: \"\"\n"), 4, 18, "needs a text"},
    {"TimeoutWithoutUnit", with_steps("  - wait-serial: {text: a, timeout: 2}\n"), 4, 37, "with its unit"},
    {"NegativeDuration", with_steps("  - delay: -1s\n"), 4, 12, "with its unit"},
    {"DelayAList", with_steps("  - delay: [1s]\n"), 4, 12, "must be a text"},
    {"UnknownPart", with_steps("  - set-control: {part-id: led1, control: x, value: 1}\n"), 4, 28, "unknown part 'led1'"},
    {"UnknownControl", with_steps("  - set-control: {part-id: ds18b20, control: humidity, value: 1}\n"), 4, 46,
     "no control 'humidity'"},
    {"SensorTooHot", with_steps("  - set-control: {part-id: ds18b20, control: temperature, value: 126}\n"), 4, 66,
     "outside -55 to 125"},
    {"PressedNotABool", with_steps("  - set-control: {part-id: b1, control: pressed, value: 2}\n"), 4, 57, "must be 0 or 1"},
    {"SetControlIncomplete", with_steps("  - set-control: {part-id: b1, control: pressed}\n"), 4, 18, "needs part-id"},
    {"PressOtherPart", with_steps("  - press: {part-id: b2}\n"), 4, 22, "only b1"},
    {"UnknownPin", with_steps("  - expect-pin: {pin: PA16, value: 1}\n"), 4, 23, "'PA16' is not a pin"},
    {"ExpectPinTakesNoTimeout", with_steps("  - expect-pin: {pin: PC8, value: 1, timeout: 1s}\n"), 4, 38,
     "unknown key 'timeout'"},
    {"WaitPinWithoutValue", with_steps("  - wait-pin: {pin: PC8}\n"), 4, 15, "needs pin and value"},
    {"RecordWithoutName", with_steps("  - record: {regex: a}\n"), 4, 13, "needs regex and as"},
    {"RecordNamedTwice", with_steps("  - record: {regex: a, as: x}\n  - record: {regex: b, as: x}\n"), 5, 28,
     "already kept"},
    {"KeyTwice", with_steps("  - wait-serial: {text: a, text: b}\n"), 4, 28, "given twice"},
};

INSTANTIATE_TEST_SUITE_P(Table, ScenarioLoaderRefuses, testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ScenarioLoader, ReadsEveryStepWithItsLineAndValues) {
    const Scenario s = load_scenario(R"y(name: all steps
version: 1
board: {temp: -10.125, seed: 7, presence_high_us: 45, bit_error_rate: 0.25, unplug_at: [1s, 2500ms], analog: {pa1: 1.65}}
steps:
  - wait-serial: "Hello 1wire"
  - wait-serial: {regex: "-10\\.1\\r\\n", timeout: 3s}
  - expect-serial-not: {text: "85.0", for: 5s}
  - set-control: {part-id: ds18b20, control: plugged, value: 0}
  - set-control: {part-id: b1, control: pressed, value: 1}
  - press: {part-id: b1}
  - delay: 500us
  - expect-pin: {pin: pc8, value: 1}
  - wait-pin: {pin: PC9, value: 0}
  - write-serial: "abc\r"
  - name: keep it
    record: {regex: "(?P<celsius>-?\\d+\\.\\d)", as: reading}
)y",
                                     "all.yaml");
    EXPECT_EQ(s.name, "all steps");
    EXPECT_DOUBLE_EQ(s.board.temperature_c, -10.125);
    EXPECT_EQ(s.board.seed, 7U);
    EXPECT_EQ(s.board.sensor_timing.tPDHIGH, 45 * kPsPerUs);
    EXPECT_DOUBLE_EQ(s.board.bit_error_rate, 0.25);
    EXPECT_EQ(s.board.unplug_at, (std::vector<Picos>{kPsPerSecond, 2500 * kPsPerMs}));
    ASSERT_EQ(s.board.analog.size(), 1U);
    EXPECT_EQ(s.board.analog[0].port, 'A');
    ASSERT_EQ(s.steps.size(), 11U);
    for (std::size_t i = 0; i < s.steps.size(); ++i) EXPECT_EQ(s.steps[i].line, static_cast<int>(5 + i)) << i;

    const auto& first = std::get<step::WaitSerial>(s.steps[0].action);
    EXPECT_FALSE(first.pattern.is_regex());
    EXPECT_EQ(first.timeout, kDefaultWaitTimeout);
    const auto& second = std::get<step::WaitSerial>(s.steps[1].action);
    EXPECT_TRUE(second.pattern.is_regex());
    EXPECT_EQ(second.pattern.source(), "-10\\.1\\r\\n");
    EXPECT_EQ(second.timeout, 3 * kPsPerSecond);
    EXPECT_EQ(std::get<step::ExpectSerialNot>(s.steps[2].action).window, 5 * kPsPerSecond);
    EXPECT_FALSE(std::get<step::SetPlugged>(s.steps[3].action).plugged);
    EXPECT_TRUE(std::get<step::SetButton>(s.steps[4].action).pressed);
    EXPECT_EQ(std::get<step::Press>(s.steps[5].action).hold, kDefaultPressHold);
    EXPECT_EQ(std::get<step::Delay>(s.steps[6].action).duration, 500 * kPsPerUs);
    EXPECT_EQ(std::get<step::ExpectPin>(s.steps[7].action).pin, "PC8");
    EXPECT_FALSE(std::get<step::WaitPin>(s.steps[8].action).high);
    EXPECT_EQ(std::get<step::WriteSerial>(s.steps[9].action).bytes, "abc\r");
    EXPECT_EQ(std::get<step::Record>(s.steps[10].action).name, "reading");
    EXPECT_EQ(s.steps[10].summary, "keep it (record /(?P<celsius>-?\\d+\\.\\d)/ as reading)");
}

TEST(ScenarioLoader, ParametersFillTheTextAndOverrideBoardOptions) {
    const std::string text = "board: {temp: 21.5, seed: 1}\nsteps:\n  - wait-serial: \"{expected}\\r\\n\"\n";
    const Scenario s = load_scenario(text, "p.yaml", {{"expected", "-3.0"}, {"temp", "-3"}, {"seed", "9"}});
    EXPECT_DOUBLE_EQ(s.board.temperature_c, -3.0);
    EXPECT_EQ(s.board.seed, 9U);
    EXPECT_EQ(std::get<step::WaitSerial>(s.steps[0].action).pattern.source(), "-3.0\r\n");

    try {
        load_scenario(text, "p.yaml", {{"temp", "hot"}});
        FAIL();
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("parameter temp"), std::string::npos) << e.what();
    }
}

TEST(ScenarioLoader, DurationsInEveryUnit) {
    EXPECT_EQ(parse_duration("100ns"), 100'000U);
    EXPECT_EQ(parse_duration("1.5us"), 1'500'000U);
    EXPECT_EQ(parse_duration("2 ms"), 2 * kPsPerMs);
    EXPECT_EQ(parse_duration("0.25s"), kPsPerSecond / 4);
    for (const char* bad : {"", "s", "1", "1 m", "1sec", "-1s", "nans", "1e30s", "1.5.2s"})
        EXPECT_FALSE(parse_duration(bad)) << bad;
    EXPECT_EQ(format_duration(1500 * kPsPerMs), "1500ms");
    EXPECT_EQ(format_duration(2 * kPsPerSecond), "2s");
}

TEST(ScenarioLoader, EveryShippedScenarioLoads) {
    unsigned count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KELVANE_SOURCE_DIR "/tests/scenarios")) {
        if (entry.path().extension() != ".yaml") continue;
        EXPECT_NO_THROW(load_scenario_file(entry.path().string())) << entry.path();
        ++count;
    }
    EXPECT_GT(count, 0U);
}

}  // namespace
