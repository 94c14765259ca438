// The 1-Wire and console drivers under edge-case calls, on the virtual board: the probe image
// (tests/firmware/driver_probe.cpp) runs its cases once with the DS18B20 on the wire and once
// without, and ends each case with a semihosting line. What the wire, the console terminal and the
// bus saw between two lines belongs to the case that the second one closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "devices/onewire_crc.hpp"
#include "line_lows.hpp"
#include "session/virtual_board.hpp"

namespace kelvane_test {
namespace {

using ksim::Picos;

constexpr std::uint8_t kCanary = 0xA5;  // the probe's data fill before every 1-Wire case
constexpr std::uint32_t kDmaCh4Ccr = 0x4002'0044, kDmaCh5Ccr = 0x4002'0058, kDmaCcrEn = 0x1;
constexpr std::uint32_t kUsart1 = 0x4001'3800, kUsartSize = 0x400, kIcrOffset = 0x20;

struct Case {
    std::vector<std::uint32_t> values;  // the line's numbers, in order
    Picos from = 0, to = 0;             // the previous line's time, this line's time
    bool contains(Picos t) const { return t > from && t <= to; }
};

class ProbeRun {
public:
    explicit ProbeRun(bool sensor) {
        static const ksim::ElfImage image = ksim::ElfImage::load(KELVANE_DRIVER_PROBE_ELF);
        ksim::VirtualBoardOptions options;
        options.sensor = sensor;
        vb_ = std::make_unique<ksim::VirtualBoard>(options, image);
        auto& board = vb_->board;
        wire_ = std::make_unique<LineLows>(board.onewire, board.scheduler);
        vb_->on_console_byte([this](std::uint8_t b, Picos t) { console_.emplace_back(b, t); });
        board.cpu.set_semihosting_output([this](int, std::string_view text) { mark(text); });
        board.bus.record(true);
        stop_ = board.run_until(5 * ksim::kPsPerSecond);
    }

    // "" when the image reached its exit call, with status 0, and the board reported nothing.
    std::string trouble() const {
        if (stop_ != ksim::Cpu::Stop::Exited) return "the probe did not exit";
        if (vb_->board.cpu.exit_status() != 0) return "exit status " + std::to_string(vb_->board.cpu.exit_status());
        const auto& reports = vb_->board.diag.reports();
        return reports.empty() ? "" : reports.front().message;
    }

    const Case& at(const std::string& name) const {
        const auto it = cases_.find(name);
        EXPECT_NE(it, cases_.end()) << "the probe printed no line " << name;
        static const Case none;
        return it == cases_.end() ? none : it->second;
    }

    std::vector<std::uint8_t> console_bytes(const Case& c) const {
        std::vector<std::uint8_t> out;
        for (const auto& [b, t] : console_)
            if (c.contains(t)) out.push_back(b);
        return out;
    }

    std::vector<Low> wire_lows(const Case& c) const {
        std::vector<Low> out;
        for (const Low& low : wire_->lows())
            if (c.contains(low.fall)) out.push_back(low);
        return out;
    }

    // Writes that enable the 1-Wire driver's DMA channels (each burst enables both).
    int channel_enables(const Case& c) const {
        return count(c, [](const ksim::AccessRecord& r) {
            return r.write && (r.address == kDmaCh4Ccr || r.address == kDmaCh5Ccr) && (r.value & kDmaCcrEn) != 0;
        });
    }

    // Bits written into USART1->ICR.
    std::uint32_t usart1_icr_clears(const Case& c) const {
        std::uint32_t bits = 0;
        for (const auto& r : vb_->board.bus.records())
            if (c.contains(r.time) && r.write && r.address == kUsart1 + kIcrOffset) bits |= r.value;
        return bits;
    }

