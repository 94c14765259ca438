#pragma once
// One event queue for the whole board. Time is in picoseconds; events at the same instant run in
// the order they were posted, so a run is the same every time.
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_set>
#include <vector>

namespace ksim {

using Picos = std::uint64_t;
inline constexpr Picos kPsPerSecond = 1'000'000'000'000ULL;
inline constexpr Picos kPsPerMs = 1'000'000'000ULL;
inline constexpr Picos kPsPerUs = 1'000'000ULL;
inline constexpr Picos kNever = std::numeric_limits<Picos>::max();

// Length of `cycles` periods of a clock of `hz`, rounded to the nearest picosecond.
constexpr Picos cycles_to_ps(std::uint64_t cycles, std::uint64_t hz) {
    const auto num = static_cast<unsigned __int128>(cycles) * kPsPerSecond;
    return static_cast<Picos>((num + hz / 2) / hz);
}

// Whole clock periods that have begun within `ps` (the cycle during which `ps` falls).
constexpr std::uint64_t ps_to_cycles_floor(Picos ps, std::uint64_t hz) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ps) * hz / kPsPerSecond);
}

class Scheduler {
public:
    using Callback = std::function<void()>;
    using EventId = std::uint64_t;

    Picos now() const { return now_; }

    // Posts `cb` to run at `when` (never before now()).
    EventId at(Picos when, Callback cb);
    EventId after(Picos delay, Callback cb) { return at(now_ + delay, std::move(cb)); }
    // A cancelled event never runs; cancelling one that has run or is unknown does nothing.
    void cancel(EventId id);

    // Time of the earliest pending event, kNever when there is none.
    Picos next_due();

    // Runs every event due at or before `until` in time order, then sets now() to `until`.
    void run_until(Picos until);

    // Called whenever an event is posted earlier than the previous next_due(): the core uses it
    // to stop its instruction run at the right time.
    void set_on_earlier_event(std::function<void()> fn) { on_earlier_ = std::move(fn); }

    std::size_t pending_count() const { return live_.size(); }
    // Events run so far: the board's work besides instructions.
    std::uint64_t executed() const { return executed_; }

private:
    struct Event {
        Picos when;
        EventId id;
        Callback cb;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const {
            return a.when != b.when ? a.when > b.when : a.id > b.id;
        }
    };
    void drop_cancelled_head();

    Picos now_ = 0;
    EventId next_id_ = 1;
    std::uint64_t executed_ = 0;
    std::priority_queue<Event, std::vector<Event>, Later> queue_;
    std::unordered_set<EventId> live_;
    std::unordered_set<EventId> cancelled_;
    std::function<void()> on_earlier_;
};

}  // namespace ksim
