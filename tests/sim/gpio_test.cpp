// GPIO port: reset values, how a pin drives its net (mode, output type, alternate function),
// what IDR and a peripheral input hear, bit set/reset and the configuration lock.
#include "soc/gpio.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ksim {
namespace {

class GpioTest : public ::testing::Test {
protected:
    std::uint32_t rd(std::uint32_t offset) { return port.read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t value) { port.write(offset, 4, value); }
    void set_mode(unsigned pin, unsigned mode) {
        wr(GpioPort::MODER, (rd(GpioPort::MODER) & ~(3u << (2 * pin))) | (mode << (2 * pin)));
    }
    void set_af(unsigned pin, unsigned af) {
        const std::uint32_t reg = pin < 8 ? GpioPort::AFRL : GpioPort::AFRH;
        const unsigned shift = 4 * (pin % 8);
        wr(reg, (rd(reg) & ~(0xFu << shift)) | (af << shift));
    }

    Scheduler scheduler;
    Diagnostics diag;
    GpioPort port{"GPIOA", scheduler, diag};
    Net net{"line", scheduler};
    Net::DriverId other = net.add_driver("device");
    static constexpr Net::DriverId kPin = 1;  // the port's driver, added by attach()
};

TEST_F(GpioTest, PortAResetValues) {
    const struct {
        std::uint32_t offset, value;
    } cases[] = {
        {GpioPort::MODER, 0x2800'0000}, {GpioPort::OTYPER, 0},       {GpioPort::OSPEEDR, 0x0C00'0000},
        {GpioPort::PUPDR, 0x2400'0000}, {GpioPort::ODR, 0},          {GpioPort::BSRR, 0},
        {GpioPort::LCKR, 0},            {GpioPort::AFRL, 0},         {GpioPort::AFRH, 0},
        {GpioPort::BRR, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(rd(c.offset), c.value) << "offset 0x" << std::hex << c.offset;
    GpioPort other_port("GPIOB", scheduler, diag, GpioPort::kOtherPortReset);
    EXPECT_EQ(other_port.read(GpioPort::MODER, 4), 0u);
    EXPECT_EQ(other_port.read(GpioPort::PUPDR, 4), 0u);
}

TEST_F(GpioTest, OutputDrivesItsNetAsOutputTypeAllows) {
    port.attach(9, net);
    const struct {
        unsigned mode;
        bool open_drain, odr;
        Drive drive;
    } cases[] = {
        {GpioPort::MODE_OUTPUT, false, true, Drive::High}, {GpioPort::MODE_OUTPUT, false, false, Drive::Low},
        {GpioPort::MODE_OUTPUT, true, true, Drive::Release}, {GpioPort::MODE_OUTPUT, true, false, Drive::Low},
        {GpioPort::MODE_INPUT, false, false, Drive::Release}, {GpioPort::MODE_ANALOG, false, false, Drive::Release},
        {GpioPort::MODE_AF, false, false, Drive::Release},  // AF0 on PA9: no peripheral drives it
    };
    for (const auto& c : cases) {
        wr(GpioPort::OTYPER, c.open_drain ? 1u << 9 : 0);
        wr(GpioPort::ODR, c.odr ? 1u << 9 : 0);
        set_mode(9, c.mode);
        EXPECT_EQ(net.driver_state(kPin), c.drive) << "mode " << c.mode << " od " << c.open_drain << " odr " << c.odr;
        EXPECT_EQ(port.drive(9), c.drive);
    }
}

TEST_F(GpioTest, OpenDrainOnlyPullsLowAndIdrFollowsTheNet) {
    port.attach(2, net);
    wr(GpioPort::OTYPER, 1u << 2);
    set_mode(2, GpioPort::MODE_OUTPUT);
    wr(GpioPort::ODR, 1u << 2);
    EXPECT_TRUE(net.high());
    EXPECT_NE(rd(GpioPort::IDR) & (1u << 2), 0u);
    net.drive(other, Drive::Low);  // the device pulls the line down: no fight, IDR sees it
    EXPECT_FALSE(net.high());
    EXPECT_EQ(rd(GpioPort::IDR) & (1u << 2), 0u);
    net.drive(other, Drive::Release);
    wr(GpioPort::ODR, 0);
    EXPECT_FALSE(net.high());
    EXPECT_EQ(rd(GpioPort::IDR) & (1u << 2), 0u);

    // An input reads the net; in analog mode the input buffer is off and reads 0.
    set_mode(2, GpioPort::MODE_INPUT);
    EXPECT_TRUE(net.high());
    EXPECT_NE(rd(GpioPort::IDR) & (1u << 2), 0u);
    set_mode(2, GpioPort::MODE_ANALOG);
    EXPECT_EQ(rd(GpioPort::IDR) & (1u << 2), 0u);
}

TEST_F(GpioTest, UnattachedPinsReadWhatTheyDriveOrTheirPull) {
    set_mode(0, GpioPort::MODE_OUTPUT);
    wr(GpioPort::ODR, 1u << 0);
    wr(GpioPort::PUPDR, (rd(GpioPort::PUPDR) & ~0xFu) | (GpioPort::PULL_UP << 2));  // PA1 input, pull-up
    EXPECT_EQ(rd(GpioPort::IDR) & 0x3u, 0x3u);
    wr(GpioPort::PUPDR, (rd(GpioPort::PUPDR) & ~0xFu) | (GpioPort::PULL_DOWN << 2));
    wr(GpioPort::ODR, 0);
    EXPECT_EQ(rd(GpioPort::IDR) & 0x3u, 0u);
}

TEST_F(GpioTest, PupdrPutsTheWeakPullOnTheNetInEveryModeButAnalog) {
    // PA0 as on the Discovery board: a 220 kOhm pull-down the 40 kOhm internal pull-up overcomes.
    Net button{"pa0", scheduler, Pull::Down, 220'000};
    port.attach(0, button);
    wr(GpioPort::PUPDR, (rd(GpioPort::PUPDR) & ~3u) | GpioPort::PULL_UP);
    wr(GpioPort::OTYPER, 1u);  // open drain: a 1 in ODR lets go, so the pull shows in output mode too
    wr(GpioPort::ODR, 1u);
    for (unsigned mode : {GpioPort::MODE_INPUT, GpioPort::MODE_OUTPUT, GpioPort::MODE_AF}) {
        set_mode(0, mode);
        EXPECT_TRUE(button.high()) << "mode " << mode;
        EXPECT_EQ(rd(GpioPort::IDR) & 1u, 1u) << "mode " << mode;
    }
    set_mode(0, GpioPort::MODE_ANALOG);  // "the weak pull-up and pull-down resistors are disabled"
    EXPECT_FALSE(button.high());
    set_mode(0, GpioPort::MODE_INPUT);
    wr(GpioPort::PUPDR, rd(GpioPort::PUPDR) & ~3u);
    EXPECT_FALSE(button.high());
}

TEST_F(GpioTest, InputListenerHearsEveryChangeOfIdr) {
    port.attach(5, net);
    std::vector<std::pair<unsigned, bool>> heard;
    port.set_input_listener([&](unsigned pin, bool high) { heard.emplace_back(pin, high); });
    net.drive(other, Drive::Low);
    net.drive(other, Drive::Release);
    set_mode(5, GpioPort::MODE_ANALOG);  // the input buffer goes off: IDR shows 0
    net.drive(other, Drive::Low);        // unheard while analog
    net.drive(other, Drive::Release);
    set_mode(5, GpioPort::MODE_OUTPUT);  // ODR 0 drives it low
    EXPECT_EQ(heard, (std::vector<std::pair<unsigned, bool>>{{5, false}, {5, true}, {5, false}}));
}

TEST_F(GpioTest, AlternateFunctionOutputReachesTheNetOnlyWhenSelected) {
    port.attach(2, net);
    port.set_af_output(2, 1, false);  // USART2_TX (AF1) sending a 0
    const struct {
        unsigned mode, af;
        bool reaches;
    } cases[] = {
        {GpioPort::MODE_INPUT, 1, false},  {GpioPort::MODE_OUTPUT, 1, false}, {GpioPort::MODE_AF, 0, false},
        {GpioPort::MODE_AF, 2, false},     {GpioPort::MODE_AF, 1, true},      {GpioPort::MODE_ANALOG, 1, false},
    };
    wr(GpioPort::ODR, 1u << 2);  // output mode drives a 1
    for (const auto& c : cases) {
        set_af(2, c.af);
        set_mode(2, c.mode);
        EXPECT_EQ(!net.high(), c.reaches) << "mode " << c.mode << " af " << c.af;
    }
    // Selected: the net follows the signal; push-pull drives the 1, open-drain lets go.
    set_af(2, 1);
    set_mode(2, GpioPort::MODE_AF);
    port.set_af_output(2, 1, true);
    EXPECT_EQ(net.driver_state(kPin), Drive::High);
    wr(GpioPort::OTYPER, 1u << 2);
    EXPECT_EQ(net.driver_state(kPin), Drive::Release);
    port.set_af_output(2, 1, false);
    EXPECT_EQ(net.driver_state(kPin), Drive::Low);
}

TEST_F(GpioTest, AlternateFunctionInputHearsThePinOnlyWhenSelected) {
    port.attach(10, net);
    std::vector<bool> heard;
    port.on_af_input(10, 1, [&](bool high) { heard.push_back(high); });
    net.drive(other, Drive::Low);
    EXPECT_TRUE(heard.empty());  // PA10 is an input: USART1_RX sees idle
    set_af(10, 1);
    set_mode(10, GpioPort::MODE_AF);
    net.drive(other, Drive::Release);
    net.drive(other, Drive::Low);
    set_af(10, 2);  // deselected while low: the peripheral sees idle again
    net.drive(other, Drive::Release);
    EXPECT_EQ(heard, (std::vector<bool>{false, true, false, true}));
}

TEST_F(GpioTest, BitSetResetAndNarrowWrites) {
    wr(GpioPort::ODR, 0x00F0);
    wr(GpioPort::BSRR, 0x0001'0003);  // set 0,1 and reset 0: set wins
    EXPECT_EQ(rd(GpioPort::ODR), 0x00F3u);
    port.write(GpioPort::BSRR + 2, 2, 0x0030);  // upper half-word: reset bits only
    EXPECT_EQ(rd(GpioPort::ODR), 0x00C3u);
    wr(GpioPort::BRR, 0xFFFF'0082);
    EXPECT_EQ(rd(GpioPort::ODR), 0x0041u);
    port.write(GpioPort::MODER + 3, 1, 0x00);  // PA12..PA15 to input, PA0..PA11 untouched
    port.write(GpioPort::MODER, 1, 0x55);
    EXPECT_EQ(rd(GpioPort::MODER), 0x0000'0055u);
    EXPECT_EQ(port.read(GpioPort::ODR, 1), 0x41u);
    EXPECT_EQ(port.read(GpioPort::PUPDR + 3, 1), 0x24u);
}

TEST_F(GpioTest, LockSequenceFreezesTheConfigurationOfLockedPins) {
    // A wrong sequence (LCK changed in between) locks nothing.
    wr(GpioPort::LCKR, GpioPort::LCKR_LCKK | 0x0004);
    wr(GpioPort::LCKR, 0x0006);
    wr(GpioPort::LCKR, GpioPort::LCKR_LCKK | 0x0004);
    rd(GpioPort::LCKR);
    EXPECT_FALSE(port.locked(2));
    EXPECT_EQ(rd(GpioPort::LCKR) & GpioPort::LCKR_LCKK, 0u);

    wr(GpioPort::LCKR, GpioPort::LCKR_LCKK | 0x0004);
    wr(GpioPort::LCKR, 0x0004);
    wr(GpioPort::LCKR, GpioPort::LCKR_LCKK | 0x0004);
    rd(GpioPort::LCKR);
    EXPECT_EQ(rd(GpioPort::LCKR), GpioPort::LCKR_LCKK | 0x0004);
    EXPECT_TRUE(port.locked(2));
    EXPECT_FALSE(port.locked(3));

    wr(GpioPort::MODER, 0xFFFF'FFFF);
    wr(GpioPort::AFRL, 0xFFFF'FFFF);
    wr(GpioPort::OTYPER, 0xFFFF);
    EXPECT_EQ(rd(GpioPort::MODER), 0xFFFF'FFCFu);
    EXPECT_EQ(rd(GpioPort::AFRL), 0xFFFF'F0FFu);
    EXPECT_EQ(rd(GpioPort::OTYPER), 0xFFFBu);
    wr(GpioPort::LCKR, 0);  // the lock holds until reset
    EXPECT_TRUE(port.locked(2));
    wr(GpioPort::ODR, 0x4);  // data is never locked
    EXPECT_EQ(rd(GpioPort::ODR), 0x4u);
    port.reset();
    EXPECT_FALSE(port.locked(2));
}

}  // namespace
}  // namespace ksim