    int usart1_writes(const Case& c) const {
        return count(c, [](const ksim::AccessRecord& r) { return r.write && r.address - kUsart1 < kUsartSize; });
    }

private:
    void mark(std::string_view text) {
        std::istringstream in{std::string(text)};
        std::string name, token;
        in >> name;
        Case c{{}, last_mark_, vb_->board.now()};
        while (in >> token) c.values.push_back(static_cast<std::uint32_t>(std::stoul(token, nullptr, 16)));
        last_mark_ = c.to;
        cases_[name] = c;
        // The typist of the overrun case: two bytes while the probe masks interrupts, one after.
        if (name == "overrun_masked") vb_->terminal.send({'1', '2'});
        if (name == "overrun") vb_->terminal.send({'3'});
    }

    template <typename Pred>
    int count(const Case& c, Pred pred) const {
        const auto& records = vb_->board.bus.records();
        return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const ksim::AccessRecord& r) {
            return c.contains(r.time) && pred(r);
        }));
    }

    std::unique_ptr<ksim::VirtualBoard> vb_;
    std::unique_ptr<LineLows> wire_;
    std::vector<std::pair<std::uint8_t, Picos>> console_;
    std::map<std::string, Case> cases_;
    Picos last_mark_ = 0;
    ksim::Cpu::Stop stop_{};
};

// Each run made once, when a test first needs it.
const ProbeRun& probe(bool sensor) {
    if (sensor) {
        static const ProbeRun with(true);
        return with;
    }
    static const ProbeRun without(false);
    return without;
}

const char* board_name(bool sensor) { return sensor ? "WithSensor" : "NoSensor"; }

TEST(DriverProbe, RunsToItsExitWithoutAFinding) {
    for (bool sensor : {true, false}) EXPECT_EQ(probe(sensor).trouble(), "") << board_name(sensor);
}

// --- 1-Wire ----------------------------------------------------------------------------------

constexpr double kResetLowUs = 480;  // a low this long is a reset; a slot's low is under 100 us
constexpr double kSlotLowUs = 100;

double us(const Low& low) { return static_cast<double>(low.length()) / ksim::kPsPerUs; }

TEST(OneWireReset, LeavesUsart2EnabledAtTheSlotDivisor) {
    for (bool sensor : {true, false}) {
        const auto& v = probe(sensor).at("reset").values;
        ASSERT_EQ(v.size(), 3u);
        EXPECT_EQ(v[0], sensor ? 1u : 3u) << board_name(sensor);  // OW_OK, OW_NO_DEVICE
        EXPECT_EQ(v[1], 417u) << "USART2 BRR";
        EXPECT_EQ(v[2], 1u) << "USART2 UE";
    }
}

struct SendCase {
    const char* name;
    bool sensor;
    std::uint32_t result;
    std::vector<std::uint8_t> stored;  // data's head after the call; the rest keeps the canary
    int bursts;                        // DMA bursts started
    int bytes_on_wire;                 // bursts whose eight slots reached the line
    int resets;
};

std::vector<SendCase> send_cases() {
    // The bus is silent in both runs for these: no reset, and the sensor idle.
    const std::vector<SendCase> quiet_bus = {
        // USART2 stays disabled until the first reset, so the first burst never completes.
        {"before_first_reset", false, 2, {}, 1, 0, 0},
        {"no_reset_0", false, 1, {0x0F, 0xF0}, 2, 2, 0},
        {"no_reset_2", false, 1, {0x0F, 0xF0}, 2, 2, 0},
        {"no_reset_55", false, 1, {0x0F, 0xF0}, 2, 2, 0},
        {"no_read_null_data", false, 1, {}, 2, 2, 0},
        {"read_from_0_dlen_0", false, 1, {}, 2, 2, 0},
        {"read_from_4_of_4", false, 1, {}, 4, 4, 0},
        {"read_from_5_of_4", false, 1, {}, 4, 4, 0},
        {"read_from_fe_of_4", false, 1, {}, 4, 4, 0},
        {"read_from_2_dlen_5", false, 1, {0x56, 0x78}, 4, 4, 0},
        {"read_from_1_dlen_1", false, 1, {0x34}, 4, 4, 0},
        {"read_from_254_of_255", false, 1, {0xFE}, 255, 255, 0},
        {"read_slots_unanswered", false, 1, {0xFF, 0xFF, 0xFF, 0xFF}, 4, 4, 0},
    };
    std::vector<SendCase> cases;
    for (bool sensor : {true, false}) {
        for (SendCase c : quiet_bus) {
            c.sensor = sensor;
            cases.push_back(c);
        }
    }
    const std::vector<SendCase> with_reset = {
        {"reset_then_2", true, 1, {0xCC, 0xBE}, 2, 2, 1},
        {"reset_then_0", true, 1, {}, 0, 0, 1},
        // No device: nothing after the reset, data untouched.
        {"reset_then_2", false, 3, {}, 0, 0, 1},
        {"reset_then_0", false, 3, {}, 0, 0, 1},
        {"read_rom", false, 3, {}, 0, 0, 1},
    };
    cases.insert(cases.end(), with_reset.begin(), with_reset.end());
    return cases;
}

