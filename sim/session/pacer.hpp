#pragma once
// Keeps board time in step with the wall clock at a chosen speed. A run that finds the wall clock
// already well past where the board should be (the board was paused, halted or left alone) takes
// the wall clock afresh as its origin, so the board never races to catch up.
#include <chrono>
#include <thread>

#include "time/scheduler.hpp"

namespace ksim {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    // Further behind than this, the board does not catch up but starts afresh.
    static constexpr std::chrono::milliseconds kMaxLag{100};

    // 0: as fast as the host can; 1: real time; 10: ten times faster than real time.
    void set_speed(double factor) {
        speed_ = factor > 0 ? factor : 0;
        started_ = false;
    }
    double speed() const { return speed_; }

    void restart(Picos board_now) {
        anchor_wall_ = Clock::now();
        anchor_board_ = board_now;
        started_ = true;
    }
    // At the start of a run.
    void resume(Picos board_now) {
        if (speed_ == 0) return;
        if (!started_ || Clock::now() - due(board_now) > kMaxLag) restart(board_now);
    }
    // Sleeps until the wall clock reaches board_now at the chosen speed.
    void pace(Picos board_now) {
        if (speed_ == 0) return;
        if (!started_) restart(board_now);
        std::this_thread::sleep_until(due(board_now));
    }

private:
    Clock::time_point due(Picos board_now) const {
        const double wall_ns = static_cast<double>(board_now - anchor_board_) / 1000.0 / speed_;
        return anchor_wall_ + std::chrono::nanoseconds(static_cast<long long>(wall_ns));
    }

    double speed_ = 0;
    bool started_ = false;
    Clock::time_point anchor_wall_;
    Picos anchor_board_ = 0;
};

}  // namespace ksim
