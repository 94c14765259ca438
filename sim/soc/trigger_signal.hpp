#pragma once
// A one-bit signal between two blocks inside the chip (a timer's TRGO or CC4 event heard by the
// ADC's trigger selector). The source sets the level, listeners hear every change; a pulse is a
// rise and a fall at one instant. A listener says whether it wants the signal at all, so that a
// source nobody is listening to schedules nothing for it.
#include <functional>
#include <vector>

namespace ksim {

class TriggerSignal {
public:
    using Listener = std::function<void(bool level)>;

    // Returns the listener's index for set_interest; a new listener starts uninterested.
    std::size_t listen(Listener fn) {
        listeners_.push_back(Entry{std::move(fn), false});
        return listeners_.size() - 1;
    }
    void set_interest(std::size_t index, bool wanted) {
        if (listeners_[index].wanted == wanted) return;
        listeners_[index].wanted = wanted;
        if (on_interest_) on_interest_();
    }
    // The source hears when the set of interested listeners changes.
    void on_interest_changed(std::function<void()> fn) { on_interest_ = std::move(fn); }

    bool wanted() const {
        for (const auto& l : listeners_)
            if (l.wanted) return true;
        return false;
    }
    bool level() const { return level_; }

    void set(bool level) {
        if (level == level_) return;
        level_ = level;
        for (auto& l : listeners_)
            if (l.wanted) l.fn(level);
    }
    void pulse() {
        set(true);
        set(false);
    }

private:
    struct Entry {
        Listener fn;
        bool wanted;
    };
    std::vector<Entry> listeners_;
    std::function<void()> on_interest_;
    bool level_ = false;
};

}  // namespace ksim
