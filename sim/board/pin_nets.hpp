#pragma once
// One net per pin the STM32F051R8's LQFP64 package brings out (PA0-15, PB0-15, PC0-15, PD2, PF0,
// PF1, PF4-7), named "pa0", "pc13", ... A net nothing drives and nobody traces costs nothing.
#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/net.hpp"
#include "time/scheduler.hpp"

namespace ksim {

class PinNets {
public:
    static constexpr unsigned kPins = 16;
    static constexpr char kFirstPort = 'A';
    static constexpr char kLastPort = 'F';

    // A pin a board names by its use: a line with a pull-up (Net's default), such as a bus or a
    // serial line. Every other pin's net is named after the pin ("pc13") and floats.
    struct Given {
        char port;
        unsigned pin;
        const char* name;
    };
    PinNets(Scheduler& scheduler, std::span<const Given> given);
    PinNets(const PinNets&) = delete;
    PinNets& operator=(const PinNets&) = delete;

    static bool bonded(char port, unsigned pin);
    static std::string name(char port, unsigned pin);

    // nullptr for a pin the package does not have.
    Net* at(char port, unsigned pin) const;
    Net& operator()(char port, unsigned pin) const { return *at(port, pin); }
    // In port and pin order.
    const std::vector<Net*>& all() const { return order_; }

private:
    std::vector<std::unique_ptr<Net>> owned_;
    std::array<std::array<Net*, kPins>, kLastPort - kFirstPort + 1> nets_{};
    std::vector<Net*> order_;
};

}  // namespace ksim
