#pragma once
// Recent levels of one input line with the time of each change, so that a receiver can read the
// level at sample instants that lie in the past (a whole frame, sampled at its end) instead of
// polling the line at each one.
#include <cstddef>
#include <deque>

#include "time/scheduler.hpp"

namespace ksim {

class LineHistory {
public:
    explicit LineHistory(bool level = true) { reset(level); }

    void reset(bool level) {
        changes_.clear();
        changes_.push_back(Change{0, level});
    }
    // Beyond kMaxChanges the oldest go: a receiver looks back one frame, and a line
    // toggling while nobody prunes it (no baud rate set yet) must not grow without bound.
    static constexpr std::size_t kMaxChanges = 256;

    void record(Picos t, bool level) {
        if (changes_.back().level == level) return;
        changes_.push_back(Change{t, level});
        if (changes_.size() > kMaxChanges) changes_.pop_front();
    }
    bool current() const { return changes_.back().level; }

    // Level at `t`; a change at exactly `t` already counts.
    bool at(Picos t) const {
        for (auto it = changes_.rbegin(); it != changes_.rend(); ++it)
            if (it->time <= t) return it->level;
        return changes_.front().level;
    }

    // Drops changes older than `t` but keeps the one that gives the level at `t`.
    void forget_before(Picos t) {
        while (changes_.size() >= 2 && changes_[1].time <= t) changes_.pop_front();
    }

private:
    struct Change {
        Picos time;
        bool level;
    };
    std::deque<Change> changes_;
};

}  // namespace ksim
