// Exception entry and return, sleep and wake, faults and lockup, semihosting.
#include "core/cpu.hpp"

#include <fmt/format.h>

#include "core/cpu_memory_fast_path.hpp"

namespace ksim {
namespace {

using cpu_detail::read_le;
using cpu_detail::write_le;

constexpr std::uint32_t kXpsrAlign = 1u << 9;
constexpr std::uint32_t kXpsrThumb = 1u << 24;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Exceptions

bool Cpu::would_wake() const {
    if (sleeping_for_event_) {
        if (event_register_) return true;  // SEV, or with SEVONPEND an exception that became pending
        const unsigned n = exceptions_.highest_pending();
        return n != 0 && exceptions_.priority(n) < exceptions_.execution_priority(primask_);
    }
    // WFI wakes for an exception that would preempt were PRIMASK clear.
    const unsigned n = exceptions_.highest_pending();
    return n != 0 && exceptions_.priority(n) < exceptions_.execution_priority(false);
}

void Cpu::sleep(bool for_event) {
    sleeping_for_event_ = for_event;
    sleeping_ = !would_wake();
    if (for_event) event_register_ = false;
    if (sleeping_) {
        limit_ = 0;
        if (sleep_listener_) sleep_listener_(true);
    }
}

void Cpu::wake() {
    if (!sleeping_) return;
    sleeping_ = false;
    if (sleep_listener_) sleep_listener_(false);
}

void Cpu::check_exceptions() {
    if (sleeping_ && would_wake()) {
        if (sleeping_for_event_) event_register_ = false;
        wake();
    }
    const unsigned n = exceptions_.highest_pending();
    if (n == 0 || exceptions_.priority(n) >= exceptions_.execution_priority(primask_)) return;
    wake();
    take_exception(n, r_[15]);
}

void Cpu::take_exception(unsigned n, std::uint32_t return_address) {
    cycles_ += kStackingCycles;
    // Push the frame on the current stack, 8-byte aligned; bit 9 of the stacked xPSR remembers
    // the padding.
    const std::uint32_t sp = r_[13];
    const bool pad = (sp & 4) != 0;
    const std::uint32_t frame = (sp - 32) & ~7u;
    const std::uint32_t psr = xpsr() | (pad ? kXpsrAlign : 0);
    const std::uint32_t words[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], return_address, psr};
    const std::uint32_t exc_return = exceptions_.ipsr() != 0 ? 0xFFFF'FFF1 : (spsel_ ? 0xFFFF'FFFD : 0xFFFF'FFF9);
    const std::uint32_t saved_pc = r_[15];
    for (unsigned i = 0; i < 8; ++i) {
        std::uint32_t addr = frame + 4 * i;
        std::uint32_t off = addr - sram_base_;
        if (off < sram_size_) {
            write_le<4>(sram_host_ + off, words[i]);
        } else if (!bus_.write(addr, 4, words[i], Master::Core)) {
            r_[15] = saved_pc;
            if (n == exc::kHardFault || exceptions_.execution_priority(primask_) < 0) {
                lockup(fmt::format("stacking for exception {} failed at 0x{:08X}", n, addr));
                return;
            }
            fault(return_address, fmt::format("stacking for exception {} failed at 0x{:08X}", n, addr));
            return;
        }
    }
    r_[13] = frame;
    select_sp(false);  // handler mode runs on MSP
    spsel_ = false;

