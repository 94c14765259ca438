#pragma once
// The path of a timer's counter between two changes of its set-up, as arithmetic on counter
// ticks (RM0091, timer chapters, "Counter modes"): up-counting 0..ARR then an overflow back to 0,
// down-counting ARR..0 then an underflow back to ARR, centre-aligned 0..ARR..0 with an overflow at
// ARR and an underflow at 0. A counter above ARR first runs to its end (up: to the counter's
// maximum and round to 0; down: to ARR) without an overflow. ARR = 0 blocks the counter. Tick 0
// is the anchor; the questions are about ticks 1, 2, ... after it.
#include <cstdint>
#include <optional>

namespace ksim {

enum class CountMode : std::uint8_t { Up, Down, Center };

struct CounterState {
    std::uint32_t cnt = 0;
    bool down = false;  // the DIR bit: true while counting down
};

// Which moves of the counter a compare match counts for (the centre-aligned CMS modes).
enum class MatchMoves : std::uint8_t { Any, Up, Down };

class CounterPath {
public:
    CounterPath() = default;
    CounterPath(CountMode mode, std::uint32_t arr, std::uint32_t max, CounterState start);

    bool blocked() const { return arr_ == 0; }
    CounterState at(std::uint64_t n) const;

    // Overflows and underflows (the update-event candidates) among ticks (a, b].
    std::uint64_t wraps_between(std::uint64_t a, std::uint64_t b) const;
    // The tick of the k-th wrap after tick n (k >= 1).
    std::optional<std::uint64_t> wrap_after(std::uint64_t n, std::uint64_t k = 1) const;

    // Ticks among (a, b] that bring the counter to `value` moving as `moves` allows.
    std::uint64_t hits_between(std::uint64_t a, std::uint64_t b, std::uint32_t value, MatchMoves moves) const;
    std::optional<std::uint64_t> hit_after(std::uint64_t n, std::uint32_t value, MatchMoves moves) const;

private:
    std::uint64_t period() const;
    std::uint64_t phase(std::uint64_t m) const;  // for m >= lead_
    CounterState state_at_phase(std::uint64_t p) const;
    // Ticks m in [lo, hi] with m >= lead_ and phase(m) == q.
    std::uint64_t count_phase(std::uint64_t lo, std::uint64_t hi, std::uint64_t q) const;
    std::optional<std::uint64_t> first_phase(std::uint64_t lo, std::uint64_t q) const;
    // The lead-in tick (1 <= m <= lead_) that brings the counter to `value`, if any.
    std::optional<std::uint64_t> lead_hit(std::uint32_t value, MatchMoves moves) const;
    bool lead_down() const;

    CountMode mode_ = CountMode::Up;
    std::uint32_t arr_ = 0;
    std::uint32_t max_ = 0xFFFF;
    CounterState start_{};
    std::uint64_t lead_ = 0;   // ticks before the periodic path; tick lead_ enters it at entry_
    std::uint64_t entry_ = 0;  // phase at tick lead_
};

}  // namespace ksim