void PrintTo(const SendCase& c, std::ostream* os) { *os << board_name(c.sensor) << " " << c.name; }

class OneWireSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(OneWireSend, ResultStoredBytesAndWhatWentOnTheWire) {
    const SendCase& want = GetParam();
    const ProbeRun& run = probe(want.sensor);
    const Case& c = run.at(want.name);
    ASSERT_FALSE(c.values.empty());
    EXPECT_EQ(c.values[0], want.result);
    if (c.values.size() > 1) {  // the probe passed its data buffer
        std::vector<std::uint32_t> data(c.values.begin() + 1, c.values.end());
        std::vector<std::uint32_t> expected(data.size(), kCanary);
        std::copy(want.stored.begin(), want.stored.end(), expected.begin());
        EXPECT_EQ(data, expected);
    }
    EXPECT_EQ(run.channel_enables(c), 2 * want.bursts);

    int resets = 0, slots = 0;
    for (const Low& low : run.wire_lows(c)) {
        resets += us(low) >= kResetLowUs;
        slots += us(low) < kSlotLowUs;
    }
    EXPECT_EQ(resets, want.resets);
    EXPECT_EQ(slots, 8 * want.bytes_on_wire) << "every byte is eight slot frames at ~115200 Bd";
}

INSTANTIATE_TEST_SUITE_P(Probe, OneWireSend, ::testing::ValuesIn(send_cases()), [](const auto& info) {
    return std::string(board_name(info.param.sensor)) + "_" + info.param.name;
});

TEST(OneWireRom, ReadsTheSensorsRomCode) {
    const ProbeRun& run = probe(true);
    const Case& c = run.at("read_rom");
    ASSERT_EQ(c.values.size(), 10u);
    EXPECT_EQ(c.values[0], 1u);
    const std::vector<std::uint8_t> rom(c.values.begin() + 1, c.values.begin() + 9);
    EXPECT_EQ(rom[0], 0x28) << "DS18B20 family code";
    EXPECT_EQ(ksim::onewire_crc8(std::span(rom).first(7)), rom[7]);
    EXPECT_EQ(c.values[9], kCanary);
    EXPECT_EQ(run.channel_enables(c), 2 * 9);
}

// --- Console ---------------------------------------------------------------------------------

struct ConsoleCase {
    const char* name;
    std::vector<std::uint8_t> bytes;  // as the terminal received them
    std::uint32_t tc_after;           // USART1 TC read straight after the call
};

