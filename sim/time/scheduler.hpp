#pragma once
// One event queue for the whole board. Time is in picoseconds; events at the same instant run in
// the order they were posted, so a run is the same every time.
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <vector>

namespace ksim {

using Picos = std::uint64_t;
inline constexpr Picos kPsPerSecond = 1'000'000'000'000ULL;
inline constexpr Picos kPsPerMs = 1'000'000'000ULL;
inline constexpr Picos kPsPerUs = 1'000'000ULL;
inline constexpr Picos kNever = std::numeric_limits<Picos>::max();

// Length of `cycles` periods of a clock of `hz`, rounded to the nearest picosecond. Short spans
// (under 9.2 million cycles) take the 64-bit path: the 128-bit division is a library call.
constexpr Picos cycles_to_ps(std::uint64_t cycles, std::uint64_t hz) {
    if (cycles <= (kNever >> 1) / kPsPerSecond && hz <= kNever >> 1) return (cycles * kPsPerSecond + hz / 2) / hz;
    const auto num = static_cast<unsigned __int128>(cycles) * kPsPerSecond;
    return static_cast<Picos>((num + hz / 2) / hz);
}

// Whole clock periods that have begun within `ps` (the cycle during which `ps` falls); 64-bit for
// spans under 0.13 s of clocks under 134 MHz.
constexpr std::uint64_t ps_to_cycles_floor(Picos ps, std::uint64_t hz) {
    if (ps < (Picos{1} << 37) && hz < (std::uint64_t{1} << 27)) return ps * hz / kPsPerSecond;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ps) * hz / kPsPerSecond);
}

class Scheduler {
public:
    using Callback = std::function<void()>;
    using EventId = std::uint64_t;  // never 0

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

    std::size_t pending_count() const { return pending_; }
    // Events run so far: what an event may change cannot have changed while this stays the same.
    std::uint64_t events_run() const { return events_run_; }

private:
    // An event's callback lives in a slot until it runs or its cancellation reaches the head of
    // the queue; the slot is then reused under a new generation, which keeps old ids harmless.
    static constexpr unsigned kSlotBits = 24;  // an id is generation << kSlotBits | slot
    struct Slot {
        std::uint64_t generation = 0;
        bool pending = false;
        Callback cb;
    };
    struct Entry {
        Picos when;
        std::uint64_t order;  // posting order: the tie-break at one instant
        std::uint32_t slot;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.when != b.when ? a.when > b.when : a.order > b.order;
        }
    };
    void drop_cancelled_head() {
        while (!queue_.empty() && !slots_[queue_.top().slot].pending) drop_head();
    }
    void drop_head();

    Picos now_ = 0;
    std::uint64_t next_order_ = 0;
    std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::size_t pending_ = 0;
    std::uint64_t events_run_ = 0;
    std::function<void()> on_earlier_;
};

// One pending event a model owns: cancel() calls it off and forgets it (nothing when none is
// pending); the event's own callback calls fired() first, as the event no longer needs cancelling.
class PendingEvent {
public:
    explicit PendingEvent(Scheduler& scheduler) : scheduler_(scheduler) {}
    PendingEvent(const PendingEvent&) = delete;
    PendingEvent& operator=(const PendingEvent&) = delete;

    explicit operator bool() const { return id_ != 0; }
    // Replaces any pending event with `cb` at `when` (or after `delay`).
    void at(Picos when, Scheduler::Callback cb) {
        cancel();
        id_ = scheduler_.at(when, std::move(cb));
    }
    void after(Picos delay, Scheduler::Callback cb) { at(scheduler_.now() + delay, std::move(cb)); }
    void cancel() {
        if (id_ != 0) scheduler_.cancel(id_);
        id_ = 0;
    }
    void fired() { id_ = 0; }

private:
    Scheduler& scheduler_;
    Scheduler::EventId id_ = 0;  // 0: none pending (the scheduler never hands out 0)
};

}  // namespace ksim
