// The session every front end runs the board through: its stops are exact and leave the run as it
// would have been without them, its actions take effect at the board time they are made, and a
// snapshot brings the board back so that it goes on exactly as it did.
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "fast_forward_scenarios.hpp"
#include "firmware_run.hpp"

namespace kelvane_test {
namespace {

using ksim::Picos;
using ksim::RunEnd;
using ksim::Session;
using ksim::SessionOptions;

const ksim::ElfImage& image_at(const std::string& path) {
    static std::map<std::string, ksim::ElfImage> loaded;
    auto it = loaded.find(path);
    if (it == loaded.end()) it = loaded.emplace(path, ksim::ElfImage::load(path)).first;
    return it->second;
}

SessionOptions with(const ksim::VirtualBoardOptions& board) {
    SessionOptions o;
    o.board = board;
    return o;
}

// One instruction at 48 MHz takes a few cycles; a stop lands at most one instruction (and the
// exception entry that may come first) after what it waited for.
constexpr Picos kOneInstruction = 1 * ksim::kPsPerUs;

// What a board shows: the console bytes with their times, the core and the SRAM.
struct State {
    std::string console;
    std::vector<Picos> times;
    std::uint64_t cycles;
    ksim::Registers registers;
    std::vector<std::uint8_t> sram;
};

State state_of(Session& s) {
    return {s.console_text(), s.console_times(), s.cycles(), s.registers(), s.board().board.sram};
}

void expect_same(const State& a, const State& b) {
    EXPECT_EQ(a.console, b.console);
    EXPECT_EQ(a.times, b.times);
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.registers.r, b.registers.r);
    EXPECT_EQ(a.registers.xpsr, b.registers.xpsr);
    EXPECT_TRUE(a.sram == b.sram) << "the SRAM differs";
}

TEST(SessionStops, AConsoleMatchStopsAtItsLastByte) {
    Session s(FirmwareRun::image(), {});
    const auto line_done = [&] { return s.console_text().ends_with("\r\n"); };
    const ksim::RunResult r = s.run_until(seconds(5), line_done);
    ASSERT_EQ(r.end, RunEnd::Condition);
    EXPECT_EQ(s.console_text(), "Hello 1wire21.5\r\n");
    // The '\n' was complete at its stop bit: the run stopped right there, not at a slice's end.
    EXPECT_GE(r.time, s.console_times().back());
    EXPECT_LT(r.time - s.console_times().back(), kOneInstruction);
    EXPECT_EQ(r.time, s.now());
}

TEST(SessionStops, StopsChangeNothingThatFollows) {
    // One run straight to 6 s, and one stopped at every console byte and every 7 ms on the way.
    Session straight(FirmwareRun::image(), {});
    straight.run_until(seconds(6));

    Session stopped(FirmwareRun::image(), {});
    std::size_t seen = 0;
    unsigned stops = 0;
    while (stopped.now() < seconds(6)) {
        const auto r = stopped.run_until(std::min(seconds(6), stopped.now() + 7 * ksim::kPsPerMs),
                                         [&] { return stopped.console_text().size() > seen; });
        seen = stopped.console_text().size();
        stops += r.end == RunEnd::Condition;
    }
    EXPECT_GT(stops, 20u);
    expect_same(state_of(straight), state_of(stopped));
}

TEST(SessionStops, APinConditionStopsAtTheEdge) {
    Session s(image_at(std::string(KELVANE_TEST_IMAGE_DIR) + "/discovery_demo.elf"), {});
    s.watch_pin("PC9");
    Picos edge = 0;
    s.on_pin_change("pc9", [&](bool, Picos t) { edge = t; });
    const auto r = s.run_until(seconds(2), [&] { return s.pin("PC9"); });
    ASSERT_EQ(r.end, RunEnd::Condition);
    EXPECT_TRUE(s.leds().at("LD3"));
    EXPECT_GT(edge, 0u);
    EXPECT_LT(r.time - edge, kOneInstruction);
    // LD3 blinks at 2 Hz from SysTick: on after 250 ticks of 1 ms.
    EXPECT_NEAR(static_cast<double>(edge) / 1e12, 0.25, 0.01);
}

TEST(SessionStops, AConditionTrueAtTheStartRunsNothing) {
    Session s(FirmwareRun::image(), {});
    const auto r = s.run_until(seconds(1), [] { return true; });
    EXPECT_EQ(r.end, RunEnd::Condition);
    EXPECT_EQ(s.cycles(), 0u);
}

TEST(SessionStops, InterruptStopsWithinASlice) {
    Session s(FirmwareRun::image(), {});
    s.on_slice([&] {
        if (s.now() >= seconds(0.5)) s.interrupt();
    });
    const auto r = s.run_until(seconds(5));
    EXPECT_EQ(r.end, RunEnd::Interrupted);
    EXPECT_LT(r.time, seconds(0.5) + Session::kSlice + 1);
}

TEST(SessionFaults, AHardFaultEndsTheRunAfterTheGrace) {
    Session s(image_at(std::string(KELVANE_TEST_IMAGE_DIR) + "/runner_fault.elf"), {});
    const auto r = s.run_until(seconds(10));
    EXPECT_EQ(r.end, RunEnd::Fault);
    ASSERT_TRUE(s.fault().has_value());
    EXPECT_EQ(s.fault()->kind, ksim::Finding::HardFault);
    EXPECT_GE(r.time - s.fault()->time, SessionOptions{}.fault_grace);
    EXPECT_LT(r.time - s.fault()->time, SessionOptions{}.fault_grace + kOneInstruction);
    // The registers of the faulting instruction: the undefined one at the image's start.
    const ksim::ElfImage& image = image_at(std::string(KELVANE_TEST_IMAGE_DIR) + "/runner_fault.elf");
    EXPECT_EQ(s.fault()->registers.r[15], image.symbol_address("_start"));
}

TEST(SessionActions, TakeEffectAtTheirBoardTime) {
    Session s(FirmwareRun::image(), {});
    s.run_until(seconds(2.5));
    s.set_temperature(-10.125);
    s.run_until(seconds(4));
    EXPECT_NE(s.console_text().find("21.5\r\n-10.1\r\n"), std::string::npos) << s.console_text();
    s.unplug_sensor();
    EXPECT_FALSE(s.sensor_plugged());
    s.run_until(seconds(7));
    s.plug_sensor();
    EXPECT_TRUE(s.sensor_plugged());
    s.run_until(seconds(10));
    EXPECT_NE(s.console_text().find("no sensor"), std::string::npos) << s.console_text();
}

TEST(SessionActions, TheTemperatureIsTheProfilesUntilOneIsSet) {
    ksim::VirtualBoardOptions options;
    std::istringstream csv("0, 10\n10, 20\n");
    options.profile = ksim::TemperatureProfile::parse(csv, "ramp");
    Session s(FirmwareRun::image(), with(options));
    s.run_until(seconds(5));
    EXPECT_NEAR(s.temperature(), 15.0, 1e-6);
    s.set_temperature(-3);
    s.run_until(seconds(8));
    EXPECT_EQ(s.temperature(), -3);
}

TEST(SessionActions, BadRequestsAreRefused) {
    Session s(FirmwareRun::image(), {});
    EXPECT_THROW(s.set_temperature(126), ksim::SessionError);
    EXPECT_THROW(s.set_temperature(std::nan("")), ksim::SessionError);
    EXPECT_THROW(s.pin("PD3"), ksim::SessionError);  // not bonded on the LQFP64
    EXPECT_THROW(s.pin("X1"), ksim::SessionError);
    EXPECT_THROW(s.set_analog("PA1", 3.4), ksim::SessionError);
    EXPECT_THROW(s.watch_pin("PA16"), ksim::SessionError);
    EXPECT_TRUE(s.read_memory(0x6000'0000, 4).empty());  // nothing answers there
    EXPECT_EQ(s.read_memory(0xFFFF'FFFE, 8).size(), 0u);
    const std::uint8_t word[] = {1, 2, 3, 4};
    EXPECT_FALSE(s.write_memory(0x6000'0000, word));
    EXPECT_TRUE(s.write_memory(0x2000'1F00, word));
    EXPECT_EQ(s.read_memory(0x2000'1F00, 4), std::vector<std::uint8_t>(word, word + 4));
}

// A snapshot at t1, run to t2; restored, run to t2 again: the same board, byte for byte.
class SnapshotExact : public ::testing::TestWithParam<Scenario> {};

TEST_P(SnapshotExact, RestoredBoardGoesOnTheSame) {
    const Scenario& sc = GetParam();
    Session s(image_at(sc.image), with(sc.options));
    const Picos t1 = seconds(sc.seconds / 2), t2 = seconds(sc.seconds);
    s.run_until(t1 / 2);
    s.console_write(std::vector<std::uint8_t>{'h', 'i', '\r'});
    s.run_until(t1);
    const Picos taken = s.now();
    const ksim::Snapshot snap = s.snapshot();
    s.run_until(t2);
    const State first = state_of(s);

    s.restore(snap);
    EXPECT_EQ(s.now(), taken);
    s.run_until(t2);
    expect_same(first, state_of(s));

    // A fresh board from the same snapshot goes the same way too.
    auto other = std::make_unique<Session>(image_at(sc.image), with(sc.options));
    other->restore(snap);
    other->run_until(t2);
    expect_same(first, state_of(*other));
}

std::vector<Scenario> board_scenarios() {
    // The loop images are entered with a register set from outside, which a session cannot replay.
    std::vector<Scenario> all = scenarios(), board;
    std::copy_if(all.begin(), all.end(), std::back_inserter(board), [](const Scenario& s) { return s.entry < 0; });
    return board;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SnapshotExact, ::testing::ValuesIn(board_scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Snapshot, ActionsAfterItAreForgottenAndThoseBeforeKept) {
    Session s(FirmwareRun::image(), {});
    s.run_until(seconds(1.2));
    s.set_temperature(30);
    s.run_until(seconds(2));
    const ksim::Snapshot snap = s.snapshot();
    s.unplug_sensor();
    s.set_temperature(-20);
    s.run_until(seconds(5));
    s.restore(snap);
    EXPECT_TRUE(s.sensor_plugged());
    EXPECT_EQ(s.temperature(), 30);
    s.run_until(seconds(4));
    EXPECT_TRUE(s.console_text().ends_with("30.0\r\n")) << s.console_text();
}

class SnapshotFile : public ::testing::Test {
protected:
    std::string path(const char* name) {
        const auto dir = std::filesystem::temp_directory_path() / "kelvane_session_test";
        std::filesystem::create_directories(dir);
        return (dir / name).string();
    }
};

TEST_F(SnapshotFile, SavedAndLoadedGoesOnTheSame) {
    ksim::VirtualBoardOptions options;
    options.bit_error_rate = 0.01;
    options.seed = 7;
    options.sensor_timing.tPDHIGH = 45 * ksim::kPsPerUs;
    options.presses = {{seconds(0.5), seconds(0.1)}};
    Session s(FirmwareRun::image(), with(options));
    s.run_until(seconds(1));
    s.set_temperature(-0.5);
    const std::uint8_t bytes[] = {0xAA, 0x55};
    s.write_memory(0x2000'1F00, bytes);
    s.run_until(seconds(2));
    const Picos taken = s.now();
    s.snapshot().save(path("a.snapshot"));
    s.run_until(seconds(6));

    const auto loaded = Session::from_snapshot(ksim::Snapshot::load(path("a.snapshot")));
    EXPECT_EQ(loaded->now(), taken);
    EXPECT_EQ(loaded->options().board.seed, 7u);
    loaded->run_until(seconds(6));
    expect_same(state_of(s), state_of(*loaded));
}

TEST_F(SnapshotFile, OthersAreRefusedWithTheReason) {
    Session s(FirmwareRun::image(), {});
    s.run_until(seconds(0.2));
    const std::string good = path("good.snapshot");
    s.snapshot().save(good);
    std::stringstream text;
    text << std::ifstream(good).rdbuf();

    const auto refused = [&](const std::string& content, const std::string& reason) {
        const std::string p = path("bad.snapshot");
        std::ofstream(p) << content;
        try {
            Session::from_snapshot(ksim::Snapshot::load(p));
            ADD_FAILURE() << "accepted: " << reason;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    };
    std::string other_version = text.str();
    other_version.replace(0, other_version.find('\n'), "kelvane-snapshot 99");
    refused(other_version, "this version reads 'kelvane-snapshot 1'");
    refused("P6\n", "not a kelvane snapshot");
    refused(text.str().substr(0, text.str().size() / 2), "");
    std::string other_image = text.str();
    const auto hash_at = other_image.find("image-hash ") + 11;
    other_image[hash_at] = other_image[hash_at] == '0' ? '1' : '0';
    refused(other_image, "no longer the image the snapshot was taken of");

    // Restoring onto a board that runs another image.
    Session discovery(image_at(std::string(KELVANE_TEST_IMAGE_DIR) + "/discovery_demo.elf"), {});
    EXPECT_THROW(discovery.restore(s.snapshot()), ksim::SessionError);
}

TEST(Snapshot, ABoardChangedOutsideCannotBeCaptured) {
    Session s(FirmwareRun::image(), {});
    s.mark_changed_outside("the debugger");
    EXPECT_THROW(s.snapshot(), ksim::SessionError);
}

}  // namespace
}  // namespace kelvane_test
