#include "soc/pwr.hpp"

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

namespace {
constexpr std::uint32_t kCrStored = Pwr::CR_LPDS | Pwr::CR_PDDS | Pwr::CR_PVDE | Pwr::CR_PLS | Pwr::CR_DBP;
constexpr std::uint32_t kEwup = Pwr::CSR_EWUP1 | Pwr::CSR_EWUP2;
}  // namespace

Pwr::Pwr(Diagnostics& diag) : Peripheral("PWR", kSize), diag_(diag) { power_on_reset(); }

void Pwr::reset() {
    cr_ = 0;
    ewup_ = 0;
    mode_ = Mode::Run;
}

void Pwr::power_on_reset() {
    reset();
    flags_ = 0;
}

void Pwr::set_mode(Mode m) {
    if (m == mode_) return;
    mode_ = m;
    if (mode_listener_) mode_listener_(m);
}

void Pwr::core_sleep(bool asleep, bool deep, bool exti_pending) {
    if (mode_ == Mode::Standby) return;  // only a reset ends it
    if (!asleep) {
        set_mode(Mode::Run);
        return;
    }
    if (!deep || exti_pending) {
        set_mode(Mode::Sleep);
        return;
    }
    if (cr_ & CR_PDDS) {
        flags_ |= CSR_SBF;
        set_mode(Mode::Standby);
        return;
    }
    set_mode(Mode::Stop);
}

void Pwr::wakeup_pin(unsigned x, bool high) {
    bool& was_high = pin_high_[x - 1];
    const bool rising = high && !was_high;
    was_high = high;
    if (!rising || mode_ != Mode::Standby || (ewup_ & (CSR_EWUP1 << (x - 1))) == 0) return;
    flags_ |= CSR_WUF;
    if (standby_wakeup_) standby_wakeup_();
}

std::uint32_t Pwr::read(std::uint32_t offset, unsigned width) {
    std::uint32_t v = 0;
    switch (lanes::word_offset(offset)) {
        case CR: v = cr_; break;
        // VREFINT is always on in Run mode: its ready flag reads 1. The supply is above every
        // PVD threshold: PVDO reads 0.
        case CSR: v = flags_ | ewup_ | CSR_VREFINTRDYF; break;
        default: break;
    }
    return lanes::from_word(offset, width, v);
}

void Pwr::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    const std::uint32_t reg = lanes::word_offset(offset);
    const std::uint32_t v = lanes::merge(read(reg, 4), offset, width, value);
    switch (reg) {
        case CR:
            cr_ = v & kCrStored;
            // CWUF and CSBF always read 0; writing 1 clears the flag.
            if (v & CR_CWUF) flags_ &= ~CSR_WUF;
            if (v & CR_CSBF) flags_ &= ~CSR_SBF;
            return;
        case CSR: ewup_ = v & kEwup; return;
    }
    reserved_write(diag_, offset, value);
}

}  // namespace ksim
