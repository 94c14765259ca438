#include "net/net.hpp"

namespace ksim {

Net::Net(std::string name, Scheduler& scheduler, Pull pull, std::uint32_t ohms)
    : name_(std::move(name)), scheduler_(scheduler), external_{pull, ohms} {
    bool contention = false;
    high_ = resolve(false, contention);
}

Net::DriverId Net::add_driver(std::string name) {
    drivers_.push_back(Driver{std::move(name), Drive::Release, {}});
    return static_cast<DriverId>(drivers_.size() - 1);
}

void Net::drive(DriverId id, Drive d) {
    if (drivers_[id].drive == d) return;
    drivers_[id].drive = d;
    for (auto& fn : driver_listeners_) fn(id, d);
    update();
}

void Net::set_pull(DriverId id, Pull pull, std::uint32_t ohms) {
    Resistor& r = drivers_[id].pull;
    if (r.pull == pull && (pull == Pull::None || r.ohms == ohms)) return;
    r = Resistor{pull, ohms};
    update();
}

void Net::set_external_pull(Pull pull, std::uint32_t ohms) {
    external_ = Resistor{pull, ohms};
    update();
}

bool Net::resolve(bool keep, bool& contention) const {
    bool any_low = false;
    bool any_high = false;
    // Conductances to VDD and to ground; only compared, so siemens scaled by any constant do.
    double up = 0;
    double down = 0;
    auto add = [&](const Resistor& r) {
        if (r.pull == Pull::None || r.ohms == 0) return;
        (r.pull == Pull::Up ? up : down) += 1.0 / r.ohms;
    };
    add(external_);
    for (const auto& drv : drivers_) {
        any_low |= drv.drive == Drive::Low;
        any_high |= drv.drive == Drive::High;
        add(drv.pull);
    }
    contention = any_low && any_high;
    if (any_low) return false;
    if (any_high) return true;
    if (up == 0 && down == 0) return keep;
    return up > down;
}

void Net::update() {
    bool contention = false;
    const bool level = resolve(high_, contention);
    if (contention && contention_) contention_(name_);
    if (level == high_) return;
    high_ = level;
    last_change_ = scheduler_.now();
    for (auto& fn : listeners_) fn(high_);
}

}  // namespace ksim
