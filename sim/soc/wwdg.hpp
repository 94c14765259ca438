#pragma once
// Window watchdog: a free-running 7-bit down-counter (T[6:0]) clocked by PCLK / 4096 / 2^WDGTB.
// Once WDGA is set, the chip resets when T6 falls (0x40 -> 0x3F), when software writes T6 = 0,
// or when software refreshes the counter while it is above the window W[6:0]; at 0x40 EWIF rises
// and, with EWI, requests the WWDG interrupt. The count is derived from time: the counter's clock
// is a prescaled count of PCLK that holds its phase while PCLK, its gate or a debug freeze stops
// it.
#include <cstdint>
#include <functional>
#include <optional>

#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"
#include "core/interrupt_lines.hpp"
#include "diag/diagnostics.hpp"
#include "time/clocks.hpp"
#include "time/prescaled_counter.hpp"
#include "time/scheduler.hpp"

namespace ksim {

class Wwdg : public Peripheral {
public:
    static constexpr std::uint32_t kBase = memmap::kWwdg;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr unsigned kIrq = 0;

    // Register offsets.
    static constexpr std::uint32_t CR = 0x00;
    static constexpr std::uint32_t CFR = 0x04;
    static constexpr std::uint32_t SR = 0x08;

    static constexpr std::uint32_t CR_T = 0x7Fu;
    static constexpr std::uint32_t CR_T6 = 1u << 6;
    static constexpr std::uint32_t CR_WDGA = 1u << 7;
    static constexpr std::uint32_t CFR_W = 0x7Fu;
    static constexpr std::uint32_t CFR_WDGTB = 0x3u << 7;
    static constexpr std::uint32_t CFR_EWI = 1u << 9;
    static constexpr std::uint32_t SR_EWIF = 1u << 0;
    static constexpr std::uint32_t kReset = 0x7F;  // CR and CFR
    static constexpr unsigned kPclkDivider = 4096;

    // `expired` resets the chip.
    Wwdg(Scheduler& scheduler, Clocks& clocks, InterruptLines& irqs, Diagnostics& diag, std::function<void()> expired);

    std::uint32_t counter() const;
    bool enabled() const { return wdga_; }
    // DBG_WWDG_STOP with the core halted by a debugger: the counter holds.
    void set_frozen(bool frozen);
    // RCC: the WWDG's clock gate (WWDGEN). Without its clock the counter holds.
    void set_clocked(bool clocked);

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

private:
    // One count of the counter, in PCLK cycles.
    std::uint64_t tick_cycles() const { return std::uint64_t{kPclkDivider} << ((cfr_ & CFR_WDGTB) >> 7); }
    std::uint64_t ticks_since_anchor() const { return clock_.count_at(scheduler_.now()) - anchor_tick_; }
    // The counter starts again from `value` now, its prescaler cleared.
    void load(std::uint32_t value);
    // The one place that (re)posts the next event: EWIF at 0x40, the reset at 0x3F.
    void schedule();
    void update_irq();
    void expire();

    Scheduler& scheduler_;
    Clocks& clocks_;
    InterruptLines& irqs_;
    Diagnostics& diag_;
    std::function<void()> expired_;

    bool wdga_ = false;
    bool ewif_ = false;
    std::uint32_t cfr_ = kReset;
    // The counter's clock, and its count when the counter held anchor_value_.
    PrescaledCounter clock_;
    std::uint64_t anchor_tick_ = 0;
    std::uint32_t anchor_value_ = kReset;
    PendingEvent event_{scheduler_};
};

}  // namespace ksim
