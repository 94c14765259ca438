#include "time/scheduler.hpp"

#include <stdexcept>

namespace ksim {

namespace {
constexpr std::size_t kStaleSlack = 32;
}  // namespace

Scheduler::EventId Scheduler::at(Picos when, Callback cb) {
    if (when < now_) when = now_;
    const Picos previous = queue_.empty() ? kNever : next_due();
    std::uint32_t slot = 0;
    if (free_slots_.empty()) {
        if (slots_.size() >> kSlotBits != 0) throw std::length_error("more pending events than the scheduler holds");
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        slot = free_slots_.back();
        free_slots_.pop_back();
    }
    Slot& s = slots_[slot];
    ++s.generation;
    s.pending = true;
    s.cb = std::move(cb);
    ++pending_;
    const EventId id = (s.generation << kSlotBits) | slot;
    queue_.push(Entry{when, next_order_++, slot});
    if (when < previous && on_earlier_) on_earlier_();
    return id;
}

void Scheduler::cancel(EventId id) {
    const auto slot = static_cast<std::uint32_t>(id & ((EventId{1} << kSlotBits) - 1));
    if (slot >= slots_.size()) return;
    Slot& s = slots_[slot];
    if (!s.pending || s.generation != id >> kSlotBits) return;
    s.pending = false;
    s.cb = nullptr;
    --pending_;
    // The head of the queue is always an event still to run (see next_due).
    if (queue_.top().slot == slot) drop_cancelled_head();
    // Events cancelled long before their time would make every step of the queue deeper: once
    // they are the most of it, the queue is rebuilt from the live ones (the order stays the same,
    // it is the entries' own).
    if (queue_.size() > 2 * pending_ + kStaleSlack) {
        std::vector<Entry> live;
        live.reserve(pending_);
        while (!queue_.empty()) {
            const Entry e = queue_.top();
            queue_.pop();
            if (slots_[e.slot].pending) {
                live.push_back(e);
            } else {
                free_slots_.push_back(e.slot);
            }
        }
        queue_ = decltype(queue_)(Later{}, std::move(live));
    }
}

void Scheduler::drop_head() {
    free_slots_.push_back(queue_.top().slot);
    queue_.pop();
}

// Cancelled events leave the queue as soon as they reach its head (in cancel and after each run
// event), so the head is the next event to run.
Picos Scheduler::next_due() { return queue_.empty() ? kNever : queue_.top().when; }

void Scheduler::run_until(Picos until) {
    for (;;) {
        if (queue_.empty() || queue_.top().when > until) break;
        const Entry e = queue_.top();
        queue_.pop();
        if (!queue_.empty() && !slots_[queue_.top().slot].pending) drop_cancelled_head();
        Slot& s = slots_[e.slot];
        // Taken out before the call: the callback may post events, and the slots may move.
        Callback cb = std::move(s.cb);
        s.cb = nullptr;
        s.pending = false;
        --pending_;
        free_slots_.push_back(e.slot);
        now_ = e.when;
        ++events_run_;
        cb();
    }
    if (until > now_) now_ = until;
}

}  // namespace ksim
