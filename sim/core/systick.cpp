#include "core/systick.hpp"

#include <numeric>

namespace ksim {

namespace {
constexpr Picos kAnchorSpan = 20 * kPsPerMs;
}  // namespace

SysTick::SysTick(Scheduler& scheduler, Clocks& clocks, InterruptLines& lines)
    : Peripheral("SysTick", kSize), scheduler_(scheduler), clocks_(clocks), lines_(lines) {
    clocks_.subscribe([this] {
        if (clocks_.hclk_hz() == hclk_hz_) return;
        // The new clock's edges start where the change happens.
        rebase(scheduler_.now(), false);
        schedule();
    });
    reset();
}

void SysTick::reset() {
    event_.cancel();
    enabled_ = tickint_ = clksource_ = false;
    // LOAD and VAL are UNKNOWN after reset; they read 0 here.
    reload_ = 0;
    anchor_ = scheduler_.now();
    anchor_value_ = 0;
    hclk_hz_ = clocks_.hclk_hz();
    flag_ = false;
    cleared_crossings_ = 0;
}

// ---- the counter as a function of time ----

// Without HCLK the counter stands still.
Picos SysTick::edge_time(std::uint64_t k) const {
    return hclk_hz_ == 0 ? anchor_ : anchor_ + cycles_to_ps(k * divider(), hclk_hz_);
}

std::uint64_t SysTick::edges_until(Picos t) const {
    if (!enabled_ || hclk_hz_ == 0 || t <= anchor_) return 0;
    std::uint64_t k = ps_to_cycles_floor(t - anchor_, hclk_hz_) / divider();
    // Edge times are rounded to the picosecond: settle the boundary exactly.
    while (edge_time(k + 1) <= t) ++k;
    while (k > 0 && edge_time(k) > t) --k;
    return k;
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

void SysTick::rebase(Picos t, bool keep_phase) {
    const bool flag = countflag_now();
    if (enabled_) {
        const std::uint64_t k = edges_until(t);
        const Picos last_edge = edge_time(k);
        anchor_value_ = value_after(k);
        anchor_ = keep_phase ? last_edge : t;
    } else {
        anchor_ = t;
    }
    hclk_hz_ = clocks_.hclk_hz();
    flag_ = flag;
    cleared_crossings_ = 0;
}

void SysTick::clear_countflag() {
    flag_ = false;
    cleared_crossings_ = zero_crossings_until(edges_until(scheduler_.now()));
}

void SysTick::schedule() {
    event_.cancel();
    if (!enabled_ || !tickint_ || hclk_hz_ == 0) return;
    const auto next = next_zero_crossing_after(edges_until(scheduler_.now()));
    if (!next || hclk_hz_ == 0) return;
    event_.at(edge_time(*next), [this] {
        event_.fired();
        fire();
    });
}

void SysTick::fire() {
    lines_.pend_exception(kException);
    // Keep the anchor near: time arithmetic over a short span needs no 128-bit division.
    if (enabled_ && hclk_hz_ != 0 && scheduler_.now() - anchor_ > kAnchorSpan) {
        // The anchor moves by whole blocks of edges, each an exact number of picoseconds long, so
        // every edge keeps its time; the count and COUNTFLAG carry over.
        const std::uint64_t block_cycles = hclk_hz_ / std::gcd(kPsPerSecond, hclk_hz_);
        const std::uint64_t block_edges = block_cycles / std::gcd(block_cycles, std::uint64_t{divider()});
        const std::uint64_t n = edges_until(scheduler_.now()) / block_edges * block_edges;
        if (n != 0) {
            const std::uint64_t crossings = zero_crossings_until(n);
            if (crossings > cleared_crossings_) {
                flag_ = true;
                cleared_crossings_ = 0;
            } else {
                cleared_crossings_ -= crossings;
            }
            const Picos moved = edge_time(n);
            anchor_value_ = value_after(n);
            anchor_ = moved;
        }
    }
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
            rebase(now, true);
            enabled_ = (value & CTRL_ENABLE) != 0;
            tickint_ = (value & CTRL_TICKINT) != 0;
            clksource_ = (value & CTRL_CLKSOURCE) != 0;
            // Counting starts from the current VAL on the first edge after the write; a VAL of 0
            // reloads there (the ARMv6-M behaviour; software writes VAL before enabling anyway).
            if (enabled_ && (!was_enabled || clksource_ != old_clksource)) anchor_ = now;
            break;
        }
        case LOAD:
            // Takes effect at the next reload.
            rebase(now, true);
            reload_ = value & kCounterMask;
            break;
        case VAL:
            // Any write clears the counter and COUNTFLAG; the next edge reloads from LOAD. The
            // write itself never pends the exception.
            rebase(now, true);
            anchor_value_ = 0;
            flag_ = false;
            cleared_crossings_ = 0;
            break;
        default: return;  // CALIB is read-only
    }
    schedule();
}

}  // namespace ksim
