#include "soc/gpio.hpp"

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

GpioPort::GpioPort(std::string name, Scheduler& scheduler, Diagnostics& diag, GpioResetValues reset_values)
    : Peripheral(std::move(name), kSize), scheduler_(scheduler), diag_(diag), reset_values_(reset_values) {
    for (auto& pin : pins_) pin.af_output.fill(-1);
    reset();
}

void GpioPort::reset() {
    moder_ = reset_values_.moder;
    otyper_ = 0;
    ospeedr_ = reset_values_.ospeedr;
    pupdr_ = reset_values_.pupdr;
    odr_ = 0;
    afr_[0] = afr_[1] = 0;
    lck_ = 0;
    lckk_ = false;
    lock_step_ = 0;
    update_all_pins();
}

std::string GpioPort::pin_name(unsigned pin) const {
    // "GPIOA" -> "PA9"
    if (name().size() == 5 && name().starts_with("GPIO")) return fmt::format("P{}{}", name().back(), pin);
    return fmt::format("{}.{}", name(), pin);
}

void GpioPort::attach(unsigned pin, Net& net) {
    Pin& p = pins_.at(pin);
    p.net = &net;
    p.driver = net.add_driver(pin_name(pin));
    net.subscribe([this, pin](bool) {
        refresh_inputs(pin);
        refresh_input_level(pin);
    });
    update_pin(pin);
}

void GpioPort::set_af_output(unsigned pin, unsigned af, bool high) {
    set_af_output(pin, af, high ? Drive::High : Drive::Low);
}

void GpioPort::set_af_output(unsigned pin, unsigned af, Drive drive) {
    pins_.at(pin).af_output.at(af) = drive == Drive::Release ? -1 : drive == Drive::High ? 1 : 0;
    update_pin(pin);
}

void GpioPort::on_af_input(unsigned pin, unsigned af, std::function<void(bool high)> fn) {
    pins_.at(pin).inputs.push_back(Input{af, std::move(fn), true});
    refresh_inputs(pin);
}

unsigned GpioPort::alternate_function(unsigned pin) const { return (afr_[pin / 8] >> (4 * (pin % 8))) & 0xFu; }

bool GpioPort::level(unsigned pin) const {
    // Analog mode turns the Schmitt trigger off: the input reads 0.
    if (mode(pin) == MODE_ANALOG) return false;
    const Pin& p = pins_[pin];
    if (p.net) return p.net->high();
    if (p.drive != Drive::Release) return p.drive == Drive::High;
    return pull(pin) == PULL_UP;
}

std::uint32_t GpioPort::idr() const {
    std::uint32_t v = 0;
    for (unsigned pin = 0; pin < kPins; ++pin)
        if (level(pin)) v |= 1u << pin;
    return v;
}

void GpioPort::update_pin(unsigned pin) {
    Pin& p = pins_[pin];
    int level = -1;  // what the output stage is asked to produce
    switch (mode(pin)) {
        case MODE_OUTPUT: level = (odr_ >> pin) & 1u; break;
        case MODE_AF: level = p.af_output[alternate_function(pin)]; break;
        default: break;  // input and analog: output buffer off
    }
    Drive d = Drive::Release;
    if (level == 0) d = Drive::Low;
    if (level == 1) d = open_drain(pin) ? Drive::Release : Drive::High;
    p.drive = d;
    if (p.net) {
        static constexpr Pull kPulls[4] = {Pull::None, Pull::Up, Pull::Down, Pull::None};
        p.net->set_pull(p.driver, analog(pin) ? Pull::None : kPulls[pull(pin)], kPullOhms);
        p.net->drive(p.driver, d);
    }
    refresh_inputs(pin);
    refresh_input_level(pin);
}

void GpioPort::refresh_input_level(unsigned pin) {
    const std::uint32_t bit = 1u << pin;
    const bool high = level(pin);
    if (high == ((input_levels_ & bit) != 0)) return;
    input_levels_ ^= bit;
    if (input_listener_) input_listener_(pin, high);
}

void GpioPort::update_all_pins() {
    for (unsigned pin = 0; pin < kPins; ++pin) update_pin(pin);
}

