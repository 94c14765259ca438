#include "soc/wwdg.hpp"

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

Wwdg::Wwdg(Scheduler& scheduler, Clocks& clocks, InterruptLines& irqs, Diagnostics& diag, std::function<void()> expired)
    : Peripheral("WWDG", kSize),
      scheduler_(scheduler),
      clocks_(clocks),
      irqs_(irqs),
      diag_(diag),
      expired_(std::move(expired)) {
    clocks_.subscribe([this] {
        clock_.set_rate(scheduler_.now(), clocks_.pclk_hz());
        schedule();
    });
    clock_.reset(scheduler_.now(), clocks_.pclk_hz(), tick_cycles());
    reset();
}

// The clock's gate and freeze are the RCC's and the debugger's; a reset leaves them.
void Wwdg::reset() {
    wdga_ = ewif_ = false;
    cfr_ = kReset;
    clock_.set_divisor(scheduler_.now(), tick_cycles());
    load(kReset);
    update_irq();
}

// The counter wraps from 0x00 to 0x7F while the watchdog is off ("free-running").
std::uint32_t Wwdg::counter() const {
    return static_cast<std::uint32_t>((anchor_value_ - ticks_since_anchor()) & CR_T);
}

void Wwdg::load(std::uint32_t value) {
    clock_.restart_prescaler(scheduler_.now());
    anchor_tick_ = clock_.count_at(scheduler_.now());
    anchor_value_ = value & CR_T;
    schedule();
}

void Wwdg::set_frozen(bool frozen) {
    clock_.set_frozen(scheduler_.now(), frozen);
    schedule();
}

void Wwdg::set_clocked(bool clocked) {
    clock_.set_gated(scheduler_.now(), !clocked);
    schedule();
}

void Wwdg::schedule() {
    event_.cancel();
    if (!wdga_ || !clock_.running()) return;
    // Counts left to the next thing that happens: reaching 0x40 (EWIF) or leaving it (reset).
    const std::uint32_t value = counter();
    const std::uint32_t target = (value > 0x40 && !ewif_) ? 0x40 : 0x3F;
    if (value < target) return;  // T6 already clear: the reset has been taken
    const Picos when = clock_.time_of(clock_.count_at(scheduler_.now()) + (value - target));
    event_.at(when, [this, target] {
        event_.fired();
        if (target == 0x3F) {
            expire();
            return;
        }
        ewif_ = true;
        update_irq();
        schedule();
    });
}

void Wwdg::update_irq() { irqs_.set_irq_line(kIrq, ewif_ && (cfr_ & CFR_EWI) != 0); }

void Wwdg::expire() {
    if (expired_) expired_();
}

std::uint32_t Wwdg::read(std::uint32_t offset, unsigned width) {
    std::uint32_t v = 0;
    switch (lanes::word_offset(offset)) {
        case CR: v = counter() | (wdga_ ? CR_WDGA : 0); break;
        case CFR: v = cfr_; break;
        case SR: v = ewif_ ? SR_EWIF : 0; break;
        default: break;
    }
    return lanes::from_word(offset, width, v);
}

void Wwdg::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    const std::uint32_t reg = lanes::word_offset(offset);
    const std::uint32_t v = lanes::replicated(value, width);
    switch (reg) {
        case CR: {
            // A refresh above the window, or one that clears T6, resets the chip once enabled.
            const bool was_enabled = wdga_;
            const std::uint32_t window = cfr_ & CFR_W;
            const std::uint32_t now_value = counter();
            wdga_ = wdga_ || (v & CR_WDGA) != 0;  // only a reset clears WDGA
            if (was_enabled && now_value > window) {
                diag_.report(Finding::GuestError,
                             fmt::format("WWDG: refreshed at count 0x{:02X}, above the window 0x{:02X}: reset",
                                         now_value, window));
                expire();
                return;
            }
            load(v & CR_T);
            if (wdga_ && (v & CR_T6) == 0) expire();  // T6 = 0 is the software reset
            return;
        }
        case CFR: {
            // EWI is set by software and cleared only by a reset. A new WDGTB divides the same
            // PCLK / 4096 count: the counter and its clock's phase go on.
            const std::uint32_t ewi = (cfr_ | v) & CFR_EWI;
            cfr_ = (v & (CFR_W | CFR_WDGTB)) | ewi;
            clock_.set_divisor(scheduler_.now(), tick_cycles());
            update_irq();
            schedule();
            return;
        }
        case SR:
            // rc_w0: writing 0 clears EWIF, 1 changes nothing.
            if ((v & SR_EWIF) == 0) ewif_ = false;
            update_irq();
            schedule();
            return;
    }
    reserved_write(diag_, offset, value);
}

}  // namespace ksim
