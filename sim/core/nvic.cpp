#include "core/nvic.hpp"

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

Nvic::Nvic(ExceptionController& exceptions, Diagnostics& diag)
    : Peripheral("NVIC", kSize), exceptions_(exceptions), diag_(diag) {}

void Nvic::reset() {
    exceptions_.disable_irqs(~0u);
    exceptions_.unpend_irqs(~0u);
    for (unsigned i = 0; i < 8; ++i) exceptions_.set_ipr(i, 0);
}

bool Nvic::word_access(std::uint32_t offset, unsigned width, bool write) {
    if (width == 4) return true;
    // UNPREDICTABLE on ARMv6-M: a byte read gets its lane, a narrow write is dropped.
    diag_.report(Finding::GuestError, fmt::format("{}-byte {} of NVIC at offset 0x{:03X}: word access only", width,
                                                  write ? "write" : "read", offset));
    return false;
}

std::uint32_t Nvic::read_word(std::uint32_t offset) {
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

std::uint32_t Nvic::read(std::uint32_t offset, unsigned width) {
    const std::uint32_t word_offset = offset & ~3u;
    word_access(offset, width, false);
    const std::uint32_t word = read_word(word_offset);
    if (width == 4) return word;
    return lanes::from_word(offset, width, word);
}

bool Nvic::poll_safe(std::uint32_t offset, unsigned width) const {
    return width == 4 && (offset == kIser || offset == kIcer || offset == kIspr || offset == kIcpr ||
                          (offset >= kIpr0 && offset <= kIpr7 && offset % 4 == 0));
}

void Nvic::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    if (!word_access(offset, width, true)) return;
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