    // What became pending while the frame went out; a synchronous exception overtaken this way
    // (SVC, HardFault) stays pending and follows by tail-chaining.
    scheduler_.run_until(now());
    if (const unsigned late = exceptions_.late_arrival(n); late != 0) {
        if (!exceptions_.is_pending(n)) exceptions_.set_pending(n);
        n = late;
    }
    cycles_ += kExceptionEntryCycles - kStackingCycles + flash_ws_;
    enter_handler(n, exc_return);
}

void Cpu::enter_handler(unsigned n, std::uint32_t exc_return) {
    fast_forward_.interrupted();  // a handler is no part of a loop's iteration
    exceptions_.activate(n);
    exceptions_.set_ipsr(n);
    r_[14] = exc_return;

    std::uint32_t vector = 0;
    if (!bus_.read(4 * n, 4, vector, Master::Core)) {
        lockup(fmt::format("vector fetch for exception {} failed", n));
        return;
    }
    r_[15] = vector & ~1u;
    thumb_ = true;
    if ((vector & 1) == 0) {
        thumb_ = false;
        fault(r_[15], fmt::format("vector 0x{:08X} of exception {} has bit 0 clear (not Thumb)", vector, n));
    }
}

void Cpu::exception_return(std::uint32_t exc_return, std::uint32_t pc) {
    const unsigned returning = exceptions_.ipsr();
    const unsigned nested = exceptions_.active_count();
    const unsigned type = exc_return & 0xF;
    bool valid = (exc_return & 0x0FFF'FFF0) == 0x0FFF'FFF0 && exceptions_.is_active(returning);
    valid = valid && ((type == 0x1 && nested > 1) || ((type == 0x9 || type == 0xD) && nested == 1));
    if (!valid) {
        fault(pc, fmt::format("invalid exception return 0x{:08X} from exception {}", exc_return, returning));
        return;
    }
    const bool to_psp = type == 0xD;
    const std::uint32_t frame = to_psp ? other_sp_ : r_[13];  // in handler mode r_[13] is MSP
    std::uint32_t words[8];
    for (unsigned i = 0; i < 8; ++i) {
        const std::uint32_t addr = frame + 4 * i;
        const std::uint32_t off = addr - sram_base_;
        if ((addr & 3) == 0 && off < sram_size_) {
            words[i] = read_le<4>(sram_host_ + off);
        } else if ((addr & 3) != 0 || !bus_.read(addr, 4, words[i], Master::Core)) {
            fault(pc, fmt::format("unstacking from 0x{:08X} failed", addr));
            return;
        }
    }
    const std::uint32_t psr = words[7];
    const unsigned new_ipsr = psr & 0x3F;
    if ((type == 0x1) == (new_ipsr == 0)) {
        fault(pc, fmt::format("exception return to {} mode with stacked IPSR {}", type == 0x1 ? "handler" : "thread",
                              new_ipsr));
        return;
    }
    scheduler_.run_until(now());
    exceptions_.deactivate(returning);
    event_register_ = true;
    // Tail-chaining: an exception that would preempt the code returned to is entered at once; the
    // frame stays where it is, for the last handler of the chain to return through.
    if (const unsigned next = exceptions_.preempting(exceptions_.execution_priority(primask_)); next != 0) {
        cycles_ += kTailChainCycles + flash_ws_;
        enter_handler(next, exc_return);
        return;
    }
    cycles_ += kExceptionReturnCycles + flash_ws_;
    r_[0] = words[0];
    r_[1] = words[1];
    r_[2] = words[2];
    r_[3] = words[3];
    r_[12] = words[4];
    r_[14] = words[5];
    r_[15] = words[6] & ~1u;
    set_apsr(psr);
    const std::uint32_t sp = (frame + 32) | ((psr & kXpsrAlign) ? 4u : 0u);
    exceptions_.set_ipsr(new_ipsr);
    if (to_psp) {
        // r_[13] keeps MSP; PSP becomes current.
        other_sp_ = r_[13];
        r_[13] = sp;
        spsel_ = true;
    } else {
        r_[13] = sp;
        spsel_ = false;
    }
    look_again();
    if (new_ipsr == 0 && exceptions_.sleep_on_exit()) sleep(false);
    thumb_ = (psr & kXpsrThumb) != 0;
    if (!thumb_) fault(r_[15], "exception return to a frame with the Thumb bit clear");
}

void Cpu::fault(std::uint32_t pc, const std::string& why, std::uint32_t return_address) {
    r_[15] = pc;
    if (exceptions_.execution_priority(primask_) < 0) {
        lockup(fmt::format("{} in {}", why, exceptions_.is_active(exc::kNmi) ? "NMI" : "HardFault"));
        return;
    }
    std::string dump;
    for (unsigned i = 0; i < 13; ++i) dump += fmt::format("r{}=0x{:08X} ", i, r_[i]);
    dump += fmt::format("sp=0x{:08X} lr=0x{:08X} pc=0x{:08X} xpsr=0x{:08X}", r_[13], r_[14], r_[15], xpsr());
    diag_.report(Finding::HardFault, fmt::format("{}; {}", why, dump));
    take_exception(exc::kHardFault, (return_address & 1) ? pc : return_address);
    // A debugger sees the fault at the handler's first instruction, with the frame stacked.
    if (debug_.halting && !locked_up_) halt_core({DebugHalt::Cause::Fault, 0, {}, why});
}

void Cpu::lockup(const std::string& why) {
    locked_up_ = true;
    limit_ = 0;
    diag_.report(Finding::Lockup, fmt::format("lockup: {}", why));
}

void Cpu::semihosting_call(std::uint32_t pc) {
    const Semihosting::ReadByte read = [this](std::uint32_t a) -> std::optional<std::uint8_t> {
        if (const std::uint8_t* p = bus_.host(a, 1)) return *p;
        return std::nullopt;
    };
    const auto result = semihosting_.call(r_[0], r_[1], read, now() / (10 * kPsPerMs));
    r_[0] = result.r0;
    r_[15] = pc + 2;
    cycles_ += 1;
    if (result.exit) {
        exited_ = true;
        exit_status_ = result.status;
        limit_ = 0;
    }
}

}  // namespace ksim
