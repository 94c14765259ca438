#pragma once
// An ARMv6-M core (Cortex-M0): Thumb execution with the M0's cycle counts, exception entry and
// return, and the core's own time. Memory goes through the bus, except plain SRAM and flash,
// which the core reads and writes through host pointers the bus hands out, and the private
// peripheral bus (SysTick, NVIC, SCB), which is the core's own.
//
// Time lives here and only here while instructions run: cycles() counts HCLK cycles and now()
// turns them into picoseconds on the core's clock (a prescaled counter of HCLK cycles). run_until() turns its
// deadline and the scheduler's next event into one cycle limit and runs straight to it.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "bus/bus.hpp"
#include "core/debug_points.hpp"
#include "core/decoder.hpp"
#include "core/exceptions.hpp"
#include "core/fast_forward.hpp"
#include "core/nvic.hpp"
#include "core/private_bus.hpp"
#include "core/auxiliary_control.hpp"
#include "core/scb.hpp"
#include "core/semihosting.hpp"
#include "core/systick.hpp"
#include "diag/diagnostics.hpp"
#include "time/clocks.hpp"
#include "time/prescaled_counter.hpp"
#include "time/scheduler.hpp"

namespace ksim {

class Cpu {
public:
    enum class Stop { Deadline, Exited, Lockup, Halted, Requested };

    Cpu(Bus& bus, Scheduler& scheduler, Clocks& clocks, Diagnostics& diag);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Flash wait states (0 or 1, from FLASH->ACR); asked again after every peripheral write.
    void set_flash_wait_states(std::function<unsigned()> fn);
    // Whether the flash prefetch buffer is on (FLASH->ACR.PRFTBE); on when not set.
    void set_flash_prefetch(std::function<bool()> fn);
    // SP and PC from the table at address 0. Memory must hold the image: decoded flash code is
    // cached from here on.
    void reset();
    // Runs instructions while now() < deadline; peripheral events run at their times on the way.
    // When the core sleeps with nothing left that could wake it, it returns at the deadline.
    Stop run_until(Picos deadline);

    Picos now() const { return clock_.time_of(cycles_); }
    std::uint64_t cycles() const { return cycles_; }
    std::uint64_t instructions() const { return instructions_; }

    std::uint32_t reg(unsigned n) const { return r_[n]; }
    std::uint32_t pc() const { return r_[15]; }
    std::uint32_t xpsr() const;
    std::uint32_t msp() const { return using_psp() ? other_sp_ : r_[13]; }
    std::uint32_t psp() const { return using_psp() ? r_[13] : other_sp_; }
    std::uint32_t control() const { return spsel_ ? 2u : 0u; }
    bool primask() const { return primask_; }
    bool sleeping() const { return sleeping_; }
    // For tests and tools that set up a state by hand: a register (15 is the PC) and the flags.
    void set_reg(unsigned n, std::uint32_t value);
    void set_apsr(std::uint32_t nzcv_in_top_bits);

    bool exited() const { return exited_; }
    int exit_status() const { return exit_status_; }
    bool locked_up() const { return locked_up_; }

    void set_semihosting_output(std::function<void(int fd, std::string_view text)> out);
    // AIRCR.SYSRESETREQ. Without a handler the core resets itself at the next instruction boundary.
    void set_on_system_reset(std::function<void()> fn) { on_system_reset_ = std::move(fn); }
    // Ends run_until at the next instruction boundary with Stop::Requested: something a front end
    // waits for has just happened (asked from an event or a listener while the core runs).
    void request_stop() {
        stop_requested_ = true;
        limit_ = 0;
    }
    // A reset requested from outside the core (a watchdog, a wake-up from Standby): taken at the
    // next instruction boundary, through the same handler as SYSRESETREQ.
    void request_system_reset() {
        reset_requested_ = true;
        limit_ = 0;
    }
    // An event from outside the core (an EXTI event line): sets the event register, so that a
    // WFE waiting now wakes, or the next WFE falls through.
    void signal_event() {
        event_register_ = true;
        look_again();
    }
    // Told when the core goes to sleep (WFI, WFE, sleep-on-exit: true) and when it wakes (false).
    void set_sleep_listener(std::function<void(bool asleep)> fn) { sleep_listener_ = std::move(fn); }
    // Drops decoded code, for a host that rewrites flash after reset().
    void invalidate_decoded();

    InterruptLines& interrupts() { return exceptions_; }
    const ExceptionController& exceptions() const { return exceptions_; }
    Peripheral& nvic() { return nvic_; }
    Peripheral& scb() { return scb_; }
    SysTick& systick() { return systick_; }
    // The blocks on the private peripheral bus, with their bases.
    std::vector<MappedPeripheral> private_peripherals() const { return private_bus_.peripherals(); }
    // Back to their reset values: SysTick, NVIC, SCB.
    void reset_private_peripherals();