std::vector<std::uint8_t> high_bytes_and_nul() {
    std::vector<std::uint8_t> b;
    for (int i = 0x80; i <= 0xFF; ++i) b.push_back(static_cast<std::uint8_t>(i));
    b.push_back(0);
    return b;
}

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ConsoleOutput : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleOutput, BytesUnchangedAndTheLastStillSending) {
    const ProbeRun& run = probe(true);
    const Case& c = run.at(GetParam().name);
    ASSERT_EQ(c.values.size(), 1u);
    EXPECT_EQ(run.console_bytes(c), GetParam().bytes);
    EXPECT_EQ(c.values[0], GetParam().tc_after);
    if (GetParam().bytes.empty()) {
        EXPECT_EQ(run.usart1_writes(c), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Probe, ConsoleOutput,
                         ::testing::Values(ConsoleCase{"str_empty", {}, 1}, ConsoleCase{"str_crlf", {0x0D, 0x0A}, 0},
                                           ConsoleCase{"str_lf", {0x0A}, 0},
                                           ConsoleCase{"transmit_high_and_nul", high_bytes_and_nul(), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// An overrun taken while interrupts are masked: once they are unmasked the handler stores the byte
// in RDR and clears ORE, which with RXNEIE set would otherwise request the interrupt for ever and
// never let the probe go on; the next byte is received as usual.
TEST(ConsoleReceive, OverrunWhileMaskedIsClearedAndReceptionGoesOn) {
    const ProbeRun& run = probe(true);
    const Case& overrun = run.at("overrun");
    // ORE seen while masked, ORE clear after, one byte stored: the first; the second was lost.
    EXPECT_EQ(overrun.values, (std::vector<std::uint32_t>{1, 0, 1, '1'}));
    constexpr std::uint32_t kOverrunClear = 1U << 3;
    EXPECT_NE(run.usart1_icr_clears(overrun) & kOverrunClear, 0u);
    EXPECT_EQ(run.at("after_overrun").values, (std::vector<std::uint32_t>{1, '3'}));
}

// --- GPIOA -----------------------------------------------------------------------------------

// Each port set-up may change only its own pins' fields, and sets them whatever they held.
struct GpioField {
    const char* reg;
    unsigned index;  // in the probe's lines: MODER OTYPER OSPEEDR PUPDR AFRL AFRH
    std::uint32_t ow_mask, ow_value;        // OW_Init: PA2 alternate function 1, open drain
    std::uint32_t usart_mask, usart_value;  // Usart_init: PA1 output, PA9/PA10 alternate function 1
};

void PrintTo(const GpioField& f, std::ostream* os) { *os << f.reg; }

class PortSetUp : public ::testing::TestWithParam<GpioField> {};

TEST_P(PortSetUp, ChangesOnlyItsOwnFields) {
    const GpioField& f = GetParam();
    const ProbeRun& run = probe(true);
    const auto& before = run.at("gpio_pattern").values;
    const auto& after_ow = run.at("gpio_after_ow_init").values;
    const auto& after_usart = run.at("gpio_after_usart_init").values;
    ASSERT_EQ(before.size(), 6u);
    ASSERT_EQ(after_ow.size(), 6u);
    ASSERT_EQ(after_usart.size(), 6u);
    const std::uint32_t b = before[f.index], o = after_ow[f.index], u = after_usart[f.index];
    EXPECT_EQ((b ^ o) & ~f.ow_mask, 0u) << std::hex << "OW_Init changed 0x" << b << " to 0x" << o;
    EXPECT_EQ(o & f.ow_mask, f.ow_value) << std::hex << "after OW_Init: 0x" << o;
    EXPECT_EQ((o ^ u) & ~f.usart_mask, 0u) << std::hex << "Usart_init changed 0x" << o << " to 0x" << u;
    EXPECT_EQ(u & f.usart_mask, f.usart_value) << std::hex << "after Usart_init: 0x" << u;
}

INSTANTIATE_TEST_SUITE_P(Probe, PortSetUp,
                         ::testing::Values(GpioField{"MODER", 0, 0x30, 0x20, 0x003C'000C, 0x0028'0004},
                                           GpioField{"OTYPER", 1, 0x4, 0x4, 0, 0},
                                           GpioField{"OSPEEDR", 2, 0, 0, 0, 0},
                                           GpioField{"PUPDR", 3, 0, 0, 0, 0},
                                           GpioField{"AFRL", 4, 0xF00, 0x100, 0, 0},
                                           GpioField{"AFRH", 5, 0, 0, 0xFF0, 0x110}),
                         [](const auto& info) { return std::string(info.param.reg); });

}  // namespace
}  // namespace kelvane_test
