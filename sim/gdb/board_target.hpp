#pragma once
// The Target GDB's commands reach: the board's core and memory as a debug probe sees them.
// Memory goes through the bus with its side effects (reading a USART's RDR clears RXNE), and
// writes into flash program it, as a probe's flash loader does. Findings the firmware would be
// blamed for (an unclocked or unmapped access) are not raised for the debugger's accesses.
#include <functional>

#include "board/board.hpp"
#include "gdb/target.hpp"

namespace ksim::gdb {

class BoardTarget : public Target {
public:
    explicit BoardTarget(Board& board) : board_(board) {}

    // A continue runs in slices this long, and ends at `end` (the run's end) at the latest.
    void set_slice(Picos slice) { slice_ = slice; }
    void set_end(Picos end) { end_ = end; }
    // How the board runs to a time (a session's step_to); the board's own run_until by default.
    void set_runner(std::function<Cpu::Stop(Picos)> run) { run_ = std::move(run); }
    // Told whenever the debugger changes the board: memory, flash or a register.
    void on_change(std::function<void()> fn) { changed_ = std::move(fn); }
    // A client arrives: halting debug on. It leaves: off, and every point it set goes.
    void attach();
    void release();

    std::uint32_t read_register(unsigned n) override;
    void write_register(unsigned n, std::uint32_t value) override;
    std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override;
    bool erase_flash(std::uint32_t address, std::uint32_t length) override;
    void flash_done() override;
    std::string memory_map_xml() override;
    bool insert_point(PointType type, std::uint32_t address, std::uint32_t length) override;
    bool remove_point(PointType type, std::uint32_t address, std::uint32_t length) override;
    void resume() override;
    std::optional<StopEvent> run_slice(bool step) override;

private:
    std::optional<StopEvent> stop_event(Cpu::Stop stop) const;
    std::optional<StopEvent> step_slice();

    Board& board_;
    Picos slice_ = kPsPerMs;
    Picos end_ = kNever;
    std::function<Cpu::Stop(Picos)> run_ = [this](Picos until) { return board_.run_until(until); };
    std::function<void()> changed_ = [] {};
};

}  // namespace ksim::gdb
