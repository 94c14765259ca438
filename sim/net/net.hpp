#pragma once
// A board net: drivers and pull resistors on one wire. Each driver pulls low, drives high
// (push-pull) or lets go; the net is low when any driver pulls low, high when one drives high.
// With no driver, the pulls decide: the resistors to VDD against those to ground, the stronger
// side wins (an external pull resistor, a pin's internal pull, a button through its resistor).
// A net with neither keeps its last level. Listeners hear every change of level at the
// scheduler's current time; per-driver listeners serve the waveform trace.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "time/scheduler.hpp"

namespace ksim {

enum class Drive : std::uint8_t { Release, Low, High };
enum class Pull : std::uint8_t { None, Up, Down };

class Net {
public:
    using DriverId = unsigned;
    using Listener = std::function<void(bool high)>;
    using DriverListener = std::function<void(DriverId, Drive)>;

    // The default is a line with a pull-up, like the 1-Wire line and the console's lines.
    static constexpr std::uint32_t kDefaultPullOhms = 10'000;

    Net(std::string name, Scheduler& scheduler, Pull pull = Pull::Up, std::uint32_t ohms = kDefaultPullOhms);
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    const std::string& name() const { return name_; }

    DriverId add_driver(std::string name);
    void drive(DriverId id, Drive d);
    void pull_low(DriverId id, bool low) { drive(id, low ? Drive::Low : Drive::Release); }
    // A driver's weak pull (Pull::None: none); it counts only while nothing drives the net.
    void set_pull(DriverId id, Pull pull, std::uint32_t ohms);
    // The resistor the board fits on the net.
    void set_external_pull(Pull pull, std::uint32_t ohms);

    bool high() const { return high_; }
    Picos last_change() const { return last_change_; }
    Drive driver_state(DriverId id) const { return drivers_[id].drive; }
    const std::string& driver_name(DriverId id) const { return drivers_[id].name; }
    std::size_t driver_count() const { return drivers_.size(); }

    void subscribe(Listener fn) { listeners_.push_back(std::move(fn)); }
    void subscribe_drivers(DriverListener fn) { driver_listeners_.push_back(std::move(fn)); }
    // Called when a driver drives high while another pulls low.
    void on_contention(std::function<void(const std::string&)> fn) { contention_ = std::move(fn); }

private:
    struct Resistor {
        Pull pull = Pull::None;
        std::uint32_t ohms = 0;
    };
    struct Driver {
        std::string name;
        Drive drive = Drive::Release;
        Resistor pull;
    };
    // The level the drivers and pulls give now; `keep` when nothing decides it.
    bool resolve(bool keep, bool& contention) const;
    void update();

    std::string name_;
    Scheduler& scheduler_;
    std::vector<Driver> drivers_;
    Resistor external_;
    std::vector<Listener> listeners_;
    std::vector<DriverListener> driver_listeners_;
    std::function<void(const std::string&)> contention_;
    bool high_ = true;
    Picos last_change_ = 0;
};

}  // namespace ksim
