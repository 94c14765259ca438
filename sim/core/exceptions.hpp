#pragma once
// Exception state of an ARMv6-M core: pending and active bits, enables and priorities of the 32
// device interrupts (NVIC), the system exceptions' priorities (SHPR2/SHPR3) and the SCR bits.
// The NVIC and SCB register views and the peripherals' interrupt lines all act on this one state;
// the core asks it which exception to take.
#include <array>
#include <cstdint>
#include <functional>

#include "core/interrupt_lines.hpp"

namespace ksim {

namespace exc {
inline constexpr unsigned kReset = 1;
inline constexpr unsigned kNmi = 2;
inline constexpr unsigned kHardFault = 3;
inline constexpr unsigned kSvcall = 11;
inline constexpr unsigned kPendSv = 14;
inline constexpr unsigned kSysTick = 15;
inline constexpr unsigned kIrq0 = 16;
inline constexpr unsigned kCount = 48;
// Execution priority with nothing active and PRIMASK clear: below every configurable level.
inline constexpr int kThreadPriority = 256;
}  // namespace exc

class ExceptionController : public InterruptLines {
public:
    ExceptionController() { reset(); }

    void reset();

    // Called whenever something changes that could make an exception due (a pend, an enable, a
    // priority, an active bit): the core looks again at its next instruction boundary.
    void set_on_change(std::function<void()> fn) { on_change_ = std::move(fn); }
    // Called when an exception enters the pending state while SCR.SEVONPEND is set: a WFE event.
    void set_on_event(std::function<void()> fn) { on_event_ = std::move(fn); }

    // InterruptLines
    void set_irq_line(unsigned irq, bool high) override;
    void pend_exception(unsigned exception) override;
    void set_nmi_line(bool high) override;

    // Exception numbers as bits: bit n = exception n.
    std::uint64_t pending() const {
        return pending_ | (std::uint64_t{irq_lines_ & ~active_irqs()} << exc::kIrq0) |
               (nmi_line_ && !is_active(exc::kNmi) ? std::uint64_t{1} << exc::kNmi : 0);
    }
    std::uint64_t active() const { return active_; }
    bool is_pending(unsigned n) const { return (pending() >> n) & 1; }
    bool is_active(unsigned n) const { return (active_ >> n) & 1; }
    void set_pending(unsigned n);
    void clear_pending(unsigned n);
    // Taking exception n: it stops pending and becomes active.
    void activate(unsigned n);
    void deactivate(unsigned n);
    unsigned active_count() const;

    int priority(unsigned n) const;
    // The priority the running code has: the highest among the active exceptions, 0 under PRIMASK.
    int execution_priority(bool primask) const;
    // Highest-priority enabled pending exception (lowest number on a tie), 0 when there is none.
    unsigned highest_pending() const;
    // The pending exception that preempts code running at execution priority `level`, or 0.
    unsigned preempting(int level) const;
    // Late arrival: a pending exception of higher priority than `entering`, whose frame is being
    // pushed, is taken with that frame instead; 0 when there is none.
    unsigned late_arrival(unsigned entering) const { return preempting(priority(entering)); }

    // NVIC
    std::uint32_t irq_enabled() const { return irq_enabled_; }
    void enable_irqs(std::uint32_t mask);
    void disable_irqs(std::uint32_t mask);
    std::uint32_t irq_pending() const { return static_cast<std::uint32_t>(pending() >> exc::kIrq0); }
    void pend_irqs(std::uint32_t mask);
    void unpend_irqs(std::uint32_t mask);
    std::uint32_t ipr(unsigned index) const;  // IPR0..7, four priority bytes each
    void set_ipr(unsigned index, std::uint32_t value);

    // SCB
    std::uint32_t shpr2() const { return std::uint32_t{prio_[exc::kSvcall]} << 24; }
    std::uint32_t shpr3() const {
        return (std::uint32_t{prio_[exc::kSysTick]} << 24) | (std::uint32_t{prio_[exc::kPendSv]} << 16);
    }
    void set_shpr2(std::uint32_t value);
    void set_shpr3(std::uint32_t value);
    std::uint32_t scr() const { return scr_; }
    void set_scr(std::uint32_t value) { scr_ = value & kScrMask; }
    bool sleep_on_exit() const { return scr_ & kScrSleepOnExit; }
    bool sev_on_pend() const { return scr_ & kScrSevOnPend; }

    // IPSR: the exception number being handled, 0 in thread mode. Kept here for ICSR.VECTACTIVE.
    unsigned ipsr() const { return ipsr_; }
    void set_ipsr(unsigned n) { ipsr_ = n; }

    // AIRCR.SYSRESETREQ
    void request_system_reset() {
        if (on_reset_request_) on_reset_request_();
    }
    void set_on_reset_request(std::function<void()> fn) { on_reset_request_ = std::move(fn); }

    static constexpr std::uint32_t kScrSleepOnExit = 1u << 1;
    static constexpr std::uint32_t kScrSleepDeep = 1u << 2;
    static constexpr std::uint32_t kScrSevOnPend = 1u << 4;
    static constexpr std::uint32_t kScrMask = kScrSleepOnExit | kScrSleepDeep | kScrSevOnPend;
    // Two priority bits are implemented: bits 7:6 of each byte.
    static constexpr std::uint8_t kPriorityMask = 0xC0;

private:
    std::uint32_t active_irqs() const { return static_cast<std::uint32_t>(active_ >> exc::kIrq0); }
    void changed() {
        const std::uint64_t now_pending = pending();
        if ((scr_ & kScrSevOnPend) && (now_pending & ~last_pending_) != 0 && on_event_) on_event_();
        last_pending_ = now_pending;
        if (on_change_) on_change_();
    }

    std::uint64_t pending_ = 0;   // latched pending bits (device IRQs: edges and ISPR writes)
    std::uint64_t active_ = 0;
    std::uint32_t irq_lines_ = 0;  // levels of the device interrupt lines
    bool nmi_line_ = false;
    std::uint32_t irq_enabled_ = 0;
    std::array<std::uint8_t, exc::kCount> prio_{};
    std::uint32_t scr_ = 0;
    unsigned ipsr_ = 0;
    std::uint64_t last_pending_ = 0;  // pending() when changed() last looked
    std::function<void()> on_change_;
    std::function<void()> on_event_;
    std::function<void()> on_reset_request_;
};

}  // namespace ksim
