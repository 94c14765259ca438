#pragma once
// A push button from a net to VDD through a series resistor. Pressed, it pulls the net high
// against the board's pull-down and the pin's own pulls, but a pin driving low still wins: the
// resistor limits the current, so there is no fight. Presses may be scheduled ahead and overlap.
#include <cstdint>
#include <string>

#include "net/net.hpp"
#include "time/scheduler.hpp"

namespace ksim {

class PushButton {
public:
    static constexpr std::uint32_t kSeriesOhms = 330;

    PushButton(std::string name, Scheduler& scheduler, Net& net);
    PushButton(const PushButton&) = delete;
    PushButton& operator=(const PushButton&) = delete;

    // Held down (true) or let go, now.
    void set(bool pressed);
    bool pressed() const { return held_ > 0 || manual_; }
    // Pressed at `at` (not before now) for `duration`.
    void press(Picos at, Picos duration);

private:
    void apply();

    Scheduler& scheduler_;
    Net& net_;
    Net::DriverId driver_;
    unsigned held_ = 0;  // scheduled presses in progress
    bool manual_ = false;
};

}  // namespace ksim
