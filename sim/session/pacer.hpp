#pragma once
// Keeps board time in step with the wall clock at a chosen speed. Each run starts afresh from
// where the board is, so a halt or a pause does not make the board race to catch up afterwards.
#include <chrono>
#include <thread>

#include "time/scheduler.hpp"

namespace ksim {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    // 0: as fast as the host can; 1: real time; 10: ten times faster than real time.
    void set_speed(double factor) {
        speed_ = factor > 0 ? factor : 0;
        started_ = false;
    }
    double speed() const { return speed_; }

    void start(Picos board_now) {
        anchor_wall_ = Clock::now();
        anchor_board_ = board_now;
        started_ = true;
    }
    // Sleeps until the wall clock reaches board_now at the chosen speed.
    void pace(Picos board_now) {
        if (speed_ == 0) return;
        if (!started_) start(board_now);
        const double wall_ns = static_cast<double>(board_now - anchor_board_) / 1000.0 / speed_;
        std::this_thread::sleep_until(anchor_wall_ + std::chrono::nanoseconds(static_cast<long long>(wall_ns)));
    }

private:
    double speed_ = 0;
    bool started_ = false;
    Clock::time_point anchor_wall_;
    Picos anchor_board_ = 0;
};

}  // namespace ksim
