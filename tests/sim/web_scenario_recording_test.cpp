// A recording as a scenario file: the board's options, a delay to each action's board time, the
// action, and a delay to the end.
#include <gtest/gtest.h>

#include "web/scenario_recording.hpp"

namespace {

using namespace ksim;
using web::Command;

Command command(Command::Kind kind, double value = 0, bool flag = false, std::string text = {}) {
    return Command{.kind = kind, .value = value, .flag = flag, .text = std::move(text)};
}

TEST(WebScenarioRecording, DelaysToEachActionThenToTheEnd) {
    const std::vector<web::RecordedAction> actions = {
        {2 * kPsPerSecond, command(Command::Kind::Temperature, -10.125)},
        {2 * kPsPerSecond + 500 * kPsPerMs, command(Command::Kind::Plugged, 0, false)},
        {2 * kPsPerSecond + 500 * kPsPerMs, command(Command::Kind::Button, 0, true)},
        {2 * kPsPerSecond + 520 * kPsPerMs, command(Command::Kind::Console, 0, false, "a\"b\\c\r\n\x01")},
        {3 * kPsPerSecond, command(Command::Kind::Plugged, 0, true)},
    };
    EXPECT_EQ(web::scenario_yaml({21.5, 7, true}, actions, 4 * kPsPerSecond + 1 * kPsPerUs),
              "name: recorded\n"
              "version: 1\n"
              "board: {temp: 21.5, seed: 7}\n"
              "steps:\n"
              "  - delay: 2s\n"
              "  - set-control: {part-id: ds18b20, control: temperature, value: -10.125}\n"
              "  - delay: 500ms\n"
              "  - set-control: {part-id: ds18b20, control: plugged, value: 0}\n"
              "  - set-control: {part-id: b1, control: pressed, value: 1}\n"
              "  - delay: 20ms\n"
              "  - write-serial: \"a\\\"b\\\\c\\r\\n\\x01\"\n"
              "  - delay: 480ms\n"
              "  - set-control: {part-id: ds18b20, control: plugged, value: 1}\n"
              "  - delay: 1000001us\n");
}

TEST(WebScenarioRecording, ABoardWithoutSensorStartsUnplugged) {
    EXPECT_EQ(web::scenario_yaml({-3.5, 1, false}, {}, 0),
              "name: recorded\nversion: 1\nboard: {temp: -3.5, seed: 1}\nsteps:\n"
              "  - set-control: {part-id: ds18b20, control: plugged, value: 0}\n");
}

TEST(WebScenarioRecording, DurationsInTheLargestExactUnit) {
    EXPECT_EQ(web::scenario_duration(0), "0ns");
    EXPECT_EQ(web::scenario_duration(7 * kPsPerUs / 1000), "7ns");
    EXPECT_EQ(web::scenario_duration(1499), "1ns");  // below a nanosecond: rounded
    EXPECT_EQ(web::scenario_duration(125 * kPsPerUs), "125us");
    EXPECT_EQ(web::scenario_duration(1500 * kPsPerMs), "1500ms");
    EXPECT_EQ(web::scenario_duration(3600 * kPsPerSecond), "3600s");
}

}  // namespace
