#pragma once
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "time/scheduler.hpp"

namespace ksim {

// "  12.0 / 60.0 s simulated, 19.2x real time" on stderr for an unpaced run that lasts more than
// a second, when stderr is a terminal. It is wiped before console text reaches the same terminal
// and only drawn between console lines, so the two never share a line.
class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    ProgressLine(bool enabled, Picos end)
        : enabled_(enabled), stdout_is_terminal_(isatty(STDOUT_FILENO) != 0), end_(end), start_(Clock::now()),
          next_draw_(start_ + std::chrono::seconds(1)) {}

    void update(Picos now, bool console_at_line_start) {
        if (!enabled_) return;
        const auto wall = Clock::now();
        if (wall < next_draw_ || (stdout_is_terminal_ && !console_at_line_start)) return;
        next_draw_ = wall + std::chrono::milliseconds(250);
        const double simulated = static_cast<double>(now) / 1e12;
        const double elapsed = std::chrono::duration<double>(wall - start_).count();
        std::string text = end_ == kNever ? fmt::format("{:8.1f} s simulated", simulated)
                                          : fmt::format("{:8.1f} / {:.1f} s simulated", simulated,
                                                        static_cast<double>(end_) / 1e12);
        text += fmt::format(", {:.1f}x real time", simulated / elapsed);
        std::fprintf(stderr, "\r%s\033[K", text.c_str());
        shown_ = true;
    }
    void before_console_output() {
        if (stdout_is_terminal_) wipe();
    }
    void wipe() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    bool enabled_;
    bool stdout_is_terminal_;
    Picos end_;
    Clock::time_point start_;
    Clock::time_point next_draw_;
    bool shown_ = false;
};

}  // namespace ksim
