// A sensor that gets read bits wrong: every value printed is still the one it measured, and the
// cycles whose scratchpad arrived damaged say "read error".
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "cycle_log.hpp"
#include "firmware_run.hpp"

namespace kelvane_test {
namespace {

struct BitErrorCase {
    const char* name;
    double rate;
    std::uint64_t seed;
    unsigned cycles;
};

void PrintTo(const BitErrorCase& c, std::ostream* os) { *os << c.name; }

constexpr double kCycleSeconds = 1.12;  // a little over one cycle with a sensor
// A ramp through zero, so that consecutive cycles measure different values and a stale or
// damaged one cannot pass for the right one.
constexpr double kFromCelsius = -12.0;
constexpr double kToCelsius = 40.0;
constexpr const char* kReadError = "read error";

class CorruptedReads : public ::testing::TestWithParam<BitErrorCase> {};

TEST_P(CorruptedReads, PrintsTheMeasuredValueOrReadError) {
    const BitErrorCase& row = GetParam();
    const double run_seconds = row.cycles * kCycleSeconds;
    const auto profile = faults::make_profile({{0.0, kFromCelsius}, {run_seconds, kToCelsius}});
    ksim::VirtualBoardOptions options;
    options.profile = profile;
    options.bit_error_rate = row.rate;
    options.seed = row.seed;
    FirmwareRun run(options);
    faults::ResetLog log(run.vb.board);
    run.run_for_seconds(run_seconds);

    const auto lines = run.lines();
    const auto cycles = faults::cycles(log);
    ASSERT_GE(lines.size(), row.cycles);
    ASSERT_GE(cycles.size(), lines.size());
    EXPECT_LE(cycles.size(), lines.size() + 1) << "a cycle went unprinted";

    unsigned values = 0;
    unsigned read_errors = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string printed = i == 0 ? lines[i].text.substr(std::string("Hello 1wire").size()) : lines[i].text;
        if (printed == kReadError) {
            ++read_errors;
            continue;
        }
        const auto expected = faults::reading_texts_between(profile, cycles[i].convert.fall, cycles[i].read.rise);
        EXPECT_TRUE(expected.contains(printed))
            << "cycle " << i << " printed \"" << printed << "\", measured " << *expected.begin();
        ++values;
    }
    EXPECT_GT(read_errors, 0U) << "no damaged scratchpad reached the firmware";
    EXPECT_GT(values, 0U);
    RecordProperty("values", static_cast<int>(values));
    RecordProperty("read_errors", static_cast<int>(read_errors));
}

std::string case_name(const ::testing::TestParamInfo<BitErrorCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, CorruptedReads,
                         ::testing::Values(BitErrorCase{"rate_1e_2_100_cycles", 1e-2, 11, 100},
                                           BitErrorCase{"rate_1e_3_300_cycles", 1e-3, 21, 300},
                                           BitErrorCase{"rate_5e_3_300_cycles", 5e-3, 22, 300},
                                           BitErrorCase{"rate_2e_2_300_cycles", 2e-2, 23, 300}),
                         case_name);

}  // namespace
}  // namespace kelvane_test
