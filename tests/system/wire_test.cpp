// The 1-Wire line as a logic analyser sees it: a VCD of a few cycles, decoded by sigrok's
// onewire_link and onewire_network decoders, and the master's lows measured on the same trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "external_tool.hpp"
#include "firmware_run.hpp"
#include "image_run.hpp"

namespace kelvane_test {
namespace {

namespace fs = std::filesystem;

constexpr int kCycles = 3;
constexpr double kRunSeconds = 3.4;  // three whole cycles; the fourth starts at ~3.44 s

// Dallas/Maxim CRC-8 (x^8 + x^5 + x^4 + 1, reflected), as the sensor appends to its scratchpad.
constexpr std::uint8_t crc8(const std::uint8_t* bytes, std::size_t n) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
    }
    return crc;
}
constexpr std::uint8_t kCrcVector[] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
static_assert(crc8(kCrcVector, sizeof kCrcVector) == 0xA2);

// The scratchpad after a conversion: the temperature word, the power-up TH, TL and configuration
// (12 bits), the reserved bytes FF 0C 10, and the CRC.
std::array<std::uint8_t, 9> scratchpad(std::uint16_t word) {
    std::array<std::uint8_t, 9> s = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                     0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0};
    s[8] = crc8(s.data(), 8);
    return s;
}

// Writes a VCD of the first kRunSeconds at `celsius`; removed when the test ends.
class WireTrace {
public:
    WireTrace(const std::string& name, double celsius)
        : path_(fs::temp_directory_path() / fmt::format("kelvane-wire-{}-{}.vcd", name, ::getpid())) {
        ksim::VirtualBoardOptions options;
        options.temperature_c = celsius;
        FirmwareRun run(options);
        std::ofstream out(path_);
        run.vb.trace_to(out);
        run.run_for_seconds(kRunSeconds);
        run.vb.finish_trace();
    }
    ~WireTrace() { fs::remove(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs sigrok-cli on the trace; returns its output lines (stderr too) and its exit status.
std::vector<std::string> sigrok_decode(const fs::path& vcd, int& status) {
    return command_lines(fmt::format("sigrok-cli -I vcd:downsample=100 -i '{}' -P onewire_link:owr=onewire,onewire_network "
                                     "-A onewire_network,onewire_link=warnings 2>&1",
                                     vcd.string()),
                         status);
}

// The lows of one VCD signal, in ns.
struct TraceLow {
    std::uint64_t fall, rise;
    std::uint64_t length() const { return rise - fall; }
};

std::vector<TraceLow> trace_lows(const fs::path& vcd, const std::string& signal) {
    std::ifstream in(vcd);
    std::string line, id;
    std::vector<TraceLow> lows;
    std::uint64_t now = 0, fall = 0;
    bool low = false;
    while (std::getline(in, line)) {
        if (line.rfind("$var", 0) == 0) {
            std::istringstream var(line);
            std::string dollar, type, size, code, name;
            var >> dollar >> type >> size >> code >> name;
            if (name == signal) id = code;
        } else if (!line.empty() && line[0] == '#') {
            now = std::stoull(line.substr(1));
        } else if (!id.empty() && line.size() == 1 + id.size() && line.substr(1) == id) {
            const bool is_low = line[0] == '0';
            if (is_low && !low) fall = now;
            if (!is_low && low) lows.push_back({fall, now});
            low = is_low;
        }
    }
    return lows;
}

struct WireCase {
    const char* name;
    double celsius;
    std::uint16_t word;
};

class Wire : public ::testing::TestWithParam<WireCase> {};

TEST_P(Wire, SigrokDecodesEveryCycleWithoutLinkWarnings) {
    KELVANE_REQUIRE_PROGRAM("sigrok-cli", "sigrok-cli");
    const WireTrace trace(GetParam().name, GetParam().celsius);
    int status = 0;
    const auto decoded = sigrok_decode(trace.path(), status);
    ASSERT_EQ(status, 0) << "sigrok-cli failed: " << (decoded.empty() ? "" : decoded.front());

    std::vector<std::string> cycle = {
        "Reset/presence: true", "ROM command: 0xcc 'Skip ROM'", "Data: 0x44",
        "Reset/presence: true", "ROM command: 0xcc 'Skip ROM'", "Data: 0xbe",
    };
    for (std::uint8_t b : scratchpad(GetParam().word)) cycle.push_back(fmt::format("Data: 0x{:02x}", b));
    std::vector<std::string> expected;
    for (int i = 0; i < kCycles; ++i) expected.insert(expected.end(), cycle.begin(), cycle.end());

    std::vector<std::string> network, other;
    const std::string prefix = "onewire_network-1: ";
    for (const auto& l : decoded) {
        if (l.rfind(prefix, 0) == 0)
            network.push_back(l.substr(prefix.size()));
        else
            other.push_back(l);  // onewire_link warnings, or anything sigrok complains about
    }
    EXPECT_EQ(network, expected);
    EXPECT_EQ(other, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Temperatures, Wire,
                         ::testing::Values(WireCase{"Plus21_5", 21.5, 0x0158},
                                           WireCase{"Minus10_125", -10.125, 0xFF5E}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every low on the traced net, measured from the VCD. The master's are its frames' low stretches
// at 48 MHz: reset 5 bit times at divisor 5000, write-0 9 bit times and a 1 slot the start bit at
// divisor 417; the sensor adds its presence pulse and stretches the read slots of its 0 bits. The
// trace has 1 ns resolution, so each length may be off by up to 2 ns.
TEST(WireLows, MatchTheFrameArithmetic) {
    const WireTrace trace("lows", 21.5);
    int zeros = 0;
    for (std::uint8_t b : scratchpad(0x0158)) zeros += 8 - std::popcount(b);
    struct Kind {
        const char* name;
        double ns;
        int per_cycle;
    };
    // Per cycle: CC 44 CC BE hold 16 zero and 16 one bits, then the 72 read slots.
    const std::array<Kind, 5> kinds = {
        Kind{"reset", 5 * 5000 / 0.048, 2},
        Kind{"write-0", 9 * 417 / 0.048, 16},
        Kind{"one-slot", 417 / 0.048, 16 + 72 - zeros},
        Kind{"presence", 120'000, 2},  // the sensor's tPDLOW
        Kind{"read-0", 30'000, zeros},  // held by the sensor for tHOLD0 from the master's fall
    };
    std::map<std::string, int> count;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> range;
    for (const TraceLow& low : trace_lows(trace.path(), "onewire")) {
        const Kind* kind = nullptr;
        for (const Kind& k : kinds)
            if (std::abs(static_cast<double>(low.length()) - k.ns) <= 2.0) kind = &k;
        ASSERT_NE(kind, nullptr) << "a low of " << low.length() << " ns at " << low.fall << " ns";
        ++count[kind->name];
        auto& [shortest, longest] = range.try_emplace(kind->name, low.length(), low.length()).first->second;
        shortest = std::min(shortest, low.length());
        longest = std::max(longest, low.length());
    }
    for (const Kind& k : kinds) {
        EXPECT_EQ(count[k.name], k.per_cycle * kCycles) << k.name;
        const auto [shortest, longest] = range[k.name];
        RecordProperty(fmt::format("{}_ns", k.name), fmt::format("{}..{}", shortest, longest));
    }
}

}  // namespace
}  // namespace kelvane_test
