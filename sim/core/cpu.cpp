#include "core/cpu.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/format.h>

namespace ksim {
namespace {

static_assert(std::endian::native == std::endian::little, "the memory fast path assumes a little-endian host");

template <unsigned W>
inline std::uint32_t read_le(const std::uint8_t* p) {
    if constexpr (W == 4) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else if constexpr (W == 2) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else {
        return *p;
    }
}

template <unsigned W>
inline void write_le(std::uint8_t* p, std::uint32_t v) {
    if constexpr (W == 4) {
        std::memcpy(p, &v, 4);
    } else if constexpr (W == 2) {
        const auto h = static_cast<std::uint16_t>(v);
        std::memcpy(p, &h, 2);
    } else {
        *p = static_cast<std::uint8_t>(v);
    }
}

inline std::uint16_t halfword(const std::uint8_t* p) { return static_cast<std::uint16_t>(read_le<2>(p)); }

constexpr std::uint32_t align4(std::uint32_t a) { return a & ~3u; }

// The halfwords of the instruction at `pc`, for a fault message. Out of line: the threaded
// dispatch may not jump out of a scope that holds a string (Clang refuses it).
std::string instruction_text(Bus& bus, std::uint32_t pc, Op op) {
    const std::uint8_t* p = bus.host(pc, instruction_size(op));
    if (p == nullptr) return "?";
    return op == Op::Undefined ? fmt::format("0x{:04X}", halfword(p))
                               : fmt::format("0x{:04X} 0x{:04X}", halfword(p), halfword(p + 2));
}

// Special registers (SYSm of MRS and MSR).
constexpr unsigned kSysmMsp = 8;
constexpr unsigned kSysmPsp = 9;
constexpr unsigned kSysmPrimask = 16;
constexpr unsigned kSysmControl = 20;

constexpr std::uint32_t kXpsrAlign = 1u << 9;
constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kSemihostingBkpt = 0xAB;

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
    if (clocks_.hclk_hz() != 0) hz_ = clocks_.hclk_hz();
    set_clock_factors();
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
        if (auto self = weak.lock()) (*self)->rebase_epoch();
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

void Cpu::rebase_epoch() {
    epoch_time_ = now();
    epoch_cycles_ = cycles_;
    if (clocks_.hclk_hz() != 0) hz_ = clocks_.hclk_hz();
    set_clock_factors();
    limit_ = 0;
}

void Cpu::set_clock_factors() {
    // Every block_cycles_ cycles of this clock last exactly block_ps_ picoseconds.
    const std::uint64_t common = std::gcd(kPsPerSecond, hz_);
    block_cycles_ = hz_ / common;
    block_ps_ = kPsPerSecond / common;
    short_span_ = (kNever - kPsPerSecond) / hz_;
}

void Cpu::advance_epoch() {
    // Whole blocks move the epoch without changing any time now() gives (their length is exact),
    // and keep the cycles since the epoch few enough for 64-bit arithmetic.
    const std::uint64_t blocks = (cycles_ - epoch_cycles_) / block_cycles_;
    epoch_cycles_ += blocks * block_cycles_;
    epoch_time_ += blocks * block_ps_;
}

std::uint64_t Cpu::cycle_at(Picos t) const {
    if (t == kNever) return std::numeric_limits<std::uint64_t>::max();
    if (t <= epoch_time_) return epoch_cycles_;
    // The first cycle count k whose time is at or after t. With d = t - epoch_time_ and the
    // rounding of cycles_to_ps, time(k) >= t  <=>  k * 1e12 + hz/2 >= d * hz.
    const Picos d = t - epoch_time_;
    if (d <= short_span_) return epoch_cycles_ + (d * hz_ - hz_ / 2 + kPsPerSecond - 1) / kPsPerSecond;
    const auto num = static_cast<unsigned __int128>(d) * hz_ - hz_ / 2;
    return epoch_cycles_ + static_cast<std::uint64_t>((num + kPsPerSecond - 1) / kPsPerSecond);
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
        if (cycles_ - epoch_cycles_ >= kEpochSpan) advance_epoch();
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
// Memory

bool Cpu::misaligned(std::uint32_t address, unsigned width, bool write) {
    fault(r_[15], fmt::format("unaligned {}-byte {} at 0x{:08X}", width, write ? "write" : "read", address));
    return false;
}

// Whether an access halts the core at a watchpoint. Outside the span of every watchpoint, two
// compares say no.
inline bool Cpu::watched(std::uint32_t address, unsigned width, bool write) {
    const std::uint64_t first = address;
    return first < debug_.watch_end && first + width > debug_.watch_low && watchpoint_halts(address, width, write);
}

template <unsigned W, bool kWatch>
inline bool Cpu::load(std::uint32_t address, std::uint32_t& value) {
    if ((address & (W - 1)) != 0) [[unlikely]]
        return misaligned(address, W, false);
    if constexpr (kWatch)
        if (watched(address, W, false)) return false;
    std::uint32_t off = address - sram_base_;
    if (off < sram_size_) [[likely]] {
        value = read_le<W>(sram_host_ + off);
        return true;
    }
    off = address - flash_base_;
    if (off < flash_size_) {
        value = read_le<W>(flash_host_ + off);
        cycles_ += flash_ws_;
        return true;
    }
    return load_slow(address, W, value);
}

template <unsigned W, bool kWatch>
inline bool Cpu::store(std::uint32_t address, std::uint32_t value) {
    if ((address & (W - 1)) != 0) [[unlikely]]
        return misaligned(address, W, true);
    if constexpr (kWatch)
        if (watched(address, W, true)) return false;
    const std::uint32_t off = address - sram_base_;
    if (off < sram_size_) [[likely]] {
        write_le<W>(sram_host_ + off, value);
        return true;
    }
    return store_slow(address, W, value);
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
    return true;
}

bool Cpu::store_slow(std::uint32_t address, unsigned width, std::uint32_t value) {
    if (!write_memory(address, width, value)) {
        fault(r_[15], fmt::format("bus error writing {} bytes at 0x{:08X}", width, address));
        return false;
    }
    return true;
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

std::uint32_t Cpu::add_with_carry(std::uint32_t a, std::uint32_t b, bool carry) {
    const std::uint64_t wide = std::uint64_t{a} + b + (carry ? 1 : 0);
    const auto result = static_cast<std::uint32_t>(wide);
    c_ = (wide >> 32) != 0;
    v_ = (((a ^ result) & (b ^ result)) >> 31) != 0;
    set_nz(result);
    return result;
}

void Cpu::branch(std::uint32_t target, unsigned cycles) {
    const std::uint32_t from = r_[15];
    r_[15] = target & ~1u;
    cycles_ += cycles + code_ws_;
    if (r_[15] <= from && fast_forward_.enabled()) [[unlikely]]
        fast_forward_.backward_branch(from, code_host_);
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

// ---------------------------------------------------------------------------------------------
// Execution
//
// Cycle counts are the Cortex-M0's: ALU 1, load/store 2, taken branch 3 (not taken 1), BL 4,
// BX/BLX 3, LDM/STM/PUSH/POP 1+N, POP with PC 4+N, MULS 1 (fast multiplier), MRS/MSR/barriers 4.
// Flash wait states: the prefetch buffer hides them on sequential fetches, so a fetch after a
// change of flow (branch, exception entry or return) and a data read from flash each pay them
// once. With the buffer off (PRFTBE = 0) every 32-bit word the core fetches pays them too.

// The dispatch is threaded: each handler ends with its own fetch and indirect jump (labels as
// values, a GCC/Clang extension), which the host predicts far better than one shared switch.
#define KSIM_DISPATCH()                                                               \
    do {                                                                              \
        if (cycles_ >= limit_) [[unlikely]]                                           \
            return;                                                                   \
        pc = r[15];                                                                   \
        const std::uint32_t code_offset = pc - code_base_;                            \
        if (code_offset < code_size_ && code_decoded_ != nullptr) [[likely]] {        \
            d = code_decoded_[code_offset >> 1];                                      \
        } else {                                                                      \
            goto fetch_slowly;                                                        \
        }                                                                             \
        ++instructions_;                                                              \
        next = pc + 2;                                                                \
        goto* kHandlers[static_cast<unsigned>(d.op)];                                 \
    } while (0)
// The usual end of an instruction: on to the next halfword after `cycles`.
#define KSIM_RETIRE(cycles)   \
    do {                      \
        r[15] = next;         \
        cycles_ += (cycles);  \
        KSIM_DISPATCH();      \
    } while (0)
#define KSIM_BRANCH_IF(condition)          \
    do {                                   \
        if (condition) {                   \
            branch(pc + 4 + d.imm, 3);     \
            KSIM_DISPATCH();               \
        }                                  \
        KSIM_RETIRE(1);                    \
    } while (0)

template <bool kWatch>
void Cpu::execute_block() {
    static void* const kHandlers[] = {
#define KSIM_OP_LABEL(name) &&op_##name,
        KSIM_THUMB_OPS(KSIM_OP_LABEL)
#undef KSIM_OP_LABEL
    };
    std::uint32_t* const r = r_;
    std::uint32_t pc = 0, next = 0, value = 0;
    Decoded d{};

    KSIM_DISPATCH();

fetch_slowly: {
    // Outside the cached region, or in writable memory (decoded every time).
    bool ok = false;
    d = fetch_slow(pc, ok);
    if (!ok) KSIM_DISPATCH();  // the fetch faulted: on to the handler
    ++instructions_;
    next = pc + 2;
    goto* kHandlers[static_cast<unsigned>(d.op)];
}
op_Undecoded: {
    bool ok = false;
    d = fetch_slow(pc, ok);  // fills the cache slot
    goto* kHandlers[static_cast<unsigned>(d.op)];
}
op_BreakpointSlot:
    if (breakpoint_halts(pc)) return;
    d = decode_at(pc - code_base_);
    goto* kHandlers[static_cast<unsigned>(d.op)];

    // --- shifts by immediate, add/subtract
op_LslImm: {
    const std::uint32_t m = r[d.m];
    if (d.imm != 0) c_ = (m >> (32 - d.imm)) & 1;
    r[d.d] = m << d.imm;
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_LsrImm: {
    const std::uint32_t m = r[d.m];
    c_ = (m >> (d.imm - 1)) & 1;
    r[d.d] = d.imm == 32 ? 0 : m >> d.imm;
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_AsrImm: {
    const auto m = static_cast<std::int32_t>(r[d.m]);
    c_ = (static_cast<std::uint32_t>(m) >> (d.imm - 1)) & 1;
    r[d.d] = static_cast<std::uint32_t>(m >> (d.imm == 32 ? 31 : d.imm));
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_AddReg:
    r[d.d] = add_with_carry(r[d.n], r[d.m], false);
    KSIM_RETIRE(1);
op_SubReg:
    r[d.d] = add_with_carry(r[d.n], ~r[d.m], true);
    KSIM_RETIRE(1);
op_AddImm3:
op_AddImm8:
    r[d.d] = add_with_carry(r[d.n], d.imm, false);
    KSIM_RETIRE(1);
op_SubImm3:
op_SubImm8:
    r[d.d] = add_with_carry(r[d.n], ~d.imm, true);
    KSIM_RETIRE(1);
op_MovImm:
    r[d.d] = d.imm;
    set_nz(d.imm);
    KSIM_RETIRE(1);
op_CmpImm:
    add_with_carry(r[d.n], ~d.imm, true);
    KSIM_RETIRE(1);

    // --- data processing
op_And:
    set_nz(r[d.d] &= r[d.m]);
    KSIM_RETIRE(1);
op_Eor:
    set_nz(r[d.d] ^= r[d.m]);
    KSIM_RETIRE(1);
op_Orr:
    set_nz(r[d.d] |= r[d.m]);
    KSIM_RETIRE(1);
op_Bic:
    set_nz(r[d.d] &= ~r[d.m]);
    KSIM_RETIRE(1);
op_Mvn:
    set_nz(r[d.d] = ~r[d.m]);
    KSIM_RETIRE(1);
op_Tst:
    set_nz(r[d.d] & r[d.m]);
    KSIM_RETIRE(1);
op_Mul:
    set_nz(r[d.d] *= r[d.m]);
    KSIM_RETIRE(1);
op_Adc:
    r[d.d] = add_with_carry(r[d.d], r[d.m], c_);
    KSIM_RETIRE(1);
op_Sbc:
    r[d.d] = add_with_carry(r[d.d], ~r[d.m], c_);
    KSIM_RETIRE(1);
op_Rsb:
    r[d.d] = add_with_carry(~r[d.m], 0, true);
    KSIM_RETIRE(1);
op_CmpReg:
    add_with_carry(r[d.d], ~r[d.m], true);
    KSIM_RETIRE(1);
op_Cmn:
    add_with_carry(r[d.d], r[d.m], false);
    KSIM_RETIRE(1);
op_LslReg: {
    const std::uint32_t s = r[d.m] & 0xFF, x = r[d.d];
    if (s != 0) {
        c_ = s <= 32 ? (x >> (32 - s)) & 1 : 0;
        r[d.d] = s < 32 ? x << s : 0;
    }
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_LsrReg: {
    const std::uint32_t s = r[d.m] & 0xFF, x = r[d.d];
    if (s != 0) {
        c_ = s <= 32 ? (x >> (s - 1)) & 1 : 0;
        r[d.d] = s < 32 ? x >> s : 0;
    }
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_AsrReg: {
    const std::uint32_t s = r[d.m] & 0xFF;
    const auto x = static_cast<std::int32_t>(r[d.d]);
    if (s != 0) {
        const std::uint32_t k = s < 32 ? s : 32;
        c_ = (static_cast<std::uint32_t>(x) >> (k - 1)) & 1;
        r[d.d] = static_cast<std::uint32_t>(x >> (k == 32 ? 31 : k));
    }
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}
op_Ror: {
    const std::uint32_t s = r[d.m] & 0xFF;
    if (s != 0) {
        r[d.d] = std::rotr(r[d.d], static_cast<int>(s & 31));
        c_ = r[d.d] >> 31;
    }
    set_nz(r[d.d]);
    KSIM_RETIRE(1);
}

    // --- high registers
op_AddHi: {
    const std::uint32_t a = d.n == 15 ? pc + 4 : r[d.n];
    const std::uint32_t b = d.m == 15 ? pc + 4 : r[d.m];
    if (d.d == 15) {
        branch(a + b, 3);
        KSIM_DISPATCH();
    }
    r[d.d] = d.d == 13 ? ((a + b) & ~3u) : a + b;
    KSIM_RETIRE(1);
}
op_CmpHi:
    add_with_carry(r[d.n], ~r[d.m], true);
    KSIM_RETIRE(1);
op_MovHi: {
    const std::uint32_t m = d.m == 15 ? pc + 4 : r[d.m];
    if (d.d == 15) {
        branch(m, 3);
        KSIM_DISPATCH();
    }
    r[d.d] = d.d == 13 ? (m & ~3u) : m;
    KSIM_RETIRE(1);
}
op_Bx:
    branch_exchange(d.m == 15 ? pc + 4 : r[d.m], pc, 3, true);
    KSIM_DISPATCH();
op_Blx: {
    const std::uint32_t target = r[d.m];
    r[14] = next | 1;
    branch_exchange(target, pc, 3, false);
    KSIM_DISPATCH();
}

    // --- loads and stores (a faulting access has already entered HardFault)
#define KSIM_LOAD(width, address, convert)                 \
    do {                                                   \
        if (!load<width, kWatch>((address), value)) KSIM_DISPATCH(); \
        r[d.d] = convert;                                  \
        KSIM_RETIRE(2);                                    \
    } while (0)
#define KSIM_STORE(width, address)                           \
    do {                                                     \
        if (!store<width, kWatch>((address), r[d.d])) KSIM_DISPATCH(); \
        KSIM_RETIRE(2);                                      \
    } while (0)
op_LdrLit:
    KSIM_LOAD(4, align4(pc + 4) + d.imm, value);
op_LdrReg:
    KSIM_LOAD(4, r[d.n] + r[d.m], value);
op_LdrhReg:
    KSIM_LOAD(2, r[d.n] + r[d.m], value);
op_LdrbReg:
    KSIM_LOAD(1, r[d.n] + r[d.m], value);
op_LdrshReg:
    KSIM_LOAD(2, r[d.n] + r[d.m], static_cast<std::uint32_t>(static_cast<std::int16_t>(value)));
op_LdrsbReg:
    KSIM_LOAD(1, r[d.n] + r[d.m], static_cast<std::uint32_t>(static_cast<std::int8_t>(value)));
op_LdrImm:
op_LdrSp:
    KSIM_LOAD(4, r[d.n] + d.imm, value);
op_LdrhImm:
    KSIM_LOAD(2, r[d.n] + d.imm, value);
op_LdrbImm:
    KSIM_LOAD(1, r[d.n] + d.imm, value);
op_StrReg:
    KSIM_STORE(4, r[d.n] + r[d.m]);
op_StrhReg:
    KSIM_STORE(2, r[d.n] + r[d.m]);
op_StrbReg:
    KSIM_STORE(1, r[d.n] + r[d.m]);
op_StrImm:
op_StrSp:
    KSIM_STORE(4, r[d.n] + d.imm);
op_StrhImm:
    KSIM_STORE(2, r[d.n] + d.imm);
op_StrbImm:
    KSIM_STORE(1, r[d.n] + d.imm);
#undef KSIM_LOAD
#undef KSIM_STORE

    // --- address generation
op_Adr:
    r[d.d] = align4(pc + 4) + d.imm;
    KSIM_RETIRE(1);
op_AddRdSp:
    r[d.d] = r[13] + d.imm;
    KSIM_RETIRE(1);
op_AddSp:
    r[13] += d.imm;
    KSIM_RETIRE(1);
op_SubSp:
    r[13] -= d.imm;
    KSIM_RETIRE(1);

    // --- extend and reverse
op_Sxth:
    r[d.d] = static_cast<std::uint32_t>(static_cast<std::int16_t>(r[d.m]));
    KSIM_RETIRE(1);
op_Sxtb:
    r[d.d] = static_cast<std::uint32_t>(static_cast<std::int8_t>(r[d.m]));
    KSIM_RETIRE(1);
op_Uxth:
    r[d.d] = r[d.m] & 0xFFFF;
    KSIM_RETIRE(1);
op_Uxtb:
    r[d.d] = r[d.m] & 0xFF;
    KSIM_RETIRE(1);
op_Rev:
    r[d.d] = __builtin_bswap32(r[d.m]);
    KSIM_RETIRE(1);
op_Rev16: {
    const std::uint32_t m = r[d.m];
    r[d.d] = ((m & 0x00FF00FF) << 8) | ((m >> 8) & 0x00FF00FF);
    KSIM_RETIRE(1);
}
op_Revsh: {
    const std::uint32_t m = r[d.m];
    r[d.d] = static_cast<std::uint32_t>(static_cast<std::int16_t>(((m & 0xFF) << 8) | ((m >> 8) & 0xFF)));
    KSIM_RETIRE(1);
}

    // --- multiple
op_Push: {
    const std::uint32_t start = r[13] - 4u * d.m;
    std::uint32_t addr = start;
    for (std::uint32_t list = d.imm; list != 0; list &= list - 1, addr += 4)
        if (!store<4, kWatch>(addr, r[std::countr_zero(list)])) KSIM_DISPATCH();
    r[13] = start;
    KSIM_RETIRE(1 + d.m);
}
op_Stm: {
    std::uint32_t addr = r[d.n];
    for (std::uint32_t list = d.imm; list != 0; list &= list - 1, addr += 4)
        if (!store<4, kWatch>(addr, r[std::countr_zero(list)])) KSIM_DISPATCH();
    r[d.n] = addr;
    KSIM_RETIRE(1 + d.m);
}
op_Ldm: {
    std::uint32_t addr = r[d.n];
    std::uint32_t loaded[8];
    for (std::uint32_t list = d.imm; list != 0; list &= list - 1, addr += 4)
        if (!load<4, kWatch>(addr, loaded[std::countr_zero(list)])) KSIM_DISPATCH();
    // Writeback unless the base is in the list (then it takes the loaded value).
    r[d.n] = addr;
    for (std::uint32_t list = d.imm; list != 0; list &= list - 1) {
        const int i = std::countr_zero(list);
        r[i] = loaded[i];
    }
    KSIM_RETIRE(1 + d.m);
}
op_Pop: {
    std::uint32_t addr = r[13];
    std::uint32_t loaded[16];
    for (std::uint32_t list = d.imm; list != 0; list &= list - 1, addr += 4)
        if (!load<4, kWatch>(addr, loaded[std::countr_zero(list)])) KSIM_DISPATCH();
    for (std::uint32_t list = d.imm & 0xFF; list != 0; list &= list - 1) {
        const int i = std::countr_zero(list);
        r[i] = loaded[i];
    }
    r[13] = addr;
    if (d.imm & 0x8000) {
        branch_exchange(loaded[15], pc, 4 + d.m, true);
        KSIM_DISPATCH();
    }
    KSIM_RETIRE(1 + d.m);
}

    // --- miscellaneous
op_Cps:
    primask_ = d.imm != 0;
    look_again();
    KSIM_RETIRE(1);
op_Nop:
    KSIM_RETIRE(1);
op_Sev:
    event_register_ = true;
    KSIM_RETIRE(1);
op_Wfi:
op_Wfe:
    r[15] = next;
    cycles_ += 2;
    sleep(d.op == Op::Wfe);
    KSIM_DISPATCH();
op_Bkpt:
    if (d.imm == kSemihostingBkpt) {
        semihosting_call(pc);
        KSIM_DISPATCH();
    }
    if (bkpt_halts(pc)) return;
    // Without a debugger a breakpoint escalates to HardFault.
    fault(pc, fmt::format("BKPT 0x{:02X} without a debugger", d.imm));
    KSIM_DISPATCH();
op_Svc:
    cycles_ += 1;
    if (exceptions_.priority(exc::kSvcall) < exceptions_.execution_priority(primask_)) {
        take_exception(exc::kSvcall, next);
    } else {
        fault(pc, "SVC where SVCall cannot be taken (priority or PRIMASK)", next);
    }
    KSIM_DISPATCH();

    // --- branches
op_Beq:
    KSIM_BRANCH_IF(z_);
op_Bne:
    KSIM_BRANCH_IF(!z_);
op_Bcs:
    KSIM_BRANCH_IF(c_);
op_Bcc:
    KSIM_BRANCH_IF(!c_);
op_Bmi:
    KSIM_BRANCH_IF(n_);
op_Bpl:
    KSIM_BRANCH_IF(!n_);
op_Bvs:
    KSIM_BRANCH_IF(v_);
op_Bvc:
    KSIM_BRANCH_IF(!v_);
op_Bhi:
    KSIM_BRANCH_IF(c_ && !z_);
op_Bls:
    KSIM_BRANCH_IF(!c_ || z_);
op_Bge:
    KSIM_BRANCH_IF(n_ == v_);
op_Blt:
    KSIM_BRANCH_IF(n_ != v_);
op_Bgt:
    KSIM_BRANCH_IF(!z_ && n_ == v_);
op_Ble:
    KSIM_BRANCH_IF(z_ || n_ != v_);
op_B:
    branch(pc + 4 + d.imm, 3);
    KSIM_DISPATCH();
op_Bl:
    r[14] = (pc + 4) | 1;
    branch(pc + 4 + d.imm, 4);
    KSIM_DISPATCH();

    // --- 32-bit system instructions
op_Msr:
    write_special(d.imm, r[d.n]);
    next = pc + 4;
    KSIM_RETIRE(4);
op_Mrs:
    r[d.d] = read_special(d.imm);
    next = pc + 4;
    KSIM_RETIRE(4);
op_Dsb:
op_Dmb:
op_Isb:
    next = pc + 4;
    KSIM_RETIRE(4);

op_Undefined:
op_Undefined32:
    fault(pc, "undefined instruction " + instruction_text(bus_, pc, d.op));
    KSIM_DISPATCH();
}

#undef KSIM_DISPATCH
#undef KSIM_RETIRE
#undef KSIM_BRANCH_IF

}  // namespace ksim
