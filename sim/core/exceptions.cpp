#include "core/exceptions.hpp"

#include <bit>

namespace ksim {

void ExceptionController::reset() {
    // The interrupt lines belong to the peripherals and keep their levels.
    pending_ = 0;
    active_ = 0;
    irq_enabled_ = 0;
    prio_.fill(0);
    scr_ = 0;
    ipsr_ = 0;
    changed();
}

void ExceptionController::set_irq_line(unsigned irq, bool high) {
    const std::uint32_t bit = 1u << irq;
    const bool was_high = irq_lines_ & bit;
    if (high == was_high) return;
    if (high) {
        irq_lines_ |= bit;
        // The rising edge is latched, so a pulse shorter than the wait for the core still counts
        // and a line raised again while its handler runs pends it once more.
        pending_ |= std::uint64_t{bit} << exc::kIrq0;
    } else {
        irq_lines_ &= ~bit;
    }
    changed();
}

void ExceptionController::pend_exception(unsigned exception) { set_pending(exception); }

void ExceptionController::set_nmi_line(bool high) {
    if (high == nmi_line_) return;
    nmi_line_ = high;
    changed();
}

void ExceptionController::set_pending(unsigned n) {
    pending_ |= std::uint64_t{1} << n;
    changed();
}

void ExceptionController::clear_pending(unsigned n) {
    pending_ &= ~(std::uint64_t{1} << n);
    changed();
}

void ExceptionController::activate(unsigned n) {
    pending_ &= ~(std::uint64_t{1} << n);
    active_ |= std::uint64_t{1} << n;
    changed();
}

void ExceptionController::deactivate(unsigned n) {
    active_ &= ~(std::uint64_t{1} << n);
    changed();
}

unsigned ExceptionController::active_count() const { return static_cast<unsigned>(std::popcount(active_)); }

int ExceptionController::priority(unsigned n) const {
    switch (n) {
        case exc::kReset: return -3;
        case exc::kNmi: return -2;
        case exc::kHardFault: return -1;
        default: return prio_[n];
    }
}

int ExceptionController::execution_priority(bool primask) const {
    int level = primask ? 0 : exc::kThreadPriority;
    for (std::uint64_t a = active_; a != 0; a &= a - 1) {
        const int p = priority(static_cast<unsigned>(std::countr_zero(a)));
        if (p < level) level = p;
    }
    return level;
}

unsigned ExceptionController::highest_pending() const {
    constexpr std::uint64_t kSystem = (1u << exc::kNmi) | (1u << exc::kHardFault) | (1u << exc::kSvcall) |
                                      (1u << exc::kPendSv) | (1u << exc::kSysTick);
    const std::uint64_t candidates = pending() & (kSystem | (std::uint64_t{irq_enabled_} << exc::kIrq0));
    unsigned best = 0;
    int best_priority = exc::kThreadPriority + 1;
    // Ascending numbers: a later exception wins only with a strictly higher priority.
    for (std::uint64_t c = candidates; c != 0; c &= c - 1) {
        const auto n = static_cast<unsigned>(std::countr_zero(c));
        if (priority(n) < best_priority) {
            best = n;
            best_priority = priority(n);
        }
    }
    return best;
}

unsigned ExceptionController::preempting(int level) const {
    const unsigned n = highest_pending();
    return n != 0 && priority(n) < level ? n : 0;
}

void ExceptionController::enable_irqs(std::uint32_t mask) {
    irq_enabled_ |= mask;
    changed();
}

void ExceptionController::disable_irqs(std::uint32_t mask) {
    irq_enabled_ &= ~mask;
    changed();
}

void ExceptionController::pend_irqs(std::uint32_t mask) {
    pending_ |= std::uint64_t{mask} << exc::kIrq0;
    changed();
}

void ExceptionController::unpend_irqs(std::uint32_t mask) {
    // A line still held high pends again at once (pending() adds it back while not active).
    pending_ &= ~(std::uint64_t{mask} << exc::kIrq0);
    changed();
}

std::uint32_t ExceptionController::ipr(unsigned index) const {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < 4; ++i) value |= std::uint32_t{prio_[exc::kIrq0 + 4 * index + i]} << (8 * i);
    return value;
}

void ExceptionController::set_ipr(unsigned index, std::uint32_t value) {
    for (unsigned i = 0; i < 4; ++i)
        prio_[exc::kIrq0 + 4 * index + i] = static_cast<std::uint8_t>(value >> (8 * i)) & kPriorityMask;
    changed();
}

void ExceptionController::set_shpr2(std::uint32_t value) {
    prio_[exc::kSvcall] = static_cast<std::uint8_t>(value >> 24) & kPriorityMask;
    changed();
}

void ExceptionController::set_shpr3(std::uint32_t value) {
    prio_[exc::kSysTick] = static_cast<std::uint8_t>(value >> 24) & kPriorityMask;
    prio_[exc::kPendSv] = static_cast<std::uint8_t>(value >> 16) & kPriorityMask;
    changed();
}

}  // namespace ksim
