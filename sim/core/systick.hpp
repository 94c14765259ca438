#pragma once
// The Cortex-M0 system timer: a 24-bit down-counter clocked by HCLK (CLKSOURCE = 1) or by the
// HCLK/8 reference the RCC provides (CLKSOURCE = 0). The count is computed from simulated time,
// not stepped: the timer clock's edges are a prescaled count of HCLK, the counter remembers the
// value it had at an anchor edge, and the only event is the one that pends the SysTick exception
// when the count reaches zero.
#include <cstdint>
#include <optional>

#include "time/clocks.hpp"
#include "core/interrupt_lines.hpp"
#include "bus/peripheral.hpp"
#include "time/prescaled_counter.hpp"
#include "time/scheduler.hpp"

namespace ksim {

class SysTick : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'E010;
    static constexpr std::uint32_t kSize = 0x10;
    static constexpr unsigned kException = 15;

    // Register offsets (SYST_CSR, SYST_RVR, SYST_CVR, SYST_CALIB).
    static constexpr std::uint32_t CTRL = 0x0;
    static constexpr std::uint32_t LOAD = 0x4;
    static constexpr std::uint32_t VAL = 0x8;
    static constexpr std::uint32_t CALIB = 0xC;

    static constexpr std::uint32_t CTRL_ENABLE = 1u << 0;
    static constexpr std::uint32_t CTRL_TICKINT = 1u << 1;
    static constexpr std::uint32_t CTRL_CLKSOURCE = 1u << 2;
    static constexpr std::uint32_t CTRL_COUNTFLAG = 1u << 16;
    static constexpr std::uint32_t kCounterMask = 0x00FF'FFFF;

    // STM32F0: "The SysTick calibration value is set to 6000, which gives a reference time base
    // of 1 ms with the SysTick clock set to 6 MHz (max HCLK/8)". NOREF = 0: the HCLK/8 reference
    // exists; SKEW = 1: 6000 is not a 10 ms count, so TENMS is not exact.
    static constexpr std::uint32_t CALIB_NOREF = 1u << 31;
    static constexpr std::uint32_t CALIB_SKEW = 1u << 30;
    static constexpr std::uint32_t kCalib = CALIB_SKEW | 6000;
    static constexpr unsigned kReferenceDivider = 8;

    SysTick(Scheduler& scheduler, Clocks& clocks, InterruptLines& lines);

    // The counter as a read of VAL would return it now.
    std::uint32_t current_value() const;
    bool counting() const { return enabled_; }

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // LOAD and CALIB are plain; CTRL is not (reading clears COUNTFLAG), nor VAL (it follows time).
    bool poll_safe(std::uint32_t offset, unsigned width) const override;
    // A PPB block: word accesses only.
    bool accepts(std::uint32_t /*offset*/, unsigned width) const override { return width == 4; }

private:
    unsigned divider() const { return clksource_ ? 1 : kReferenceDivider; }
    // Timer clock edges after the anchor, up to t.
    std::uint64_t edges_until(Picos t) const;
    Picos edge_time(std::uint64_t k) const;
    // Counter value after k edges from the anchor.
    std::uint32_t value_after(std::uint64_t k) const;
    // 1 -> 0 transitions among edges 1..k, and the index of the first one after edge k.
    std::uint64_t zero_crossings_until(std::uint64_t k) const;
    std::optional<std::uint64_t> next_zero_crossing_after(std::uint64_t k) const;
    bool countflag_now() const;

    // Brings the anchor to the last edge at or before `t` (the counter value and COUNTFLAG
    // carried over).
    void rebase(Picos t);
    void clear_countflag();
    // The one place that (re)posts the exception event.
    void schedule();
    void fire();

    Scheduler& scheduler_;
    Clocks& clocks_;
    InterruptLines& lines_;

    bool enabled_ = false;
    bool tickint_ = false;
    bool clksource_ = false;
    std::uint32_t reload_ = 0;

    // Counting state: the timer clock's edges, the edge the anchor is at and the value there.
    PrescaledCounter clock_;
    std::uint64_t anchor_edge_ = 0;
    std::uint32_t anchor_value_ = 0;
    // COUNTFLAG: set before the anchor, or by a crossing after `cleared_crossings_` of them.
    bool flag_ = false;
    std::uint64_t cleared_crossings_ = 0;

    PendingEvent event_{scheduler_};
};

}  // namespace ksim
