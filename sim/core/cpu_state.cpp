// The core's state: construction, reset, registers, the run loop, fetch and decode, flow.
#include "core/cpu.hpp"

#include <fmt/format.h>

#include "core/cpu_memory_fast_path.hpp"

namespace ksim {
namespace {

using cpu_detail::halfword;

// Special registers (SYSm of MRS and MSR).
constexpr unsigned kSysmMsp = 8;
constexpr unsigned kSysmPsp = 9;
constexpr unsigned kSysmPrimask = 16;
constexpr unsigned kSysmControl = 20;

constexpr std::uint32_t kXpsrThumb = 1u << 24;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, reset, time

Cpu::Cpu(Bus& bus, Scheduler& scheduler, Clocks& clocks, Diagnostics& diag)
    : bus_(bus),
      scheduler_(scheduler),
      clocks_(clocks),
      diag_(diag),
      nvic_(exceptions_, diag),
      scb_(exceptions_, diag),
      systick_(scheduler, clocks, exceptions_),
      private_bus_(bus, diag),
      semihosting_(diag),
      self_(std::make_shared<Cpu*>(this)) {
    if (clocks_.hclk_hz() != 0) clock_.set_rate(0, clocks_.hclk_hz());
    private_bus_.add(SysTick::kBase, systick_);
    private_bus_.add(Nvic::kBase, nvic_);
    private_bus_.add(Scb::kBase, scb_);
    private_bus_.add(AuxiliaryControl::kBase, actlr_);
    exceptions_.set_on_change([this] { look_again(); });
    exceptions_.set_on_event([this] { event_register_ = true; });
    exceptions_.set_on_reset_request([this] {
        reset_requested_ = true;
        limit_ = 0;
    });
    std::weak_ptr<Cpu*> weak = self_;
    clocks_.subscribe([weak] {
        if (auto self = weak.lock()) (*self)->clock_changed();
    });
    // A peripheral posting an event earlier than the current limit cuts the run short there.
    scheduler_.set_on_earlier_event([this] { limit_ = 0; });
    // Within an instruction run no event is due before limit_: a timeless read needs nothing.
    bus_.set_sync([this](bool timeless) {
        if (!timeless || cycles_ >= limit_) scheduler_.run_until(now());
    });
    bus_.set_clock([this] { return now(); });
    diag_.set_context([this] { return now(); }, [this] { return r_[15]; });
}

Cpu::~Cpu() {
    scheduler_.set_on_earlier_event({});
    bus_.set_sync({});
    bus_.set_clock({});
    diag_.set_context({}, {});
}

void Cpu::set_flash_wait_states(std::function<unsigned()> fn) {
    flash_wait_states_ = std::move(fn);
    after_peripheral_write();
}

void Cpu::set_flash_prefetch(std::function<bool()> fn) {
    flash_prefetch_ = std::move(fn);
    after_peripheral_write();
}

void Cpu::set_semihosting_output(std::function<void(int fd, std::string_view text)> out) {
    semihosting_.set_output(std::move(out));
}

void Cpu::invalidate_decoded() {
    fast_forward_.forget();
    decode_caches_.clear();
    code_size_ = 0;
    code_decoded_ = nullptr;
}

void Cpu::refresh_memory_views() {
    sram_size_ = flash_size_ = 0;
    // While the bus records memory accesses, every access goes through it.
    if (bus_.recording_memory()) return;
    if (auto s = bus_.memory_at(memmap::kSramBase); s && s->writable) {
        sram_base_ = s->base;
        sram_host_ = s->bytes.data();
        sram_size_ = static_cast<std::uint32_t>(s->bytes.size()) & ~3u;
    }
    if (auto f = bus_.memory_at(memmap::kFlashBase)) {
        flash_base_ = f->base;
        flash_host_ = f->bytes.data();
        flash_size_ = static_cast<std::uint32_t>(f->bytes.size()) & ~3u;
    }
}

void Cpu::after_peripheral_write() {
    // A write may have moved the alias at 0 (SYSCFG) or changed the wait states (FLASH->ACR).
    flash_ws_ = flash_wait_states_ ? flash_wait_states_() : 0;
    fetch_waits_ = flash_ws_ != 0 && flash_prefetch_ && !flash_prefetch_();
    code_size_ = 0;
}

void Cpu::reset() {
    exceptions_.reset();
    invalidate_decoded();
    refresh_memory_views();
    after_peripheral_write();
    std::memset(r_, 0, sizeof r_);
    r_[14] = 0xFFFF'FFFF;
    other_sp_ = 0;
    n_ = z_ = c_ = v_ = false;
    thumb_ = true;
    spsel_ = primask_ = event_register_ = false;
    sleeping_ = sleeping_for_event_ = false;
    reset_requested_ = exited_ = locked_up_ = false;
    exit_status_ = 0;
    attention_ = true;
    debug_.halt_pending = false;
    debug_.resume_pc = 1;

    std::uint32_t sp = 0, entry = 0;
    if (!bus_.read(0, 4, sp) || !bus_.read(4, 4, entry)) {
        lockup("no vector table at address 0");
        return;
    }
    r_[13] = sp & ~3u;
    r_[15] = entry & ~1u;
    if ((entry & 1) == 0) {
        thumb_ = false;
        fault(r_[15], fmt::format("reset vector 0x{:08X} has bit 0 clear (not Thumb)", entry));
    }
}

std::uint32_t Cpu::xpsr() const {
    return (std::uint32_t{n_} << 31) | (std::uint32_t{z_} << 30) | (std::uint32_t{c_} << 29) |
           (std::uint32_t{v_} << 28) | (thumb_ ? kXpsrThumb : 0) | exceptions_.ipsr();
}

void Cpu::set_reg(unsigned n, std::uint32_t value) {
    if (n == 15) {
        r_[15] = value & ~1u;
        return;
    }
    r_[n] = n == 13 ? (value & ~3u) : value;
}

void Cpu::set_apsr(std::uint32_t v) {
    n_ = (v >> 31) & 1;
    z_ = (v >> 30) & 1;
    c_ = (v >> 29) & 1;
    v_ = (v >> 28) & 1;
}

Cpu::Stop Cpu::run_until(Picos deadline) {
    apply_debug_points();
    refresh_memory_views();
    for (;;) {
        if (debug_.halt_pending) {
            debug_.halt_pending = false;
            return Stop::Halted;
        }
        if (stop_requested_) {
            stop_requested_ = false;
            return Stop::Requested;
        }
        if (exited_) return Stop::Exited;
        if (locked_up_) return Stop::Lockup;
        if (reset_requested_) {
            reset_requested_ = false;
            if (on_system_reset_) {
                on_system_reset_();
            } else {
                reset();
            }
            continue;
        }
        if (cycles_ - near_cycles_ >= kNearSpan) {
            clock_.keep_near(now());
            near_cycles_ = cycles_;
        }
        const Picos t = now();
        const Picos due = scheduler_.next_due();
        if (due <= t) {
            scheduler_.run_until(t);
            continue;
        }
        if (t >= deadline) break;
        // Without HCLK (a failed crystal, no clock security) the core does nothing at all; a core
        // asleep in Stop mode is still woken by an interrupt, which brings the clock back.
        const bool halted = clocks_.hclk_hz() == 0 && !sleeping_;
        if (attention_ && !halted) {
            attention_ = false;
            check_exceptions();
            if (locked_up_) continue;
        }
        const std::uint64_t limit = cycle_at(std::min(deadline, due));
        if (sleeping_ || halted) {
            // Nothing runs until the next event or the deadline.
            if (limit == std::numeric_limits<std::uint64_t>::max()) break;
            cycles_ = std::max(cycles_, limit);
            continue;
        }
        limit_ = limit;
        polled_.valid = false;
        fast_forward_.interrupted();
        // Watchpoints are checked by a second copy of the interpreter, so that without them an
        // access costs nothing more.
        if (debug_.watching) {
            execute_block<true>();
        } else {
            execute_block<false>();
        }
    }
    if (deadline != kNever) scheduler_.run_until(deadline);
    return Stop::Deadline;
}
// ---------------------------------------------------------------------------------------------
// Fetch and decode

bool Cpu::enter_code_region(std::uint32_t pc) {
    auto view = bus_.memory_at(pc);
    if (!view) return false;
    code_base_ = view->base;
    code_size_ = static_cast<std::uint32_t>(view->bytes.size()) & ~1u;
    code_host_ = view->bytes.data();
    code_decoded_ = nullptr;
    // Wait states: flash and system memory; the prefetcher hides them on sequential fetches.
    code_ws_ = view->writable ? 0 : flash_ws_;
    if (!view->writable && !fetch_waits_) {
        // Read-only memory never changes while running: decode each halfword once.
        for (auto& cache : decode_caches_)
            if (cache.memory == code_host_) code_decoded_ = cache.slots.data();
        if (code_decoded_ == nullptr) {
            decode_caches_.push_back({code_host_, std::vector<Decoded>(code_size_ / 2, Decoded{Op::Undecoded, 0, 0, 0, 0})});
            code_decoded_ = decode_caches_.back().slots.data();
        }
    }
    return true;
}

Decoded Cpu::fetch_slow(std::uint32_t pc, bool& ok) {
    ok = true;
    std::uint32_t off = pc - code_base_;
    if (off >= code_size_) {
        if (!enter_code_region(pc)) {
            ok = false;
            fault(pc, fmt::format("instruction fetch from 0x{:08X}: no memory there", pc));
            return Decoded{Op::Undefined, 0, 0, 0, 0};
        }
        off = pc - code_base_;
    }
    Decoded d = decode_at(off);
    // A breakpoint's slot sends the dispatch to the check instead of the instruction.
    if (!debug_.marked.empty() && debug_points_.has_breakpoint(pc)) d = Decoded{Op::BreakpointSlot, 0, 0, 0, 0};
    if (code_decoded_ != nullptr) code_decoded_[off >> 1] = d;
    if (fetch_waits_ && code_ws_ != 0) {
        // Each word fetched waits; after a change of flow the branch already paid for the first.
        const std::uint32_t first = pc & ~3u, last = (pc + instruction_size(d.op) - 1) & ~3u;
        if (pc != next_fetch_) fetched_word_ = first;
        cycles_ += (first != fetched_word_ ? code_ws_ : 0) + (last != first ? code_ws_ : 0);
        fetched_word_ = last;
        next_fetch_ = pc + instruction_size(d.op);
    }
    return d;
}

Decoded Cpu::decode_at(std::uint32_t off) const {
    const std::uint16_t hw1 = halfword(code_host_ + off);
    const std::uint16_t hw2 = off + 2 < code_size_ ? halfword(code_host_ + off + 2) : 0;
    return decode(hw1, hw2);
}

// ---------------------------------------------------------------------------------------------
// Flags and flow

void Cpu::mark_no_loop(std::uint32_t from) {
    const std::uint32_t off = from - code_base_;
    if (code_decoded_ == nullptr || off >= code_size_) return;
    Decoded& d = code_decoded_[off >> 1];
    if (d.op >= Op::Beq && d.op <= Op::B) d.d = kNoLoopHere;
}

void Cpu::branch_exchange(std::uint32_t target, std::uint32_t pc, unsigned cycles, bool may_return) {
    if (may_return && exceptions_.ipsr() != 0 && (target >> 28) == 0xF) {
        cycles_ += cycles;
        exception_return(target, pc);
        return;
    }
    branch(target, cycles);
    if ((target & 1) == 0) {
        // ARM state does not exist on v6-M: the next instruction faults (INVSTATE).
        thumb_ = false;
        fault(r_[15], fmt::format("branch to 0x{:08X} with bit 0 clear (not Thumb)", target));
    }
}

void Cpu::select_sp(bool psp) {
    if (psp != using_psp()) std::swap(r_[13], other_sp_);
}

std::uint32_t Cpu::read_special(unsigned sysm) const {
    if (sysm < 8) {
        std::uint32_t value = 0;
        if (sysm & 1) value |= exceptions_.ipsr();
        if ((sysm & 4) == 0) value |= xpsr() & 0xF000'0000;
        return value;  // EPSR reads as zero
    }
    switch (sysm) {
        case kSysmMsp: return msp();
        case kSysmPsp: return psp();
        case kSysmPrimask: return primask_ ? 1 : 0;
        case kSysmControl: return control();
        default: return 0;
    }
}

void Cpu::write_special(unsigned sysm, std::uint32_t value) {
    if (sysm < 8) {
        if ((sysm & 4) == 0) set_apsr(value);
        return;
    }
    switch (sysm) {
        case kSysmMsp:
            (using_psp() ? other_sp_ : r_[13]) = value & ~3u;
            break;
        case kSysmPsp:
            (using_psp() ? r_[13] : other_sp_) = value & ~3u;
            break;
        case kSysmPrimask:
            primask_ = value & 1;
            look_again();
            break;
        case kSysmControl:
            // SPSEL is written in thread mode only; handler mode always uses MSP.
            if (exceptions_.ipsr() == 0) {
                const bool psp = (value >> 1) & 1;
                select_sp(psp);
                spsel_ = psp;
            }
            break;
        default: break;
    }
}

}  // namespace ksim
