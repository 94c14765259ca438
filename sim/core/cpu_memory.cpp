// Data access off the fast path: the bus, watchpoints, misalignment, the debugger's view.
#include "core/cpu.hpp"

#include <fmt/format.h>

namespace ksim {

// ---------------------------------------------------------------------------------------------
// Memory

bool Cpu::misaligned(std::uint32_t address, unsigned width, bool write) {
    fault(r_[15], fmt::format("unaligned {}-byte {} at 0x{:08X}", width, write ? "write" : "read", address));
    return false;
}

void Cpu::reset_private_peripherals() {
    systick_.reset();
    nvic_.reset();
    scb_.reset();
}

bool Cpu::read_memory(std::uint32_t address, unsigned width, std::uint32_t& value) {
    if (!PrivateBus::contains(address)) return bus_.read(address, width, value, Master::Core);
    if (cycles_ >= limit_ || !private_bus_.poll_safe(address, width)) scheduler_.run_until(now());
    return private_bus_.read(address, width, value);
}

bool Cpu::write_memory(std::uint32_t address, unsigned width, std::uint32_t value) {
    polled_.valid = false;
    bool ok = false;
    if (PrivateBus::contains(address)) {
        scheduler_.run_until(now());
        ok = private_bus_.write(address, width, value);
    } else {
        ok = bus_.write(address, width, value, Master::Core);
    }
    after_peripheral_write();
    return ok;
}

bool Cpu::load_slow(std::uint32_t address, unsigned width, std::uint32_t& value) {
    if (fast_forward_.measuring()) fast_forward_.note_read(address, width);
    const bool again = address == polled_.address && width == polled_.width;
    if (again && polled_.valid && cycles_ < limit_ && scheduler_.events_run() == polled_.events) {
        value = polled_.value;
        if (fast_forward_.measuring()) fast_forward_.note_value(value);
        return true;
    }
    // Another read may have a side effect on the kept register; this one is read afresh.
    polled_ = Polled{false, address, width, 0, 0};
    if (!read_memory(address, width, value)) {
        fault(r_[15], fmt::format("bus error reading {} bytes at 0x{:08X}", width, address));
        return false;
    }
    // Flash and system memory sit behind the flash interface, also through the alias at 0; all of
    // them lie below SRAM, so a peripheral poll need not look.
    if (address < memmap::kSramBase) {
        if (const auto view = bus_.memory_at(address); view && !view->writable) cycles_ += flash_ws_;
    } else if (again && !PrivateBus::contains(address) && !bus_.recording() && bus_.last_core_read_poll_safe()) {
        // Read twice in a row: a poll, worth keeping.
        polled_ = Polled{true, address, width, value, scheduler_.events_run()};
    }
    if (fast_forward_.measuring()) fast_forward_.note_value(value);
    return true;
}

bool Cpu::store_slow(std::uint32_t address, unsigned width, std::uint32_t value) {
    if (!write_memory(address, width, value)) {
        fault(r_[15], fmt::format("bus error writing {} bytes at 0x{:08X}", width, address));
        return false;
    }
    return true;
}

}  // namespace ksim