    // Memory as the core's data side sees it (the private peripheral bus included), with the
    // side effects of a real access, for tests and a debugger. False on a bus error.
    bool read_memory(std::uint32_t address, unsigned width, std::uint32_t& value);
    bool write_memory(std::uint32_t address, unsigned width, std::uint32_t value);

    // Breakpoints and watchpoints a debugger has set. The core halts before an instruction at a
    // breakpoint and before an access a watchpoint covers; run_until then returns Stop::Halted.
    DebugPoints& debug_points() { return debug_points_; }
    // Halting debug (DHCSR.C_DEBUGEN), on while a debugger is attached: a BKPT other than
    // semihosting's halts instead of escalating to HardFault, and a HardFault halts at its
    // handler's first instruction, the frame stacked.
    void set_halting_debug(bool on) { debug_.halting = on; }
    bool halting_debug() const { return debug_.halting; }
    // Why run_until last returned Stop::Halted.
    const DebugHalt& halt() const { return debug_.halt; }
    // Called on resuming from a halt: the instruction at the PC runs even if a point is set on it,
    // when it is the first to run.
    void resume();
    // MSP, PSP, PRIMASK or CONTROL (MRS/MSR numbering) as a debugger writes it.
    void set_special(unsigned sysm, std::uint32_t value) { write_special(sysm, value); }
    // Skipping of busy-poll loops (on unless switched off), and what it skipped.
    FastForward& fast_forward() { return fast_forward_; }

    // Cortex-M0 exception entry and return, in cycles (entry: ARM's 16-cycle interrupt latency
    // with zero-wait-state memory). Of the entry, the push of the eight-word frame over the one
    // bus takes kStackingCycles; a higher-priority exception pending by its end is taken with
    // that frame (late arrival). A tail-chain skips the pop and the push: ARM gives no Cortex-M0
    // figure, so it costs the entry without the push.
    static constexpr unsigned kExceptionEntryCycles = 16;
    static constexpr unsigned kExceptionReturnCycles = 16;
    static constexpr unsigned kStackingCycles = 8;
    static constexpr unsigned kTailChainCycles = kExceptionEntryCycles - kStackingCycles;

private:
    friend class FastForward;

    struct DecodeCache {
        const std::uint8_t* memory;
        std::vector<Decoded> slots;
    };

    template <bool kWatch> void execute_block();
    Decoded fetch_slow(std::uint32_t pc, bool& ok);
    Decoded decode_at(std::uint32_t code_offset) const;
    bool enter_code_region(std::uint32_t pc);
    void refresh_memory_views();
    void after_peripheral_write();
    void clock_changed();
    std::uint64_t cycle_at(Picos t) const;
    void look_again() {
        attention_ = true;
        limit_ = 0;
    }

    // Memory
    template <unsigned W, bool kWatch = false> bool load(std::uint32_t address, std::uint32_t& value);
    template <unsigned W, bool kWatch = false> bool store(std::uint32_t address, std::uint32_t value);
    bool load_slow(std::uint32_t address, unsigned width, std::uint32_t& value);
    bool store_slow(std::uint32_t address, unsigned width, std::uint32_t value);
    bool watched(std::uint32_t address, unsigned width, bool write);
    bool misaligned(std::uint32_t address, unsigned width, bool write);

    // Flags
    void set_nz(std::uint32_t result) {
        n_ = result >> 31;
        z_ = result == 0;
    }
    std::uint32_t add_with_carry(std::uint32_t a, std::uint32_t b, bool carry);

    // Program flow
    void branch(std::uint32_t target, unsigned cycles);
    // B and B<cond> leave Decoded::d unused: in a decoded slot, this value there tells that the
    // branch closes no loop the fast-forward could skip.
    static constexpr std::uint8_t kNoLoopHere = 1;
    // A taken B or B<cond>, whose decoded slot holds `mark` in Decoded::d.
    void jump(std::uint32_t target, std::uint8_t mark);
    void mark_no_loop(std::uint32_t from);
    // BX, BLX, POP {pc}: bit 0 selects Thumb; an EXC_RETURN value in handler mode returns.
    void branch_exchange(std::uint32_t target, std::uint32_t pc, unsigned cycles, bool may_return);
    std::uint32_t read_special(unsigned sysm) const;
    void write_special(unsigned sysm, std::uint32_t value);
    bool using_psp() const { return spsel_ && exceptions_.ipsr() == 0; }
    void select_sp(bool psp);

    // Exceptions
    void check_exceptions();
    bool would_wake() const;
    void take_exception(unsigned n, std::uint32_t return_address);
    // The last steps of an entry: `n` active, LR and the vector.
    void enter_handler(unsigned n, std::uint32_t exc_return);
    void exception_return(std::uint32_t exc_return, std::uint32_t pc);
    // A fault at the instruction at `pc`: HardFault, or lockup when it cannot be taken. The frame
    // returns to `pc` unless told otherwise (an escalated SVC returns after itself).
    void fault(std::uint32_t pc, const std::string& why, std::uint32_t return_address = 1);
    void lockup(const std::string& why);
    void semihosting_call(std::uint32_t pc);
    void sleep(bool for_event);
    void wake();