void GpioPort::refresh_inputs(unsigned pin) {
    for (auto& in : pins_[pin].inputs) {
        const bool selected = mode(pin) == MODE_AF && alternate_function(pin) == in.af;
        const bool seen = selected ? level(pin) : true;
        if (seen == in.seen) continue;
        in.seen = seen;
        in.fn(seen);
    }
}

std::uint32_t GpioPort::keep_locked(std::uint32_t old_value, std::uint32_t new_value, unsigned bits,
                                    unsigned first_pin) const {
    if (!lckk_) return new_value;
    std::uint32_t keep = 0;
    const std::uint32_t field = (1u << bits) - 1u;
    for (unsigned i = 0; i * bits < 32; ++i)
        if (locked(first_pin + i)) keep |= field << (i * bits);
    return (old_value & keep) | (new_value & ~keep);
}

std::uint32_t GpioPort::read_register(std::uint32_t reg) const {
    switch (reg) {
        case MODER: return moder_;
        case OTYPER: return otyper_;
        case OSPEEDR: return ospeedr_;
        case PUPDR: return pupdr_;
        case IDR: return idr();
        case ODR: return odr_;
        case LCKR: return lck_ | (lckk_ ? LCKR_LCKK : 0);
        case AFRL: return afr_[0];
        case AFRH: return afr_[1];
    }
    return 0;  // BSRR and BRR are write-only
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned width) {
    const std::uint32_t reg = lanes::word_offset(offset);
    if (reg == LCKR && lock_step_ == 3) {
        // The read that ends the key sequence activates the lock.
        lckk_ = true;
        lock_step_ = 0;
    }
    return lanes::from_word(offset, width, read_register(reg));
}

bool GpioPort::poll_safe(std::uint32_t offset, unsigned /*width*/) const {
    const std::uint32_t reg = lanes::word_offset(offset);
    return reg <= BRR && reg != LCKR;
}

void GpioPort::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    const std::uint32_t reg = lanes::word_offset(offset);
    const std::uint32_t v = lanes::merge(read_register(reg), offset, width, value);
    switch (reg) {
        case MODER: moder_ = keep_locked(moder_, v, 2, 0); break;
        case OTYPER: otyper_ = keep_locked(otyper_, v & 0xFFFFu, 1, 0); break;
        case OSPEEDR: ospeedr_ = keep_locked(ospeedr_, v, 2, 0); break;
        case PUPDR: pupdr_ = keep_locked(pupdr_, v, 2, 0); break;
        case IDR: return;  // read-only
        case ODR: odr_ = v & 0xFFFFu; break;
        case BSRR: odr_ = ((odr_ & ~(v >> 16)) | v) & 0xFFFFu; break;  // set wins over reset
        case BRR: odr_ &= ~v & 0xFFFFu; break;
        case LCKR: write_lckr(v, width); return;
        case AFRL: afr_[0] = keep_locked(afr_[0], v, 4, 0); break;
        case AFRH: afr_[1] = keep_locked(afr_[1], v, 4, 8); break;
        default:
            reserved_write(diag_, reg, v);
            return;
    }
    update_all_pins();
}

void GpioPort::write_lckr(std::uint32_t value, unsigned width) {
    if (lckk_) return;  // frozen until the next reset
    const bool key = (value & LCKR_LCKK) != 0;
    const std::uint32_t bits = value & 0xFFFFu;
    lck_ = bits;
    if (width != 4) {
        lock_step_ = 0;
        diag_.report(Finding::GuestError, fmt::format("{}: {}-byte write to LCKR; the lock sequence needs words",
                                                      name(), width));
        return;
    }
    // WR LCKK=1 + LCK, WR LCKK=0 + LCK, WR LCKK=1 + LCK, RD; LCK must not change in between.
    if (lock_step_ == 1 && !key && bits == lock_value_) {
        lock_step_ = 2;
    } else if (lock_step_ == 2 && key && bits == lock_value_) {
        lock_step_ = 3;
    } else if (key) {
        lock_step_ = 1;
        lock_value_ = bits;
    } else {
        lock_step_ = 0;
    }
}

}  // namespace ksim
