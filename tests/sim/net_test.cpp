// A net's level from its drivers and pull resistors: drivers decide, then the stronger pull,
// and a net with neither keeps its level; only two drivers fighting is contention.
#include "net/net.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ksim {
namespace {

TEST(Net, DriversThenTheStrongerPullThenTheLastLevel) {
    struct Pin {
        Drive drive;
        Pull pull;
        std::uint32_t ohms;
    };
    const struct {
        const char* what;
        Pull external;
        std::uint32_t external_ohms;
        std::vector<Pin> pins;
        bool high;
        bool contention;
    } cases[] = {
        {"pull-up only", Pull::Up, 4'700, {}, true, false},
        {"pull-down only", Pull::Down, 220'000, {}, false, false},
        {"a driver low beats the pull-up", Pull::Up, 4'700, {{Drive::Low, Pull::None, 0}}, false, false},
        {"a driver high beats the pull-down", Pull::Down, 220'000, {{Drive::High, Pull::None, 0}}, true, false},
        {"40k internal pull-up against 220k pull-down", Pull::Down, 220'000, {{Drive::Release, Pull::Up, 40'000}}, true,
         false},
        {"40k internal pull-down against 4.7k pull-up", Pull::Up, 4'700, {{Drive::Release, Pull::Down, 40'000}}, true,
         false},
        {"a button's 330 ohm against a pin driving low", Pull::Down, 220'000,
         {{Drive::Low, Pull::None, 0}, {Drive::Release, Pull::Up, 330}}, false, false},
        {"push-pull high against low", Pull::Up, 4'700, {{Drive::High, Pull::None, 0}, {Drive::Low, Pull::None, 0}},
         false, true},
    };
    for (const auto& c : cases) {
        Scheduler scheduler;
        Net net{"n", scheduler, c.external, c.external_ohms};
        std::vector<std::string> fights;
        net.on_contention([&](const std::string& name) { fights.push_back(name); });
        for (const Pin& p : c.pins) {
            const Net::DriverId id = net.add_driver("d");
            net.set_pull(id, p.pull, p.ohms);
            net.drive(id, p.drive);
        }
        EXPECT_EQ(net.high(), c.high) << c.what;
        EXPECT_EQ(!fights.empty(), c.contention) << c.what;
    }
}

TEST(Net, FloatingNetKeepsItsLevelAndListenersHearOnlyChanges) {
    Scheduler scheduler;
    Net net{"pc8", scheduler, Pull::None};
    EXPECT_FALSE(net.high());  // never driven: low
    std::vector<std::pair<Picos, bool>> heard;
    net.subscribe([&](bool high) { heard.emplace_back(scheduler.now(), high); });
    const Net::DriverId pin = net.add_driver("PC8");
    scheduler.run_until(10);
    net.drive(pin, Drive::High);
    scheduler.run_until(20);
    net.drive(pin, Drive::Release);  // nothing pulls it: it stays high
    EXPECT_TRUE(net.high());
    net.set_pull(pin, Pull::Down, 40'000);
    net.set_pull(pin, Pull::Down, 40'000);
    EXPECT_EQ(heard, (std::vector<std::pair<Picos, bool>>{{10, true}, {20, false}}));
}

}  // namespace
}  // namespace ksim
