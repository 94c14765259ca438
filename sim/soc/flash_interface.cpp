#include "soc/flash_interface.hpp"

#include <fmt/format.h>

namespace ksim {

// "The flash memory registers have to be accessed by 32-bit words."
FlashInterface::FlashInterface(Diagnostics& diag) : Peripheral("FLASH", kSize, AccessWidths::words()), diag_(diag) {
    reset();
}

void FlashInterface::reset() {
    acr_ = kAcrReset;
    too_slow_ = false;
    check_latency();
}

void FlashInterface::watch(Clocks& clocks) {
    clocks.subscribe([this, &clocks] { sysclk_changed(clocks.sysclk_hz()); });
    sysclk_changed(clocks.sysclk_hz());
}

void FlashInterface::sysclk_changed(std::uint64_t sysclk_hz) {
    sysclk_hz_ = sysclk_hz;
    check_latency();
}

void FlashInterface::check_latency() {
    const bool too_slow = sysclk_hz_ > kZeroWaitStateMaxHz && wait_states() == 0;
    if (too_slow && !too_slow_)
        diag_.report(Finding::GuestError,
                     fmt::format("FLASH: SYSCLK is {} Hz with LATENCY = 0; above 24 MHz the flash needs one wait state",
                                 sysclk_hz_));
    too_slow_ = too_slow;
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned /*width*/) {
    switch (offset) {
        case ACR: return acr_ | (prefetch_enabled() ? ACR_PRFTBS : 0);
        case CR: return kCrReset;
        case OBR: return kObrReset;
        case WRPR: return kWrprReset;
    }
    return 0;  // KEYR and OPTKEYR read 0; SR is idle
}

bool FlashInterface::poll_safe(std::uint32_t offset, unsigned width) const { return width == 4 && offset <= WRPR; }

void FlashInterface::write(std::uint32_t offset, unsigned /*width*/, std::uint32_t value) {
    if (offset == ACR) {
        const std::uint32_t latency = value & ACR_LATENCY;
        if (latency > 1)
            diag_.report(Finding::GuestError, fmt::format("FLASH: LATENCY = {} is reserved (0 or 1)", latency));
        acr_ = value & (ACR_LATENCY | ACR_PRFTBE);
        check_latency();
        return;
    }
    if (offset == CR && (value & ~CR_LOCK) == 0) return;  // locking an already locked interface
    diag_.report(Finding::GuestError,
                 fmt::format("FLASH: write of 0x{:08X} at offset 0x{:02X}: flash programming is not modelled", value,
                             offset));
}

}  // namespace ksim
