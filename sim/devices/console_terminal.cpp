#include "devices/console_terminal.hpp"

#include <array>
#include <cstdlib>
#include <fmt/format.h>

#include "diag/diagnostics.hpp"

namespace ksim {
namespace {

constexpr unsigned kFrameBits = 10;  // start, 8 data bits LSB first, stop
constexpr unsigned kStopBit = 9;
constexpr std::uint64_t kBreakOdds = 128;
constexpr std::uint64_t kBadStopOdds = 40;

std::string hex_byte(unsigned byte) { return fmt::format("0x{:02X}", byte & 0xFFU); }

// A measured rate within 2 % of a standard one is taken as that one.
std::uint32_t nearest_standard_rate(std::uint32_t baud) {
    static constexpr std::array<std::uint32_t, 14> kRates{1200,  2400,  4800,   9600,   14400,  19200,  28800,
                                                          38400, 57600, 76800, 115200, 230400, 460800, 921600};
    for (const std::uint32_t rate : kRates)
        if (std::llabs(static_cast<long long>(baud) - rate) * 50 <= rate) return rate;
    return baud;
}

}  // namespace

ConsoleTerminal::ConsoleTerminal(Scheduler& scheduler, Net& from_board, Net& to_board, std::uint32_t baud)
    : scheduler_(scheduler),
      from_board_(from_board),
      to_board_(to_board),
      driver_(to_board.add_driver("terminal")),
      baud_(baud),
      rx_line_(from_board.high()),
      rx_event_(scheduler) {
    to_board_.drive(driver_, Drive::High);
    from_board_.subscribe([this](bool high) { on_rx_level(high); });
}

// --- Receiver ------------------------------------------------------------------------------------

Picos ConsoleTerminal::rx_sample_time(unsigned bit) const {
    return rx_start_ + cycles_to_ps(2ULL * bit + 1, 2ULL * baud_);  // middle of bit `bit`
}

void ConsoleTerminal::on_rx_level(bool high) {
    const Picos now = scheduler_.now();
    rate_.edge(now);
    rx_line_.record(now, high);
    if (!held_errors_.empty() && rate_.pulses() >= kPulsesToMeasure) judge_rate();
    settle_start_bit();
    if (!rx_busy_) rx_line_.forget_before(now);
    if (high || rx_busy_) return;
    rx_busy_ = true;
    rx_start_valid_ = false;
    rx_start_ = now;
    rx_event_.at(rx_sample_time(kStopBit), [this] {
        rx_event_.fired();
        rx_frame_end();
    });
}

// The start bit's sample, once its time has come: high there is a glitch, not a start bit.
void ConsoleTerminal::settle_start_bit() {
    if (!rx_busy_ || rx_start_valid_ || scheduler_.now() < rx_sample_time(0)) return;
    if (rx_line_.at(rx_sample_time(0))) {
        rx_busy_ = false;
        rx_event_.cancel();
        return;
    }
    rx_start_valid_ = true;
}

void ConsoleTerminal::rx_frame_end() {
    settle_start_bit();
    if (!rx_busy_) return;
    rx_busy_ = false;
    unsigned data = 0;
    for (unsigned bit = 1; bit < kStopBit; ++bit)
        if (rx_line_.at(rx_sample_time(bit))) data |= 1U << (bit - 1);
    if (rx_line_.at(rx_sample_time(kStopBit))) {
        ++bytes_received_;
        if (on_byte_) on_byte_(static_cast<std::uint8_t>(data));
        return;
    }
    ++receive_errors_;
    const std::string when = format_time(scheduler_.now());
    bad_frame(data == 0 ? "break at " + when
                        : "framing error at " + when + " (stop bit low, byte " + hex_byte(data) + ")");
}

void ConsoleTerminal::bad_frame(std::string line) {
    if (rate_mismatch_) return;
    if (!on_rate_mismatch_) {
        if (on_error_) on_error_(line);
        return;
    }
    held_errors_.push_back(std::move(line));
    if (rate_.pulses() >= kPulsesToMeasure) {
        judge_rate();
    } else if (held_errors_.size() == 1) {
        scheduler_.after(cycles_to_ps(kErrorWaitFrames * kFrameBits, baud_), [this] { judge_rate(); });
    }
}

// Bad frames from a board at another rate become one message with that rate; others (a break, a
// glitch, a board at this rate) are reported one by one.
void ConsoleTerminal::judge_rate() {
    if (held_errors_.empty() || rate_mismatch_) return;
    const std::uint32_t measured = rate_.baud();
    if (measured != 0 && std::llabs(static_cast<long long>(measured) - baud_) * 25 > baud_) {
        rate_mismatch_ = true;
        held_errors_.clear();
        on_rate_mismatch_(nearest_standard_rate(measured));
        return;
    }
    for (const std::string& line : held_errors_)
        if (on_error_) on_error_(line);
    held_errors_.clear();
}

// --- Transmitter ---------------------------------------------------------------------------------

ConsoleTerminal::Symbol ConsoleTerminal::byte_symbol(std::uint8_t byte) {
    return Symbol{Symbol::Kind::Byte, static_cast<std::uint64_t>(byte) << 1 | 1ULL << kStopBit, kFrameBits};
}

ConsoleTerminal::Symbol ConsoleTerminal::flood_symbol() {
    if (flood_random_.below(kBreakOdds) == 0) {
        const auto low_bits = static_cast<unsigned>(11 + flood_random_.below(20));
        return Symbol{Symbol::Kind::Break, 0b11ULL << low_bits, low_bits + 2};
    }
    if (flood_random_.below(kBadStopOdds) == 0) {
        // A nonzero byte, so the frame is a framing error and not a break; one idle bit after it
        // gives the next start bit a falling edge.
        const auto byte = 1 + flood_random_.below(255);
        return Symbol{Symbol::Kind::BadStop, byte << 1 | 1ULL << kFrameBits, kFrameBits + 1};
    }
    return byte_symbol(static_cast<std::uint8_t>(flood_random_.next()));
}

void ConsoleTerminal::send(std::vector<std::uint8_t> bytes) {
    for (auto b : bytes) queue_.push_back(byte_symbol(b));
    if (tx_active_) return;
    tx_active_ = true;
    burst_start_ = scheduler_.now();
    symbol_first_bit_ = 0;
    begin_symbol();
}

void ConsoleTerminal::start_flood(std::uint64_t seed) {
    flood_random_ = SeededRandom(seed);
    flooding_ = true;
    send({});
}

void ConsoleTerminal::begin_symbol() {
    if (queue_.empty() && flooding_) queue_.push_back(flood_symbol());
    if (queue_.empty()) {
        tx_active_ = false;
        current_.reset();
        return;
    }
    current_ = queue_.front();
    queue_.pop_front();
    drive_bit(0);
}

// Drives the level of bit `bit` and sleeps until the level next changes or the symbol ends.
void ConsoleTerminal::drive_bit(unsigned bit) {
    const auto level_of = [this](unsigned i) { return ((current_->levels >> i) & 1U) != 0; };
    const bool level = level_of(bit);
    to_board_.drive(driver_, level ? Drive::High : Drive::Low);
    unsigned next = bit + 1;
    while (next < current_->bits && level_of(next) == level) ++next;
    const Picos when = burst_start_ + cycles_to_ps(symbol_first_bit_ + next, baud_);
    if (next == current_->bits)
        scheduler_.at(when, [this] { end_symbol(); });
    else
        scheduler_.at(when, [this, next] { drive_bit(next); });
}

void ConsoleTerminal::end_symbol() {
    switch (current_->kind) {
        case Symbol::Kind::Byte: ++bytes_sent_; break;
        case Symbol::Kind::BadStop: ++bytes_sent_; ++bad_frames_sent_; break;
        case Symbol::Kind::Break: ++breaks_sent_; break;
    }
    symbol_first_bit_ += current_->bits;
    begin_symbol();
}

}  // namespace ksim
