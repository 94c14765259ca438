#include "board/pin_nets.hpp"

#include <fmt/format.h>

namespace ksim {

bool PinNets::bonded(char port, unsigned pin) {
    if (pin >= kPins) return false;
    switch (port) {
        case 'A':
        case 'B':
        case 'C': return true;
        case 'D': return pin == 2;
        case 'F': return pin <= 1 || (pin >= 4 && pin <= 7);
    }
    return false;
}

std::string PinNets::name(char port, unsigned pin) {
    return fmt::format("p{}{}", static_cast<char>(port - 'A' + 'a'), pin);
}

PinNets::PinNets(Scheduler& scheduler, std::span<const Given> given) {
    for (const Given& g : given) {
        owned_.push_back(std::make_unique<Net>(g.name, scheduler));
        nets_[g.port - kFirstPort][g.pin] = owned_.back().get();
    }
    for (char port = kFirstPort; port <= kLastPort; ++port) {
        for (unsigned pin = 0; pin < kPins; ++pin) {
            if (!bonded(port, pin)) continue;
            Net*& net = nets_[port - kFirstPort][pin];
            if (net == nullptr) {
                // A pin nothing drives and nothing pulls floats, and keeps its level (low at first).
                owned_.push_back(std::make_unique<Net>(name(port, pin), scheduler, Pull::None));
                net = owned_.back().get();
            }
            order_.push_back(net);
        }
    }
}

Net* PinNets::at(char port, unsigned pin) const {
    if (port < kFirstPort || port > kLastPort || pin >= kPins) return nullptr;
    return nets_[port - kFirstPort][pin];
}

}  // namespace ksim
