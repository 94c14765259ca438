#include "gdb/board_target.hpp"

#include <algorithm>
#include <cstring>

#include "board/debug_access.hpp"
#include "gdb/target_description.hpp"

namespace ksim::gdb {

namespace {

// Target description order after r0-r15.
constexpr unsigned kXpsr = 16, kMsp = 17, kPsp = 18, kPrimask = 19, kControl = 20;
// The same registers in MRS/MSR numbering (SYSm).
constexpr unsigned kSysmMsp = 8, kSysmPsp = 9, kSysmPrimask = 16, kSysmControl = 20;


DebugPoints::Watch watch_kind(PointType type) {
    switch (type) {
        case PointType::Read: return DebugPoints::Watch::Read;
        case PointType::Access: return DebugPoints::Watch::Access;
        default: return DebugPoints::Watch::Write;
    }
}

PointType point_type(DebugPoints::Watch kind) {
    switch (kind) {
        case DebugPoints::Watch::Read: return PointType::Read;
        case DebugPoints::Watch::Access: return PointType::Access;
        case DebugPoints::Watch::Write: break;
    }
    return PointType::Write;
}

}  // namespace

void BoardTarget::attach() { board_.cpu.set_halting_debug(true); }

void BoardTarget::release() {
    board_.cpu.set_halting_debug(false);
    board_.cpu.debug_points().clear();
}

std::uint32_t BoardTarget::read_register(unsigned n) {
    Cpu& cpu = board_.cpu;
    switch (n) {
        case kXpsr: return cpu.xpsr();
        case kMsp: return cpu.msp();
        case kPsp: return cpu.psp();
        case kPrimask: return cpu.primask() ? 1 : 0;
        case kControl: return cpu.control();
        default: return n < 16 ? cpu.reg(n) : 0;
    }
}

void BoardTarget::write_register(unsigned n, std::uint32_t value) {
    changed_();
    Cpu& cpu = board_.cpu;
    switch (n) {
        case kXpsr: cpu.set_apsr(value); break;  // the flags; IPSR and EPSR are the core's
        case kMsp: cpu.set_special(kSysmMsp, value); break;
        case kPsp: cpu.set_special(kSysmPsp, value); break;
        case kPrimask: cpu.set_special(kSysmPrimask, value); break;
        case kControl: cpu.set_special(kSysmControl, value); break;
        default:
            if (n < 16) cpu.set_reg(n, value);
            break;
    }
}

std::size_t BoardTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
    return debug_read(board_, address, out);
}

bool BoardTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
    changed_();
    return debug_write(board_, address, data);
}

bool BoardTarget::erase_flash(std::uint32_t address, std::uint32_t length) {
    std::uint8_t* flash = flash_bytes(board_, address, length);
    changed_();
    if (flash == nullptr) return false;
    std::memset(flash, 0xFF, length);
    flash_done();
    return true;
}

void BoardTarget::flash_done() { board_.cpu.invalidate_decoded(); }

std::string BoardTarget::memory_map_xml() {
    using Type = MapRegion::Type;
    const auto size = [](const std::vector<std::uint8_t>& v) { return static_cast<std::uint32_t>(v.size()); };
    // Peripherals are "ram" to GDB so that it reads and writes them; their side effects are real.
    const MapRegion regions[] = {
        {Type::Rom, 0, size(board_.flash)},  // the boot alias
        {Type::Flash, memmap::kFlashBase, size(board_.flash), memmap::kFlashPageSize},
        {Type::Rom, memmap::kSystemMemoryBase, size(board_.system_memory)},
        {Type::Ram, memmap::kSramBase, size(board_.sram)},
        {Type::Ram, memmap::kPeripheralBase, memmap::kPeripheralSize},
        {Type::Ram, memmap::kPrivatePeripheralBase, memmap::kPrivatePeripheralSize},
    };
    return gdb::memory_map_xml(regions);
}

bool BoardTarget::insert_point(PointType type, std::uint32_t address, std::uint32_t length) {
    DebugPoints& points = board_.cpu.debug_points();
    if (type == PointType::Software || type == PointType::Hardware) {
        points.add_breakpoint(address);
    } else {
        points.add_watchpoint(address, length, watch_kind(type));
    }
    return true;
}

bool BoardTarget::remove_point(PointType type, std::uint32_t address, std::uint32_t length) {
    DebugPoints& points = board_.cpu.debug_points();
    if (type == PointType::Software || type == PointType::Hardware) return points.remove_breakpoint(address);
    return points.remove_watchpoint(address, length, watch_kind(type));
}

void BoardTarget::resume() { board_.cpu.resume(); }

std::optional<StopEvent> BoardTarget::run_slice(bool step) {
    if (step) return step_slice();
    const Cpu::Stop stop = run_(std::min(end_, board_.now() + slice_));
    return stop_event(stop);
}

// One instruction, or the entry to an exception taken first. A picosecond on is the next cycle:
// the instruction there runs, with the events that fall due. A sleeping core has no instruction
// to run: time goes on to the events that may wake it, a slice at a time.
std::optional<StopEvent> BoardTarget::step_slice() {
    const bool asleep = board_.cpu.sleeping();
    if (asleep) {
        const Picos next = std::min({board_.scheduler.next_due(), board_.now() + slice_, end_});
        if (next > board_.now()) {
            const Cpu::Stop stop = run_(next);
            if (stop != Cpu::Stop::Deadline || board_.now() >= end_) return stop_event(stop);
        }
    }
    const Cpu::Stop stop = run_(board_.now() + 1);
    if (stop != Cpu::Stop::Deadline || board_.now() >= end_) return stop_event(stop);
    if (asleep && board_.cpu.sleeping()) return std::nullopt;
    return StopEvent{.kind = StopEvent::Kind::Step};
}

std::optional<StopEvent> BoardTarget::stop_event(Cpu::Stop stop) const {
    const Cpu& cpu = board_.cpu;
    switch (stop) {
        case Cpu::Stop::Deadline:
            if (board_.now() >= end_) return StopEvent{.kind = StopEvent::Kind::Ended};
            return std::nullopt;
        case Cpu::Stop::Exited: return StopEvent{.kind = StopEvent::Kind::Exited, .exit_status = cpu.exit_status()};
        case Cpu::Stop::Lockup: {
            std::string why = "lockup";
            for (const Report& r : board_.diag.reports())
                if (r.kind == Finding::Lockup) why = r.message;
            return StopEvent{.kind = StopEvent::Kind::Lockup, .address = cpu.pc(), .message = why};
        }
        case Cpu::Stop::Requested: return std::nullopt;
        case Cpu::Stop::Halted: break;
    }
    const DebugHalt& halt = cpu.halt();
    switch (halt.cause) {
        case DebugHalt::Cause::Breakpoint: return StopEvent{.kind = StopEvent::Kind::Breakpoint, .address = halt.address};
        case DebugHalt::Cause::Watchpoint:
            return StopEvent{.kind = StopEvent::Kind::Watchpoint, .address = halt.address, .watch = point_type(halt.watch)};
        case DebugHalt::Cause::Fault: return StopEvent{.kind = StopEvent::Kind::Fault, .address = cpu.pc(), .message = "HardFault: " + halt.why};
        case DebugHalt::Cause::Bkpt:
        case DebugHalt::Cause::None: break;
    }
    return StopEvent{.kind = StopEvent::Kind::Trap, .address = cpu.pc()};
}

}  // namespace ksim::gdb
