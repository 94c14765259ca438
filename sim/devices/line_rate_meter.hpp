#pragma once
// The rate a UART line runs at, measured from its edges: in a stream of frames some pulse is one
// bit long and none is shorter, so the shortest pulse seen is the bit time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "time/scheduler.hpp"

namespace ksim {

class LineRateMeter {
public:
    void edge(Picos now) {
        if (last_edge_ && now > *last_edge_) {
            shortest_ = std::min(shortest_, now - *last_edge_);
            ++pulses_;
        }
        last_edge_ = now;
    }
    std::uint64_t pulses() const { return pulses_; }
    // Bits per second; 0 before the first pulse.
    std::uint32_t baud() const {
        if (pulses_ == 0) return 0;
        const double bit_seconds = static_cast<double>(shortest_) / static_cast<double>(kPsPerSecond);
        return static_cast<std::uint32_t>(std::llround(1.0 / bit_seconds));
    }

private:
    std::optional<Picos> last_edge_;
    Picos shortest_ = ~Picos{0};
    std::uint64_t pulses_ = 0;
};

}  // namespace ksim
