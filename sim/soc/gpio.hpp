#pragma once
// A GPIO port: sixteen pins, each attached (or not) to a board net as a driver. The pin drives its
// net only as MODER, OTYPER and AFR allow: output mode drives ODR, alternate-function mode drives
// the selected peripheral's signal, open-drain only ever pulls low, input and analog let go.
// PUPDR puts the pin's weak pull-up or pull-down on the net in every mode but analog.
// IDR reads the nets; a peripheral input hears its pin only while the pin selects it; the input
// listener (the EXTI multiplexer) hears every change of what IDR shows.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "diag/diagnostics.hpp"
#include "net/net.hpp"
#include "bus/peripheral.hpp"
#include "time/scheduler.hpp"

namespace ksim {

struct GpioResetValues {
    std::uint32_t moder;
    std::uint32_t ospeedr;
    std::uint32_t pupdr;
};

class GpioPort : public Peripheral {
public:
    static constexpr std::uint32_t kGpioABase = 0x4800'0000;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr unsigned kPins = 16;

    // Register offsets.
    static constexpr std::uint32_t MODER = 0x00;
    static constexpr std::uint32_t OTYPER = 0x04;
    static constexpr std::uint32_t OSPEEDR = 0x08;
    static constexpr std::uint32_t PUPDR = 0x0C;
    static constexpr std::uint32_t IDR = 0x10;
    static constexpr std::uint32_t ODR = 0x14;
    static constexpr std::uint32_t BSRR = 0x18;
    static constexpr std::uint32_t LCKR = 0x1C;
    static constexpr std::uint32_t AFRL = 0x20;
    static constexpr std::uint32_t AFRH = 0x24;
    static constexpr std::uint32_t BRR = 0x28;

    // MODER field values
    static constexpr unsigned MODE_INPUT = 0;
    static constexpr unsigned MODE_OUTPUT = 1;
    static constexpr unsigned MODE_AF = 2;
    static constexpr unsigned MODE_ANALOG = 3;
    // PUPDR field values
    static constexpr unsigned PULL_NONE = 0;
    static constexpr unsigned PULL_UP = 1;
    static constexpr unsigned PULL_DOWN = 2;
    static constexpr std::uint32_t LCKR_LCKK = 1u << 16;
    // RPU / RPD of the STM32F051 datasheet: 40 kOhm typical.
    static constexpr std::uint32_t kPullOhms = 40'000;

    // Port A comes out of reset with PA13 (SWDIO, pull-up, high speed) and PA14 (SWCLK,
    // pull-down) in alternate-function mode; the other ports are all inputs.
    static constexpr GpioResetValues kPortAReset{0x2800'0000, 0x0C00'0000, 0x2400'0000};
    static constexpr GpioResetValues kOtherPortReset{0, 0, 0};

    GpioPort(std::string name, Scheduler& scheduler, Diagnostics& diag, GpioResetValues reset_values = kPortAReset);

    // The pin drives and reads this net from now on.
    void attach(unsigned pin, Net& net);
    // A peripheral's output signal for alternate function `af` of `pin` (idle: high).
    void set_af_output(unsigned pin, unsigned af, bool high);
    // The same with the peripheral able to let go of the pin (Drive::Release).
    void set_af_output(unsigned pin, unsigned af, Drive drive);
    // `fn` hears the pin's level while the pin is in alternate-function mode with `af`
    // selected; otherwise the peripheral sees its input idle (high). Called on every change.
    void on_af_input(unsigned pin, unsigned af, std::function<void(bool high)> fn);
    // Hears every change of a pin's input level (its IDR bit), whatever the pin's mode.
    void set_input_listener(std::function<void(unsigned pin, bool high)> fn) { input_listener_ = std::move(fn); }

    unsigned mode(unsigned pin) const { return (moder_ >> (2 * pin)) & 3u; }
    unsigned alternate_function(unsigned pin) const;
    bool open_drain(unsigned pin) const { return ((otyper_ >> pin) & 1u) != 0; }
    // Analog mode: the digital input is off and the pin belongs to the ADC or a comparator.
    bool analog(unsigned pin) const { return mode(pin) == MODE_ANALOG; }
    // The net the pin is attached to, or nullptr.
    Net* net(unsigned pin) const { return pins_[pin].net; }
    unsigned pull(unsigned pin) const { return (pupdr_ >> (2 * pin)) & 3u; }
    // What the pin does to its net now.
    Drive drive(unsigned pin) const { return pins_[pin].drive; }
    // The level the input buffer sees (IDR bit); analog pins read 0.
    bool level(unsigned pin) const;
    bool locked(unsigned pin) const { return lckk_ && ((lck_ >> pin) & 1u) != 0; }

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // IDR follows the nets, which change at events; the rest by writes. LCKR is not safe: the
    // read that ends the key sequence locks the port.
    bool poll_safe(std::uint32_t offset, unsigned width) const override;

private:
    struct Input {
        unsigned af;
        std::function<void(bool high)> fn;
        bool seen = true;  // last level the peripheral was told
    };
    struct Pin {
        Net* net = nullptr;
        Net::DriverId driver = 0;
        Drive drive = Drive::Release;
        std::array<std::int8_t, 16> af_output;  // per function: -1 not driven, 0 low, 1 high
        std::vector<Input> inputs;
    };

    std::uint32_t read_register(std::uint32_t reg) const;
    std::uint32_t idr() const;
    // Tells the input listener when a pin's IDR level has changed.
    void refresh_input_level(unsigned pin);
    // Keeps the fields of locked pins: `bits` per pin, pins from `first_pin` on.
    std::uint32_t keep_locked(std::uint32_t old_value, std::uint32_t new_value, unsigned bits, unsigned first_pin) const;
    void write_lckr(std::uint32_t value, unsigned width);
    // The one place that turns the configuration into drives and peripheral inputs.
    void update_pin(unsigned pin);
    void update_all_pins();
    void refresh_inputs(unsigned pin);
    std::string pin_name(unsigned pin) const;

    [[maybe_unused]] Scheduler& scheduler_;
    Diagnostics& diag_;
    GpioResetValues reset_values_;
    std::array<Pin, kPins> pins_{};
    std::function<void(unsigned pin, bool high)> input_listener_;
    std::uint32_t input_levels_ = 0;  // IDR as the input listener last heard it

    std::uint32_t moder_ = 0;
    std::uint32_t otyper_ = 0;
    std::uint32_t ospeedr_ = 0;
    std::uint32_t pupdr_ = 0;
    std::uint32_t odr_ = 0;
    std::uint32_t afr_[2] = {};
    std::uint32_t lck_ = 0;
    bool lckk_ = false;
    unsigned lock_step_ = 0;  // progress through the LCKR key sequence
    std::uint32_t lock_value_ = 0;
};

}  // namespace ksim