    // Debug (cpu_debug.cpp)
    void apply_debug_points();
    void forget_decoded_at(std::uint32_t address);
    bool resuming_at(std::uint32_t pc) const;
    bool breakpoint_halts(std::uint32_t pc);
    bool watchpoint_halts(std::uint32_t address, unsigned width, bool write);
    bool bkpt_halts(std::uint32_t pc);
    void halt_core(DebugHalt halt);

    Bus& bus_;
    Scheduler& scheduler_;
    Clocks& clocks_;
    Diagnostics& diag_;
    ExceptionController exceptions_;
    Nvic nvic_;
    Scb scb_;
    AuxiliaryControl actlr_;
    SysTick systick_;
    PrivateBus private_bus_;
    DebugPoints debug_points_;
    struct {
        bool halting = false;
        bool halt_pending = false;
        DebugHalt halt;
        std::uint64_t generation = ~std::uint64_t{0};  // of the points applied
        std::vector<std::uint32_t> marked;             // breakpoint addresses whose slots are marked
        bool watching = false;
        std::uint64_t watch_low = 0, watch_end = 0;      // every watched byte is in [low, end)
        std::uint32_t resume_pc = 1;                   // odd: not resuming
        std::uint64_t resume_instructions = 0;
    } debug_;
    FastForward fast_forward_{*this};
    Semihosting semihosting_;
    std::shared_ptr<Cpu*> self_;  // lets the Clocks listener outlive us harmlessly

    // Architectural state
    std::uint32_t r_[16]{};
    std::uint32_t other_sp_ = 0;  // the stack pointer not in r_[13]
    bool n_ = false, z_ = false, c_ = false, v_ = false;
    bool thumb_ = true;
    bool spsel_ = false;
    bool primask_ = false;
    bool event_register_ = false;

    // Run state
    bool sleeping_ = false;
    bool sleeping_for_event_ = false;
    bool attention_ = true;
    bool reset_requested_ = false;
    bool exited_ = false;
    int exit_status_ = 0;
    bool locked_up_ = false;
    std::function<void()> on_system_reset_;
    std::function<void(bool asleep)> sleep_listener_;

    // Time
    std::uint64_t cycles_ = 0;
    std::uint64_t limit_ = 0;
    bool stop_requested_ = false;
    std::uint64_t instructions_ = 0;
    // HCLK cycles against board time: a count of cycles_ is reached at clock_.time_of(cycles_).
    // Without HCLK it keeps the last rate, so that a halted core's cycles still measure time.
    PrescaledCounter clock_{0, 8'000'000, 1};
    std::uint64_t near_cycles_ = 0;  // cycles_ when the clock's anchor was last brought near
    static constexpr std::uint64_t kNearSpan = 1u << 22;  // cycles after which it is again
    std::function<unsigned()> flash_wait_states_;
    unsigned flash_ws_ = 0;

    // Code being executed: one memory region, with its decoded cache when it is read-only.
    std::uint32_t code_base_ = 0;
    std::uint32_t code_size_ = 0;
    const std::uint8_t* code_host_ = nullptr;
    Decoded* code_decoded_ = nullptr;
    unsigned code_ws_ = 0;  // extra cycles of a fetch the prefetcher cannot hide
    std::vector<DecodeCache> decode_caches_;

    // The peripheral register the core read last through the bus, when its model says a read has
    // no side effect and its value changes only at events or writes (Peripheral::poll_safe): while
    // no event has run, the core has written nothing and read nothing else, and the instruction run
    // goes on, reading it again gives this value. A counted poll loop then costs no bus access.
    struct Polled {
        bool valid = false;
        std::uint32_t address = 1;  // of the last slow read, cached or not
        unsigned width = 0;
        std::uint32_t value = 0;
        std::uint64_t events = 0;  // the scheduler's events_run() when it was read
    } polled_;

    // Data fast path
    std::uint32_t sram_base_ = 0, sram_size_ = 0;
    std::uint8_t* sram_host_ = nullptr;
    std::uint32_t flash_base_ = 0, flash_size_ = 0;
    const std::uint8_t* flash_host_ = nullptr;

    // Prefetch buffer off with wait states: every word fetched from flash waits, so flash code
    // runs through fetch_slow, which counts the words.
    std::function<bool()> flash_prefetch_;
    bool fetch_waits_ = false;
    std::uint32_t fetched_word_ = 0;  // the word the last fetch read
    std::uint32_t next_fetch_ = 0;    // where sequential execution fetches next
};

}  // namespace ksim
