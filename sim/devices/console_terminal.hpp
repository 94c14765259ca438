#pragma once
// The serial terminal on the board's console: 8N1 at a set baud rate in both directions. It reads
// the board's TX line the way a real terminal's UART does, by sampling the middle of each bit from
// the start bit's falling edge (all of a frame at once at its stop bit, from the line's recorded
// edges), so a board at another rate shows as garbage and framing errors;
// it also measures the rate on the line, and can say once what that rate is instead.
// It drives the board's RX line push-pull (idle high) with queued bytes, back to back, or with a
// seeded flood of random bytes, bad stop bits and breaks.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devices/line_rate_meter.hpp"
#include "devices/seeded_random.hpp"
#include "net/line_history.hpp"
#include "net/net.hpp"
#include "time/scheduler.hpp"

namespace ksim {

class ConsoleTerminal {
public:
    // Adds the driver "terminal" to `to_board` and drives it high at once. The nets and the
    // scheduler keep callbacks into the terminal: it must outlive the run.
    ConsoleTerminal(Scheduler& scheduler, Net& from_board, Net& to_board, std::uint32_t baud = 115200);
    ConsoleTerminal(const ConsoleTerminal&) = delete;
    ConsoleTerminal& operator=(const ConsoleTerminal&) = delete;

    // Each byte received with a good stop bit.
    void on_byte(std::function<void(std::uint8_t)> fn) { on_byte_ = std::move(fn); }
    // One line per bad frame: "framing error at T (stop bit low, byte 0xNN)" or "break at T"
    // (a frame with every bit low). The byte of a bad frame is not passed to on_byte.
    void on_error(std::function<void(const std::string&)> fn) { on_error_ = std::move(fn); }
    // Called once, with the rate measured on the line (a standard rate when one is within 2 %),
    // when bad frames come from a board sending at a rate more than 4 % off the terminal's; from
    // then on bad frames are no longer reported one by one. While the rate is not yet measured
    // (fewer than kPulsesToMeasure pulses), bad frames wait; a wait ends after kErrorWaitFrames.
    void on_rate_mismatch(std::function<void(std::uint32_t baud)> fn) { on_rate_mismatch_ = std::move(fn); }
    static constexpr unsigned kPulsesToMeasure = 16;
    static constexpr unsigned kErrorWaitFrames = 20;

    // Queues bytes; they follow the ones still queued with no idle time between frames.
    void send(std::vector<std::uint8_t> bytes);
    // Random bytes at full line rate from now on (after the queued ones), about 1 frame in 40 with a
    // low stop bit followed by one idle bit, about 1 in 128 a break (11-30 bit times low, then two
    // idle bits). The same seed gives the same waveform.
    void start_flood(std::uint64_t seed);
    // Ends the flood after the frame on the line.
    void stop_flood() { flooding_ = false; }

    bool sending() const { return tx_active_; }
    std::uint64_t bytes_sent() const { return bytes_sent_; }        // frames sent, bad stop included
    std::uint64_t bad_frames_sent() const { return bad_frames_sent_; }
    std::uint64_t breaks_sent() const { return breaks_sent_; }
    std::uint64_t bytes_received() const { return bytes_received_; }
    std::uint64_t receive_errors() const { return receive_errors_; }
    std::uint32_t baud() const { return baud_; }

private:
    // A stretch of line levels, one per bit time, the first in bit 0.
    struct Symbol {
        enum class Kind : std::uint8_t { Byte, BadStop, Break } kind;
        std::uint64_t levels;
        unsigned bits;
    };

    void on_rx_level(bool high);
    void bad_frame(std::string line);
    void judge_rate();
    void settle_start_bit();
    void rx_frame_end();
    Picos rx_sample_time(unsigned bit) const;

    static Symbol byte_symbol(std::uint8_t byte);
    Symbol flood_symbol();
    void begin_symbol();
    void drive_bit(unsigned bit);
    void end_symbol();

    Scheduler& scheduler_;
    Net& from_board_;
    Net& to_board_;
    Net::DriverId driver_;
    std::uint32_t baud_;
    std::function<void(std::uint8_t)> on_byte_;
    std::function<void(const std::string&)> on_error_;
    std::function<void(std::uint32_t)> on_rate_mismatch_;

    // Receiver: a frame has one event, at its stop bit's sample; a falling edge before then ends
    // the wait early when the start bit's sample has passed and found the line high (a glitch).
    bool rx_busy_ = false;
    bool rx_start_valid_ = false;
    Picos rx_start_ = 0;
    LineHistory rx_line_;
    PendingEvent rx_event_;
    std::uint64_t bytes_received_ = 0;
    std::uint64_t receive_errors_ = 0;
    LineRateMeter rate_;
    std::vector<std::string> held_errors_;  // bad frames waiting for the rate to be known
    bool rate_mismatch_ = false;            // said once; bad frames are no longer reported

    // Transmitter: bit times count from the start of the current back-to-back burst, so frames
    // keep the exact rate however long the burst.
    std::deque<Symbol> queue_;
    std::optional<Symbol> current_;
    bool tx_active_ = false;
    Picos burst_start_ = 0;
    std::uint64_t symbol_first_bit_ = 0;  // bit index of the current symbol within the burst
    bool flooding_ = false;
    SeededRandom flood_random_;
    std::uint64_t bytes_sent_ = 0;
    std::uint64_t bad_frames_sent_ = 0;
    std::uint64_t breaks_sent_ = 0;
};

}  // namespace ksim
