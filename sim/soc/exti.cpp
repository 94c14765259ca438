#include "soc/exti.hpp"

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

Exti::Exti(InterruptLines& irqs, Diagnostics& diag) : Peripheral("EXTI", kSize), irqs_(irqs), diag_(diag) { reset(); }

void Exti::reset() {
    imr_ = kImrReset;
    emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
    update_irqs();
}

void Exti::set_input(unsigned line, bool high) {
    const std::uint32_t bit = 1u << line;
    if (((inputs_ & bit) != 0) == high) return;
    inputs_ ^= bit;
    if ((kConfigurable & bit) == 0) return;
    if ((high ? rtsr_ : ftsr_) & bit) trigger(bit);
}

void Exti::trigger(std::uint32_t lines) {
    // "The pending bit corresponding to the interrupt line is set" only where the interrupt is
    // unmasked; an unmasked event line sends a pulse and leaves PR alone.
    const std::uint32_t newly = lines & imr_ & ~pr_;
    pr_ |= lines & imr_;
    if ((lines & emr_) != 0 && event_out_) event_out_();
    if (newly != 0) update_irqs();
}

void Exti::update_irqs() {
    irqs_.set_irq_line(kIrqExti0_1, (pr_ & 0x0003u) != 0);
    irqs_.set_irq_line(kIrqExti2_3, (pr_ & 0x000Cu) != 0);
    irqs_.set_irq_line(kIrqExti4_15, (pr_ & 0xFFF0u) != 0);
    irqs_.set_irq_line(kIrqPvd, (pr_ & (1u << 16)) != 0);
    irqs_.set_irq_line(kIrqRtc, (pr_ & ((1u << 17) | (1u << 19))) != 0);
    irqs_.set_irq_line(kIrqAdcComp, (pr_ & ((1u << 21) | (1u << 22))) != 0);
}

std::uint32_t Exti::read_register(std::uint32_t reg) const {
    switch (reg) {
        case IMR: return imr_;
        case EMR: return emr_;
        case RTSR: return rtsr_;
        case FTSR: return ftsr_;
        case SWIER: return swier_;
        case PR: return pr_;
    }
    return 0;
}

std::uint32_t Exti::read(std::uint32_t offset, unsigned width) {
    return lanes::from_word(offset, width, read_register(lanes::word_offset(offset)));
}

void Exti::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    const std::uint32_t reg = lanes::word_offset(offset);
    const std::uint32_t written = lanes::to_word(offset, width, value);
    const std::uint32_t v = lanes::merge(read_register(reg), offset, width, value);
    switch (reg) {
        case IMR: imr_ = v & kImplemented; break;
        case EMR: emr_ = v & kImplemented; break;
        case RTSR: rtsr_ = v & kConfigurable; break;
        case FTSR: ftsr_ = v & kConfigurable; break;
        case SWIER: {
            // Writing 1 where the bit is 0 raises the line; the bit stays until PR is cleared.
            const std::uint32_t rising = v & kConfigurable & ~swier_;
            swier_ |= rising;
            trigger(rising);
            return;
        }
        case PR: {
            // rc_w1: only the bits written as 1 clear, and with them their software triggers.
            const std::uint32_t cleared = written & kConfigurable;
            pr_ &= ~cleared;
            swier_ &= ~cleared;
            break;
        }
        default:
            reserved_write(diag_, offset, value);
            return;
    }
    update_irqs();
}

}  // namespace ksim
