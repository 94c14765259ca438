// Temperature profiles: the CSV format, its errors, and the interpolation.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "devices/temperature_profile.hpp"

namespace ksim {
namespace {

TemperatureProfile parse(const std::string& text) {
    std::istringstream in(text);
    return TemperatureProfile::parse(in, "room.csv");
}

Picos seconds(double s) { return static_cast<Picos>(s * static_cast<double>(kPsPerSecond)); }

TEST(TemperatureProfile, LinearBetweenPointsAndHeldOutside) {
    const auto profile = parse(
        "# seconds, celsius\n"
        "\n"
        "2, 20    # warm-up\n"
        "  4 ,-10\r\n"
        "5,+125\n"
        "6.5, -55\n");
    const std::pair<double, double> cases[] = {
        {0.0, 20.0}, {2.0, 20.0}, {3.0, 5.0}, {3.5, -2.5}, {4.0, -10.0},
        {4.5, 57.5}, {5.0, 125.0}, {5.75, 35.0}, {6.5, -55.0}, {1000.0, -55.0},
    };
    for (const auto& [s, celsius] : cases) EXPECT_DOUBLE_EQ(profile.at(seconds(s)), celsius) << s;
    EXPECT_EQ(profile.points().size(), 4U);
}

TEST(TemperatureProfile, SinglePointIsConstant) {
    const auto profile = parse("10, 21.5\n");
    EXPECT_DOUBLE_EQ(profile.at(0), 21.5);
    EXPECT_DOUBLE_EQ(profile.at(seconds(99)), 21.5);
}

TEST(TemperatureProfile, ErrorsNameFileLineAndCause) {
    const std::pair<const char*, const char*> cases[] = {
        {"0, 20\nnonsense\n", "room.csv:2: expected 'seconds, celsius', got 'nonsense'"},
        {"0, 20, 30\n", "room.csv:1: expected 'seconds, celsius', got '0, 20, 30'"},
        {"# c\nabc, 20\n", "room.csv:2: time 'abc' is not a number"},
        {"1, 20C\n", "room.csv:1: temperature '20C' is not a number"},
        {"1,\n", "room.csv:1: temperature '' is not a number"},
        {"-1, 20\n", "room.csv:1: time -1 s is negative"},
        {"0, 20\n\n5, 21\n5, 22\n", "room.csv:4: time 5 s is not after the previous point's 5 s"},
        {"0, 20\n3, 21\n2, 22\n", "room.csv:3: time 2 s is not after the previous point's 3 s"},
        {"0, 125.5\n", "room.csv:1: temperature 125.5 degC is outside -55..125 degC"},
        {"0, -56\n", "room.csv:1: temperature -56 degC is outside -55..125 degC"},
        {"0, nan\n", "room.csv:1: temperature 'nan' is not a number"},
        {"# only a comment\n\n", "room.csv: no 'seconds, celsius' points"},
        // The file's text shows printably and briefly: a backspace would erase the message.
        {"1\b\b\b\b, 20\n", "room.csv:1: time '1\\x08\\x08\\x08\\x08' is not a number"},
        {"0, 20\r\n1, 2\r0\n", "room.csv:2: temperature '2\\x0D0' is not a number"},
        {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz, 20\n",
         "room.csv:1: time 'abcdefghijklmnopqrstuvwxyzabcdefghijklmn...' is not a number"},
    };
    for (const auto& [text, message] : cases) {
        try {
            parse(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const ProfileError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(TemperatureProfile, ReadsAFileAndNamesAMissingOne) {
    const std::string path = ::testing::TempDir() + "kelvane_profile.csv";
    std::ofstream(path) << "0, 10\n10, 20\n";
    EXPECT_DOUBLE_EQ(TemperatureProfile::parse_csv(path).at(seconds(2.5)), 12.5);
    try {
        TemperatureProfile::parse_csv(path + ".missing");
        ADD_FAILURE() << "opened a missing file";
    } catch (const ProfileError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(path + ".missing: cannot open", 0), 0U) << e.what();
    }
}

}  // namespace
}  // namespace ksim
