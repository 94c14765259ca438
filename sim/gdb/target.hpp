#pragma once
// What the GDB commands need from the board, and nothing of the protocol: registers in the
// target description's order, memory as a debug probe reaches it, flash programming, break and
// watch points, and run control in slices, ending in a stop.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ksim::gdb {

// r0-r12, sp, lr, pc, xpsr, then msp, psp, primask, control.
inline constexpr unsigned kRegisterCount = 21;

// Z and z packet types: 0 software and 1 hardware breakpoint, 2 write, 3 read, 4 access watchpoint.
enum class PointType : std::uint8_t { Software, Hardware, Write, Read, Access };

struct StopEvent {
    enum class Kind : std::uint8_t {
        Breakpoint,  // at `address`
        Watchpoint,  // `watch` kind, at the watched `address`
        Step,        // a step ended
        Trap,        // a BKPT instruction
        Fault,       // HardFault, halted at its handler; `message` says why
        Lockup,      // the core locked up; `message` says why
        Exited,      // the image ended through semihosting with `exit_status`
        Ended,       // the run reached its end time
    };
    Kind kind;
    std::uint32_t address = 0;
    PointType watch = PointType::Write;
    int exit_status = 0;
    std::string message{};
};

class Target {
public:
    virtual ~Target() = default;

    virtual std::uint32_t read_register(unsigned n) = 0;
    virtual void write_register(unsigned n, std::uint32_t value) = 0;

    // Reads from `address` on into `out`; returns how many bytes were read before one could not be.
    virtual std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
    // Writes, flash included (as a programmer writes it); false if any byte could not be written.
    virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) = 0;
    virtual bool erase_flash(std::uint32_t address, std::uint32_t length) = 0;
    // After programming: code is decoded afresh.
    virtual void flash_done() = 0;
    // The memory map in GDB's XML form.
    virtual std::string memory_map_xml() = 0;

    virtual bool insert_point(PointType type, std::uint32_t address, std::uint32_t length) = 0;
    virtual bool remove_point(PointType type, std::uint32_t address, std::uint32_t length) = 0;

    // Before the first slice of a continue or a step.
    virtual void resume() = 0;
    // Runs one slice of board time (continuing) or one instruction (stepping); a stop ends it.
    virtual std::optional<StopEvent> run_slice(bool step) = 0;
};

}  // namespace ksim::gdb
