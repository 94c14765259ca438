#include "soc/timer_counter.hpp"

#include <algorithm>
#include <array>

namespace ksim {

namespace {

// Phases that hold a given value, with the move that reaches each; unused entries are absent.
struct PhaseSet {
    std::array<std::uint64_t, 2> phase{};
    std::array<bool, 2> down_move{};
    unsigned count = 0;
    void add(std::uint64_t p, bool down) {
        phase[count] = p;
        down_move[count] = down;
        ++count;
    }
};

bool allowed(MatchMoves moves, bool down_move) {
    return moves == MatchMoves::Any || (moves == MatchMoves::Down) == down_move;
}

void keep_earliest(std::optional<std::uint64_t>& best, std::optional<std::uint64_t> m) {
    if (m && (!best || *m < *best)) best = m;
}

}  // namespace

CounterPath::CounterPath(CountMode mode, std::uint32_t arr, std::uint32_t max, CounterState start)
    : mode_(mode), arr_(arr), max_(max), start_(start) {
    if (arr_ == 0) return;
    const std::uint64_t cnt = start.cnt;
    const std::uint64_t top = std::uint64_t{max_} + 1;
    switch (mode_) {
        case CountMode::Up:
            if (cnt <= arr_) entry_ = cnt;
            else lead_ = top - cnt;
            break;
        case CountMode::Down:
            if (cnt <= arr_) entry_ = arr_ - cnt;
            else lead_ = cnt - arr_;
            break;
        case CountMode::Center:
            if (cnt < arr_) {
                entry_ = (start.down && cnt != 0) ? 2ull * arr_ - cnt : cnt;
            } else if (cnt == arr_) {
                entry_ = arr_;
            } else if (start.down) {
                lead_ = cnt - arr_;
                entry_ = arr_;
            } else {
                lead_ = top - cnt;
            }
            break;
    }
}

std::uint64_t CounterPath::period() const {
    return mode_ == CountMode::Center ? 2ull * arr_ : std::uint64_t{arr_} + 1;
}

std::uint64_t CounterPath::phase(std::uint64_t m) const { return (entry_ + (m - lead_)) % period(); }

CounterState CounterPath::state_at_phase(std::uint64_t p) const {
    switch (mode_) {
        case CountMode::Up: return {static_cast<std::uint32_t>(p), false};
        case CountMode::Down: return {static_cast<std::uint32_t>(arr_ - p), true};
        case CountMode::Center:
            if (p < arr_) return {static_cast<std::uint32_t>(p), false};
            return {static_cast<std::uint32_t>(2ull * arr_ - p), true};
    }
    return {};
}

bool CounterPath::lead_down() const {
    return mode_ == CountMode::Down || (mode_ == CountMode::Center && start_.down);
}

CounterState CounterPath::at(std::uint64_t n) const {
    if (blocked() || n == 0) return start_;
    if (n < lead_) {
        const bool down = lead_down();
        const std::uint64_t top = std::uint64_t{max_} + 1;
        const std::uint64_t cnt = down ? start_.cnt - n : (start_.cnt + n) % top;
        return {static_cast<std::uint32_t>(cnt), down};
    }
    return state_at_phase(phase(n));
}

std::optional<std::uint64_t> CounterPath::first_phase(std::uint64_t lo, std::uint64_t q) const {
    const std::uint64_t p = period();
    // m - lead_ + entry_ == q (mod p)
    const std::uint64_t residue = (lead_ % p + (q + p - entry_)) % p;
    return lo + (residue + p - lo % p) % p;
}

std::uint64_t CounterPath::count_phase(std::uint64_t lo, std::uint64_t hi, std::uint64_t q) const {
    if (lo > hi) return 0;
    const std::uint64_t m0 = *first_phase(lo, q);
    return m0 > hi ? 0 : (hi - m0) / period() + 1;
}

std::uint64_t CounterPath::wraps_between(std::uint64_t a, std::uint64_t b) const {
    if (blocked() || b <= a) return 0;
    const std::uint64_t lo = std::max(a + 1, lead_ + 1);
    std::uint64_t n = count_phase(lo, b, 0);
    if (mode_ == CountMode::Center) n += count_phase(lo, b, arr_);
    return n;
}

std::optional<std::uint64_t> CounterPath::wrap_after(std::uint64_t n, std::uint64_t k) const {
    if (blocked() || k == 0) return std::nullopt;
    const std::uint64_t lo = std::max(n + 1, lead_ + 1);
    std::optional<std::uint64_t> first = first_phase(lo, 0);
    std::uint64_t spacing = period();
    if (mode_ == CountMode::Center) {
        keep_earliest(first, first_phase(lo, arr_));
        spacing = arr_;
    }
    return *first + (k - 1) * spacing;
}

namespace {

PhaseSet phases_of(CountMode mode, std::uint32_t arr, std::uint32_t value) {
    PhaseSet s;
    if (value > arr) return s;
    switch (mode) {
        case CountMode::Up: s.add(value, false); break;
        case CountMode::Down: s.add(arr - value, true); break;
        case CountMode::Center:
            // Reached moving up for 1..ARR, moving down for ARR-1..0.
            if (value >= 1) s.add(value, false);
            if (value < arr) s.add(value == 0 ? 0 : 2ull * arr - value, true);
            break;
    }
    return s;
}

}  // namespace

std::optional<std::uint64_t> CounterPath::lead_hit(std::uint32_t value, MatchMoves moves) const {
    if (lead_ == 0) return std::nullopt;
    const bool down = lead_down();
    if (!allowed(moves, down)) return std::nullopt;
    std::uint64_t m = 0;
    if (down) {
        if (value >= start_.cnt) return std::nullopt;
        m = start_.cnt - value;
    } else {
        const std::uint64_t top = std::uint64_t{max_} + 1;
        m = (value + top - start_.cnt) % top;
    }
    if (m == 0 || m > lead_) return std::nullopt;
    return m;
}

std::uint64_t CounterPath::hits_between(std::uint64_t a, std::uint64_t b, std::uint32_t value,
                                        MatchMoves moves) const {
    if (blocked() || b <= a) return 0;
    std::uint64_t n = 0;
    if (const auto h = lead_hit(value, moves); h && *h > a && *h <= b) ++n;
    const PhaseSet s = phases_of(mode_, arr_, value);
    const std::uint64_t lo = std::max(a + 1, lead_ + 1);
    for (unsigned i = 0; i < s.count; ++i)
        if (allowed(moves, s.down_move[i])) n += count_phase(lo, b, s.phase[i]);
    return n;
}

std::optional<std::uint64_t> CounterPath::hit_after(std::uint64_t n, std::uint32_t value, MatchMoves moves) const {
    if (blocked()) return std::nullopt;
    std::optional<std::uint64_t> best;
    if (const auto h = lead_hit(value, moves); h && *h > n) best = h;
    const PhaseSet s = phases_of(mode_, arr_, value);
    const std::uint64_t lo = std::max(n + 1, lead_ + 1);
    for (unsigned i = 0; i < s.count; ++i)
        if (allowed(moves, s.down_move[i])) keep_earliest(best, first_phase(lo, s.phase[i]));
    return best;
}

}  // namespace ksim
