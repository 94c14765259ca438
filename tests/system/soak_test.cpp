// Hours of board time with the sensor coming and going and its read bits going wrong now and
// then: the cycle never stalls, every cycle prints its line, and no line is wrong. An hour runs with
// every test (seconds, with the fast-forward); a day with the long ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cycle_log.hpp"
#include "devices/seeded_random.hpp"
#include "firmware_run.hpp"

namespace kelvane_test {
namespace {

constexpr std::uint64_t kSeed = 0x50A4;
constexpr double kBitErrorRate = 3e-3;
// Absences last longer than a cycle's conversion wait: a shorter one, starting and ending between
// a cycle's two resets, would leave both resets answered and the scratchpad at its power-up value.
constexpr double kShortestAbsence = 1.5;
constexpr double kLongestAbsence = 40.0;
constexpr double kShortestPresence = 20.0;
constexpr double kLongestPresence = 240.0;
constexpr ksim::Picos kTickPs = ksim::kPsPerMs;
// An event this close to a reset may or may not have been seen by it (presence window included).
constexpr ksim::Picos kEventWindow = ksim::kPsPerMs;

double uniform(ksim::SeededRandom& random, double from, double to) { return from + random.unit() * (to - from); }

struct Absence {
    ksim::Picos unplug;
    ksim::Picos plug;
};

// Line period of a quiet board, with or without its sensor.
ksim::Picos quiet_period(bool sensor) {
    ksim::VirtualBoardOptions options;
    options.sensor = sensor;
    FirmwareRun run(options);
    run.run_for_seconds(4.0);
    const auto lines = run.lines();
    return lines.back().end - lines[lines.size() - 2].end;
}

std::string reading_part(const std::vector<ConsoleLine>& lines, std::size_t i) {
    return i == 0 ? lines[0].text.substr(std::string("Hello 1wire").size()) : lines[i].text;
}

class Soak : public ::testing::TestWithParam<double> {};

TEST_P(Soak, UnplugsAndBitErrors) {
    const double soak_seconds = GetParam() * 3600.0;
    const ksim::Picos with_sensor = quiet_period(true);
    const ksim::Picos without_sensor = quiet_period(false);

    ksim::SeededRandom random(kSeed);
    std::vector<ksim::TemperatureProfile::Point> points;
    for (double t = 0; t <= soak_seconds + 300; t += 300) points.push_back({t, uniform(random, -40.0, 70.0)});
    const auto profile = faults::make_profile(points);

    ksim::VirtualBoardOptions options;
    options.profile = profile;
    options.bit_error_rate = kBitErrorRate;
    options.seed = kSeed;
    std::vector<Absence> absences;
    for (double t = uniform(random, 5.0, 60.0); t < soak_seconds;) {
        const double back = t + uniform(random, kShortestAbsence, kLongestAbsence);
        absences.push_back({seconds(t), seconds(back)});
        options.unplug_at.push_back(seconds(t));
        options.plug_at.push_back(seconds(back));
        t = back + uniform(random, kShortestPresence, kLongestPresence);
    }

    FirmwareRun run(options);
    faults::ResetLog log(run.vb.board);
    run.run_for_seconds(soak_seconds);
    const ksim::Picos end = run.vb.board.now();

    const auto lines = run.lines();
    const auto cycles = faults::cycles(log);
    ASSERT_FALSE(lines.empty());
    // Every cycle printed, none stalled: the lines keep the pace of the quiet board's cycles.
    EXPECT_GE(cycles.size(), lines.size());
    EXPECT_LE(cycles.size(), lines.size() + 1) << "a cycle went unprinted";
    EXPECT_LT(end - lines.back().end, with_sensor + kTickPs) << "no line near the end";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const ksim::Picos gap = lines[i].end - lines[i - 1].end;
        EXPECT_GE(gap, without_sensor - kTickPs) << "line " << i;
        EXPECT_LE(gap, with_sensor + kTickPs) << "line " << i;
    }

    // A reset finds the sensor if it is there throughout the reset and its presence window.
    enum class Seen { Yes, No, Either };
    auto seen_by = [&](const faults::Pulse& reset) {
        for (const Absence& a : absences) {
            const bool near = [&] {
                for (ksim::Picos e : {a.unplug, a.plug})
                    if (e + kEventWindow > reset.fall && e < reset.rise + kEventWindow) return true;
                return false;
            }();
            if (near) return Seen::Either;
            if (reset.fall >= a.unplug && reset.fall < a.plug) return Seen::No;
        }
        return Seen::Yes;
    };

    unsigned values = 0, read_errors = 0, no_sensor = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string printed = reading_part(lines, i);
        const Seen convert = seen_by(cycles[i].convert);
        const Seen read = seen_by(cycles[i].read);
        const bool must_miss = convert == Seen::No || read == Seen::No;
        const bool may_miss = must_miss || convert == Seen::Either || read == Seen::Either;
        if (printed == "no sensor") {
            ++no_sensor;
            EXPECT_TRUE(may_miss) << "cycle " << i << " at " << to_ms(lines[i].end) << " ms lost a present sensor";
            continue;
        }
        EXPECT_FALSE(must_miss) << "cycle " << i << " at " << to_ms(lines[i].end) << " ms printed \"" << printed
                                << "\" without its sensor";
        if (printed == "read error") {
            ++read_errors;
            continue;
        }
        const auto expected = faults::reading_texts_between(profile, cycles[i].convert.fall, cycles[i].read.rise);
        EXPECT_TRUE(expected.contains(printed))
            << "cycle " << i << " at " << to_ms(lines[i].end) << " ms printed \"" << printed << "\", measured "
            << *expected.begin();
        ++values;
    }
    EXPECT_GT(read_errors, 0U);
    EXPECT_GT(no_sensor, 0U);
    RecordProperty("cycles", static_cast<int>(lines.size()));
    RecordProperty("values", static_cast<int>(values));
    RecordProperty("read_errors", static_cast<int>(read_errors));
    RecordProperty("no_sensor", static_cast<int>(no_sensor));
    RecordProperty("unplugs", static_cast<int>(absences.size()));
}

std::string hours(const ::testing::TestParamInfo<double>& info) {
    return std::to_string(static_cast<int>(info.param)) + "h";
}

INSTANTIATE_TEST_SUITE_P(OneHour, Soak, ::testing::Values(1.0), hours);
// A day of board time: run with the long tests.
INSTANTIATE_TEST_SUITE_P(Long, Soak, ::testing::Values(24.0), hours);

}  // namespace
}  // namespace kelvane_test
