#pragma once
// An LED from a pin to ground through its resistor (active high): lit while its net is high.
// It only watches the net; the current it draws does not change the level.
#include <functional>
#include <string>
#include <vector>

#include "net/net.hpp"

namespace ksim {

class Led {
public:
    Led(std::string name, Net& net) : name_(std::move(name)), net_(net) {
        net_.subscribe([this](bool high) {
            for (auto& fn : listeners_) fn(high);
        });
    }
    Led(const Led&) = delete;
    Led& operator=(const Led&) = delete;

    const std::string& name() const { return name_; }
    bool lit() const { return net_.high(); }
    // Called at each change, with the scheduler at its time.
    void on_change(std::function<void(bool lit)> fn) { listeners_.push_back(std::move(fn)); }

private:
    std::string name_;
    Net& net_;
    std::vector<std::function<void(bool lit)>> listeners_;
};

}  // namespace ksim
