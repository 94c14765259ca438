#pragma once
// The whole board as the fuzz targets drive it: the chip with the firmware's DS18B20 on the 1-Wire
// line and the console terminal on PA9/PA10, runs bounded in time and in instructions, and the
// invariants every state of it keeps.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "board/board.hpp"
#include "devices/console_terminal.hpp"
#include "devices/ds18b20.hpp"
#include "fuzz_check.hpp"

namespace ksim::fuzz {

// What every state of the board keeps, checked between steps of a run.
class BoardInvariants {
public:
    explicit BoardInvariants(Board& board) : board_(board) {}

    // Time never goes back, the peripherals never run ahead of the core, every pin's net is low
    // when a driver pulls it low and high when one drives it high and none low, and the DMA
    // counters stay 16-bit.
    void check() {
        const Picos now = board_.now();
        const Picos events = board_.scheduler.now();
        FUZZ_CHECK(now >= last_now_, "board time went back from {} ps to {} ps", last_now_, now);
        FUZZ_CHECK(events >= last_events_, "scheduler time went back from {} ps to {} ps", last_events_, events);
        FUZZ_CHECK(events <= now, "the scheduler at {} ps is ahead of the core at {} ps", events, now);
        FUZZ_CHECK(board_.scheduler.next_due() >= events, "an event due at {} ps is left behind at {} ps",
                   board_.scheduler.next_due(), events);
        last_now_ = now;
        last_events_ = events;
        for (const Net* net : board_.pins.all()) {
            bool any_low = false, any_high = false;
            for (Net::DriverId d = 0; d < net->driver_count(); ++d) {
                any_low |= net->driver_state(d) == Drive::Low;
                any_high |= net->driver_state(d) == Drive::High;
            }
            // Pulls decide only a net nobody drives.
            if (any_low || any_high)
                FUZZ_CHECK(net->high() == !any_low, "net {} is {} with {} driver pulling low", net->name(),
                           net->high() ? "high" : "low", any_low ? "a" : "no");
        }
        for (unsigned ch = 1; ch <= Dma::kChannels; ++ch)
            FUZZ_CHECK(board_.dma.remaining(ch) <= 0xFFFF, "DMA channel {} CNDTR {}", ch, board_.dma.remaining(ch));
    }

private:
    Board& board_;
    Picos last_now_ = 0;
    Picos last_events_ = 0;
};

class FuzzBoard {
public:
    // Where a run stops at the latest: board time, and work, the instructions and events run (an
    // interrupt storm or a DMA channel in a loop costs the host time even where board time stands
    // nearly still).
    struct Limits {
        Picos time;
        std::uint64_t work;
    };

    explicit FuzzBoard(Limits limits) : limits_(limits) {
        // A semihosting call costs one instruction and may write 64 KiB (a string without its NUL
        // runs to the end of flash): past a budget of text the run is abandoned from inside it.
        board.cpu.set_semihosting_output([this](int, std::string_view text) {
            output_ += text.size();
            if (output_ > kMaxOutput) throw OutputSpent{};
        });
        sensor.set_temperature(21.5);
    }

    // `image` at the start of flash (the rest erased), then a reset.
    void flash(std::span<const std::uint8_t> image) {
        const std::size_t n = std::min(image.size(), board.flash.size());
        std::fill(std::copy_n(image.begin(), n, board.flash.begin()), board.flash.end(), 0xFF);
        board.reset();
    }

    bool budget_left() const {
        return !abandoned_ && board.now() < limits_.time &&
               board.cpu.instructions() + board.scheduler.events_run() < limits_.work;
    }

    // Runs to `until` (within the budget) in slices, checking the invariants after each.
    Cpu::Stop run_until(Picos until) {
        constexpr Picos kSlice = kPsPerMs;
        until = std::min(until, limits_.time);
        for (;;) {
            if (!budget_left() || board.now() >= until) return Cpu::Stop::Deadline;
            const Picos target = std::min(until, board.now() + kSlice);
            Cpu::Stop stop = Cpu::Stop::Deadline;
            try {
                stop = board.run_until(target);
            } catch (const OutputSpent&) {
                abandoned_ = true;  // stopped mid-instruction: nothing left to check or run
                return Cpu::Stop::Deadline;
            }
            check();
            if (stop != Cpu::Stop::Deadline) {
                FUZZ_CHECK(stop == Cpu::Stop::Exited ? board.cpu.exited() : board.cpu.locked_up(), "a stop without cause");
                return stop;
            }
            FUZZ_CHECK(board.now() >= target, "the run ended at {} ps before its deadline {} ps", board.now(), target);
        }
    }

    void check() {
        if (!abandoned_) invariants_.check();
    }

    Board board;
    Ds18b20 sensor{board.scheduler, board.onewire, 0x0000'0B1E'5EED'01ULL};
    ConsoleTerminal terminal{board.scheduler, board.console_tx, board.console_rx};

private:
    static constexpr std::uint64_t kMaxOutput = 1 << 20;
    struct OutputSpent {};

    Limits limits_;
    std::uint64_t output_ = 0;
    bool abandoned_ = false;
    BoardInvariants invariants_{board};
};

}  // namespace ksim::fuzz
