#include "time/scheduler.hpp"

#include <stdexcept>

namespace ksim {

Scheduler::EventId Scheduler::at(Picos when, Callback cb) {
    if (when < now_) when = now_;
    const Picos previous = queue_.empty() ? kNever : next_due();
    const EventId id = next_id_++;
    queue_.push(Event{when, id, std::move(cb)});
    live_.insert(id);
    if (when < previous && on_earlier_) on_earlier_();
    return id;
}

void Scheduler::cancel(EventId id) {
    if (live_.erase(id) != 0) cancelled_.insert(id);
}

void Scheduler::drop_cancelled_head() {
    while (!queue_.empty()) {
        auto it = cancelled_.find(queue_.top().id);
        if (it == cancelled_.end()) return;
        cancelled_.erase(it);
        queue_.pop();
    }
}

Picos Scheduler::next_due() {
    drop_cancelled_head();
    return queue_.empty() ? kNever : queue_.top().when;
}

void Scheduler::run_until(Picos until) {
    for (;;) {
        drop_cancelled_head();
        if (queue_.empty() || queue_.top().when > until) break;
        // Copy out before popping: the callback may post new events.
        Event ev = queue_.top();
        queue_.pop();
        live_.erase(ev.id);
        now_ = ev.when;
        ++executed_;
        ev.cb();
    }
    if (until > now_) now_ = until;
}

}  // namespace ksim
