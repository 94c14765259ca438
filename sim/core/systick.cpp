#include "core/systick.hpp"


namespace ksim {

SysTick::SysTick(Scheduler& scheduler, Clocks& clocks, InterruptLines& lines)
    : Peripheral("SysTick", kSize), scheduler_(scheduler), clocks_(clocks), lines_(lines) {
    clocks_.subscribe([this] {
        if (clocks_.hclk_hz() == clock_.rate_hz()) return;
        rebase(scheduler_.now());
        clock_.set_rate(scheduler_.now(), clocks_.hclk_hz());
        schedule();
    });
    reset();
}

void SysTick::reset() {
    event_.cancel();
    enabled_ = tickint_ = clksource_ = false;
    // LOAD and VAL are UNKNOWN after reset; they read 0 here.
    reload_ = 0;
    clock_.reset(scheduler_.now(), clocks_.hclk_hz(), divider());
    anchor_edge_ = 0;
    anchor_value_ = 0;
    flag_ = false;
    cleared_crossings_ = 0;
}

// ---- the counter as a function of time ----

// Without HCLK the counter stands still.
Picos SysTick::edge_time(std::uint64_t k) const { return clock_.time_of(anchor_edge_ + k); }

std::uint64_t SysTick::edges_until(Picos t) const {
    if (!enabled_) return 0;
    const std::uint64_t n = clock_.count_at(t);
    return n > anchor_edge_ ? n - anchor_edge_ : 0;
}

std::uint32_t SysTick::value_after(std::uint64_t k) const {
    if (k <= anchor_value_) return anchor_value_ - static_cast<std::uint32_t>(k);
    // After reaching 0 the counter reloads on the next edge, then counts LOAD..0 again.
    if (reload_ == 0) return 0;
    return reload_ - static_cast<std::uint32_t>((k - anchor_value_ - 1) % (std::uint64_t{reload_} + 1));
}

std::uint64_t SysTick::zero_crossings_until(std::uint64_t k) const {
    const auto first = next_zero_crossing_after(0);
    if (!first || k < *first) return 0;
    if (reload_ == 0) return 1;
    return 1 + (k - *first) / (std::uint64_t{reload_} + 1);
}

std::optional<std::uint64_t> SysTick::next_zero_crossing_after(std::uint64_t k) const {
    // COUNTFLAG and the exception come from a 1 -> 0 count, never from a reload of 0.
    std::uint64_t first = anchor_value_;
    if (first == 0) {
        if (reload_ == 0) return std::nullopt;
        first = std::uint64_t{reload_} + 1;
    }
    if (k < first) return first;
    if (reload_ == 0) return std::nullopt;
    const std::uint64_t period = std::uint64_t{reload_} + 1;
    return first + ((k - first) / period + 1) * period;
}

bool SysTick::countflag_now() const {
    return flag_ || zero_crossings_until(edges_until(scheduler_.now())) > cleared_crossings_;
}

std::uint32_t SysTick::current_value() const {
    return enabled_ ? value_after(edges_until(scheduler_.now())) : anchor_value_;
}

void SysTick::rebase(Picos t) {
    const bool flag = countflag_now();
    const std::uint64_t k = edges_until(t);
    anchor_value_ = value_after(k);
    anchor_edge_ += k;
    flag_ = flag;
    cleared_crossings_ = 0;
}

void SysTick::clear_countflag() {
    flag_ = false;
    cleared_crossings_ = zero_crossings_until(edges_until(scheduler_.now()));
}

void SysTick::schedule() {
    event_.cancel();
    if (!enabled_ || !tickint_ || !clock_.running()) return;
    const auto next = next_zero_crossing_after(edges_until(scheduler_.now()));
    if (!next) return;
    event_.at(edge_time(*next), [this] {
        event_.fired();
        fire();
    });
}

void SysTick::fire() {
    lines_.pend_exception(kException);
    clock_.keep_near(scheduler_.now());
    schedule();
}

// ---- registers ----

std::uint32_t SysTick::read(std::uint32_t offset, unsigned /*width*/) {
    switch (offset) {
        case CTRL: {
            const std::uint32_t v = (enabled_ ? CTRL_ENABLE : 0) | (tickint_ ? CTRL_TICKINT : 0) |
                                    (clksource_ ? CTRL_CLKSOURCE : 0) | (countflag_now() ? CTRL_COUNTFLAG : 0);
            clear_countflag();  // a read of CTRL clears COUNTFLAG
            return v;
        }
        case LOAD: return reload_;
        case VAL: return current_value();
        case CALIB: return kCalib;
    }
    return 0;
}

bool SysTick::poll_safe(std::uint32_t offset, unsigned width) const {
    return width == 4 && (offset == LOAD || offset == CALIB);
}

void SysTick::write(std::uint32_t offset, unsigned /*width*/, std::uint32_t value) {
    const Picos now = scheduler_.now();
    switch (offset) {
        case CTRL: {
            const bool was_enabled = enabled_;
            const bool old_clksource = clksource_;
            rebase(now);
            enabled_ = (value & CTRL_ENABLE) != 0;
            tickint_ = (value & CTRL_TICKINT) != 0;
            clksource_ = (value & CTRL_CLKSOURCE) != 0;
            clock_.set_divisor(now, divider());
            // Counting starts from the current VAL on the first edge after the write; a VAL of 0
            // reloads there (the ARMv6-M behaviour; software writes VAL before enabling anyway).
            if (enabled_ && (!was_enabled || clksource_ != old_clksource)) {
                clock_.restart_prescaler(now);
                anchor_edge_ = clock_.count_at(now);
            }
            break;
        }
        case LOAD:
            // Takes effect at the next reload.
            rebase(now);
            reload_ = value & kCounterMask;
            break;
        case VAL:
            // Any write clears the counter and COUNTFLAG; the next edge reloads from LOAD. The
            // write itself never pends the exception.
            rebase(now);
            anchor_value_ = 0;
            flag_ = false;
            cleared_crossings_ = 0;
            break;
        default: return;  // CALIB is read-only
    }
    schedule();
}

}  // namespace ksim
