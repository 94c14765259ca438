#include "core/nvic.hpp"

#include <fmt/format.h>

namespace ksim {

Nvic::Nvic(ExceptionController& exceptions, Diagnostics& diag)
    : Peripheral("NVIC", kSize, AccessWidths::words_narrow_unpredictable()), exceptions_(exceptions), diag_(diag) {}

void Nvic::reset() {
    exceptions_.disable_irqs(~0u);
    exceptions_.unpend_irqs(~0u);
    for (unsigned i = 0; i < 8; ++i) exceptions_.set_ipr(i, 0);
}

std::uint32_t Nvic::read(std::uint32_t offset, unsigned /*width*/) {
    switch (offset) {
        case kIser:
        case kIcer: return exceptions_.irq_enabled();
        case kIspr:
        case kIcpr: return exceptions_.irq_pending();
        default:
            if (offset >= kIpr0 && offset <= kIpr7) return exceptions_.ipr((offset - kIpr0) / 4);
            diag_.report(Finding::GuestError, fmt::format("read of reserved NVIC offset 0x{:03X}", offset));
            return 0;
    }
}

bool Nvic::poll_safe(std::uint32_t offset, unsigned /*width*/) const {
    return offset == kIser || offset == kIcer || offset == kIspr || offset == kIcpr ||
           (offset >= kIpr0 && offset <= kIpr7);
}

void Nvic::write(std::uint32_t offset, unsigned /*width*/, std::uint32_t value) {
    switch (offset) {
        case kIser: exceptions_.enable_irqs(value); break;
        case kIcer: exceptions_.disable_irqs(value); break;
        case kIspr: exceptions_.pend_irqs(value); break;
        case kIcpr: exceptions_.unpend_irqs(value); break;
        default:
            if (offset >= kIpr0 && offset <= kIpr7) {
                exceptions_.set_ipr((offset - kIpr0) / 4, value);
                break;
            }
            diag_.report(Finding::GuestError, fmt::format("write of reserved NVIC offset 0x{:03X}", offset));
    }
}

}  // namespace ksim
