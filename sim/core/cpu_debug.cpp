// The core's side of a debugger: breakpoints marked in the decoded-code slots (so code without
// them runs at full speed), watchpoints checked on the slow memory path, BKPT and HardFault
// halting while a debugger is attached.
#include <algorithm>

#include "core/cpu.hpp"

namespace ksim {

void Cpu::resume() {
    debug_.resume_pc = r_[15];
    debug_.resume_instructions = instructions_;
}

bool Cpu::resuming_at(std::uint32_t pc) const {
    // The dispatch has counted the instruction at `pc` already.
    return pc == debug_.resume_pc && instructions_ == debug_.resume_instructions + 1;
}

void Cpu::apply_debug_points() {
    if (debug_points_.generation() == debug_.generation) return;
    debug_.generation = debug_points_.generation();
    // The slots of breakpoints gone and new decode afresh, losing or taking their mark.
    for (std::uint32_t address : debug_.marked) forget_decoded_at(address);
    debug_.marked = debug_points_.breakpoint_addresses();
    for (std::uint32_t address : debug_.marked) forget_decoded_at(address);
    debug_.watching = debug_points_.has_watchpoints();
    // The span every watchpoint lies in: accesses outside it skip the check.
    debug_.watch_low = ~std::uint64_t{0};
    debug_.watch_end = 0;
    for (const auto& [address, length] : debug_points_.watched_ranges()) {
        debug_.watch_low = std::min<std::uint64_t>(debug_.watch_low, address);
        debug_.watch_end = std::max<std::uint64_t>(debug_.watch_end, std::uint64_t{address} + length);
    }
}

void Cpu::forget_decoded_at(std::uint32_t address) {
    const auto view = bus_.memory_at(address);
    if (!view || view->writable) return;  // writable memory is never cached
    for (auto& cache : decode_caches_)
        if (cache.memory == view->bytes.data()) cache.slots[(address - view->base) >> 1] = Decoded{Op::Undecoded, 0, 0, 0, 0};
}

void Cpu::halt_core(DebugHalt halt) {
    debug_.halt = std::move(halt);
    debug_.halt_pending = true;
    limit_ = 0;
}

bool Cpu::breakpoint_halts(std::uint32_t pc) {
    if (!debug_points_.has_breakpoint(pc) || resuming_at(pc)) return false;
    --instructions_;  // it has not run
    halt_core({DebugHalt::Cause::Breakpoint, pc, {}, {}});
    return true;
}

// Before the access, as GDB expects of Arm (its watchpoints are "non-steppable": it steps the
// instruction itself). An LDM or PUSH halted on a later word has made its earlier accesses; run
// again, it makes them again with the same values.
bool Cpu::watchpoint_halts(std::uint32_t address, unsigned width, bool write) {
    const auto hit = debug_points_.watch_hit(address, width, write);
    if (!hit || resuming_at(r_[15])) return false;
    --instructions_;
    halt_core({DebugHalt::Cause::Watchpoint, hit->address, hit->kind, {}});
    return true;
}

bool Cpu::bkpt_halts(std::uint32_t pc) {
    if (!debug_.halting) return false;
    --instructions_;
    halt_core({DebugHalt::Cause::Bkpt, pc, {}, {}});
    return true;
}

}  // namespace ksim
