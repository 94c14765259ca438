#include "devices/push_button.hpp"

#include <algorithm>

namespace ksim {

PushButton::PushButton(std::string name, Scheduler& scheduler, Net& net)
    : scheduler_(scheduler), net_(net), driver_(net.add_driver(std::move(name))) {}

void PushButton::set(bool pressed) {
    manual_ = pressed;
    apply();
}

void PushButton::press(Picos at, Picos duration) {
    at = std::max(at, scheduler_.now());
    scheduler_.at(at, [this, duration] {
        ++held_;
        apply();
        scheduler_.after(duration, [this] {
            --held_;
            apply();
        });
    });
}

void PushButton::apply() { net_.set_pull(driver_, pressed() ? Pull::Up : Pull::None, kSeriesOhms); }

}  // namespace ksim
