#pragma once
#include <cstdint>
#include <cstdio>

#include "runner/progress_line.hpp"

namespace ksim {

// Writes console bytes to stdout, each line prefixed with its time when asked.
class ConsolePrinter {
public:
    ConsolePrinter(bool timestamps, ProgressLine& progress) : timestamps_(timestamps), progress_(progress) {}
    void byte(std::uint8_t b, Picos t) {
        progress_.before_console_output();
        if (timestamps_ && at_line_start_) std::printf("[%12.6f] ", static_cast<double>(t) / 1e12);
        std::putchar(b);
        at_line_start_ = b == '\n';
        if (b == '\n') std::fflush(stdout);
    }
    bool at_line_start() const { return at_line_start_; }

private:
    bool timestamps_;
    ProgressLine& progress_;
    bool at_line_start_ = true;
};

}  // namespace ksim
