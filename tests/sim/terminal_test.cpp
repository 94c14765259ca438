// The console terminal: decoding the board's TX line by sampling, driving the board's RX line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/console_terminal.hpp"
#include "onewire_test_master.hpp"

namespace ksim {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Received {
    Bytes bytes;
    std::vector<std::string> errors;
    explicit Received(ConsoleTerminal& terminal) {
        terminal.on_byte([this](std::uint8_t b) { bytes.push_back(b); });
        terminal.on_error([this](const std::string& e) { errors.push_back(e); });
    }
};

// Levels written out by hand, one character per bit time, played on a net from `start`.
void play(Scheduler& scheduler, Net& net, Net::DriverId driver, Picos start, std::uint32_t baud,
          const std::string& levels) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const bool low = levels[i] == '0';
        scheduler.at(start + cycles_to_ps(i, baud), [&net, driver, low] { net.pull_low(driver, low); });
    }
}

TEST(ConsoleTerminal, DecodesAWaveformBySampling) {
    Scheduler scheduler;
    Net tx("pa9", scheduler);
    Net rx("pa10", scheduler);
    ConsoleTerminal terminal(scheduler, tx, rx);
    Received got(terminal);
    const auto board = tx.add_driver("board");
    play(scheduler, tx, board, 0, 115200,
         "11"
         "0110100101"  // 'K' 0x4B
         "0000000001"  // 0x00
         "0111111111"  // 0xFF
         "0000000011"  // 0x80
         "0101010100"  // 0x55 with a low stop bit
         "1"
         "0000000000"  // break
         "0000001");
    scheduler.run_until(kPsPerMs);
    EXPECT_EQ(got.bytes, (Bytes{0x4B, 0x00, 0xFF, 0x80}));
    ASSERT_EQ(got.errors.size(), 2U);
    EXPECT_EQ(got.errors[0].rfind("framing error at 0.000", 0), 0U) << got.errors[0];
    EXPECT_NE(got.errors[0].find("byte 0x55"), std::string::npos) << got.errors[0];
    EXPECT_EQ(got.errors[1].rfind("break at 0.000", 0), 0U) << got.errors[1];
    EXPECT_EQ(terminal.bytes_received(), 4U);
    EXPECT_EQ(terminal.receive_errors(), 2U);
}

TEST(ConsoleTerminal, SendsBackToBackAtFullRate) {
    Scheduler scheduler;
    Net line("pa10", scheduler);
    ConsoleTerminal terminal(scheduler, line, line);  // hears itself
    Received got(terminal);
    const std::string text = "Hello 1wire\r\n";
    scheduler.run_until(kPsPerUs);
    const Picos start = scheduler.now();
    terminal.send(bytes_of(text.substr(0, 5)));
    terminal.send(bytes_of(text.substr(5)));  // queued behind, no gap
    const Picos end = start + cycles_to_ps(10 * text.size(), 115200);
    scheduler.run_until(end - 1);
    EXPECT_TRUE(terminal.sending());
    scheduler.run_until(end);
    EXPECT_FALSE(terminal.sending());
    EXPECT_EQ(got.bytes, bytes_of(text));
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(terminal.bytes_sent(), text.size());
}

// A receiver at the wrong rate sees garbage and framing errors; a few percent off still decodes.
TEST(ConsoleTerminal, WrongBaudShowsAsFramingErrors) {
    struct Case {
        std::uint32_t receiver_baud;
        bool decodes;
    };
    const std::string text = "kelvane 23.4375 C, sensor 28-0000000A1B2C\r\n";
    for (const Case c : {Case{115200, true}, Case{111000, true}, Case{119000, true}, Case{57600, false},
                         Case{230400, false}, Case{9600, false}}) {
        Scheduler scheduler;
        Net board_tx("pa9", scheduler);
        Net unused("unused", scheduler);
        ConsoleTerminal sender(scheduler, unused, board_tx, 115200);
        ConsoleTerminal receiver(scheduler, board_tx, unused, c.receiver_baud);
        Received got(receiver);
        sender.send(bytes_of(text));
        scheduler.run_until(10 * kPsPerMs);
        if (c.decodes) {
            EXPECT_EQ(got.bytes, bytes_of(text)) << c.receiver_baud;
            EXPECT_TRUE(got.errors.empty()) << c.receiver_baud;
        } else {
            EXPECT_NE(got.bytes, bytes_of(text)) << c.receiver_baud;
            EXPECT_FALSE(got.errors.empty()) << c.receiver_baud;
        }
    }
}

// Told to listen for it, a terminal at 115200 Bd names the board's other rate once, measured from
// the shortest pulse on the line, instead of a framing error per frame. At its own rate a bad
// frame or a break is still a line of its own.
TEST(ConsoleTerminal, AnotherRateIsMeasuredAndNamedOnce) {
    const std::string text = "Hello 1wire23.4\r\n23.4\r\n";
    for (const std::uint32_t board_baud : {38400u, 9600u, 57600u, 230400u, 19200u}) {
        SCOPED_TRACE(board_baud);
        Scheduler scheduler;
        Net board_tx("pa9", scheduler);
        Net unused("unused", scheduler);
        ConsoleTerminal sender(scheduler, unused, board_tx, board_baud);
        ConsoleTerminal receiver(scheduler, board_tx, unused, 115200);
        Received got(receiver);
        std::vector<std::uint32_t> named;
        receiver.on_rate_mismatch([&](std::uint32_t baud) { named.push_back(baud); });
        sender.send(bytes_of(text));
        scheduler.run_until(50 * kPsPerMs);
        EXPECT_EQ(named, std::vector<std::uint32_t>{board_baud});
        EXPECT_TRUE(got.errors.empty()) << got.errors.front();
        EXPECT_GT(receiver.receive_errors(), 0u);
    }

    Scheduler scheduler;
    Net tx("pa9", scheduler);
    Net rx("pa10", scheduler);
    ConsoleTerminal terminal(scheduler, tx, rx);
    Received got(terminal);
    std::vector<std::uint32_t> named;
    terminal.on_rate_mismatch([&](std::uint32_t baud) { named.push_back(baud); });
    const auto board = tx.add_driver("board");
    play(scheduler, tx, board, 0, 115200,
         "11"
         "0110100101"  // 'K' 0x4B
         "0101010100"  // 0x55 with a low stop bit
         "1"
         "0000000000"  // break
         "0000001"
         "0101010101");  // 0x55
    scheduler.run_until(10 * kPsPerMs);
    EXPECT_TRUE(named.empty());
    ASSERT_EQ(got.errors.size(), 2U);
    EXPECT_NE(got.errors[0].find("byte 0x55"), std::string::npos) << got.errors[0];
    EXPECT_EQ(got.errors[1].rfind("break at 0.000", 0), 0U) << got.errors[1];
    EXPECT_EQ(got.bytes, (Bytes{0x4B, 0x55}));
}

TEST(ConsoleTerminal, FloodIsDeterministicAndDecodesToItsOwnCounts) {
    const auto flood = [](std::uint64_t seed) {
        Scheduler scheduler;
        Net line("pa10", scheduler);
        test::NetEdges edges(scheduler, line);
        ConsoleTerminal terminal(scheduler, line, line);
        Received got(terminal);
        terminal.start_flood(seed);
        scheduler.run_until(200 * kPsPerMs);
        terminal.stop_flood();
        scheduler.run_until(201 * kPsPerMs);
        EXPECT_FALSE(terminal.sending());
        // Full line rate: ~115200 / 10 frames a second.
        EXPECT_GT(terminal.bytes_sent() + terminal.breaks_sent(), 2200U);
        EXPECT_GT(terminal.bad_frames_sent(), 0U);
        EXPECT_GT(terminal.breaks_sent(), 0U);
        EXPECT_EQ(terminal.bytes_received(), terminal.bytes_sent() - terminal.bad_frames_sent());
        EXPECT_EQ(terminal.receive_errors(), terminal.bad_frames_sent() + terminal.breaks_sent());
        std::size_t breaks = 0;
        for (const auto& e : got.errors) breaks += e.rfind("break", 0) == 0;
        EXPECT_EQ(breaks, terminal.breaks_sent());
        return std::pair(edges.edges(), got.bytes);
    };
    const auto a = flood(7);
    EXPECT_EQ(a, flood(7));
    EXPECT_NE(a.second, flood(8).second);
}

}  // namespace
}  // namespace ksim
