#pragma once
// The flash memory interface: FLASH_ACR (wait states and prefetch buffer). The wait state is
// checked against SYSCLK: above 24 MHz the flash needs LATENCY = 1. Programming and option
// bytes are not modelled: their registers read their reset values.
#include <cstdint>

#include "diag/diagnostics.hpp"
#include "time/clocks.hpp"
#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"

namespace ksim {

class FlashInterface : public Peripheral {
public:
    static constexpr std::uint32_t kBase = memmap::kFlashInterface;
    static constexpr std::uint32_t kSize = 0x400;

    // Register offsets.
    static constexpr std::uint32_t ACR = 0x00;
    static constexpr std::uint32_t KEYR = 0x04;
    static constexpr std::uint32_t OPTKEYR = 0x08;
    static constexpr std::uint32_t SR = 0x0C;
    static constexpr std::uint32_t CR = 0x10;
    static constexpr std::uint32_t AR = 0x14;
    static constexpr std::uint32_t OBR = 0x1C;
    static constexpr std::uint32_t WRPR = 0x20;

    static constexpr std::uint32_t ACR_LATENCY = 0x7u << 0;
    static constexpr std::uint32_t ACR_PRFTBE = 1u << 4;
    static constexpr std::uint32_t ACR_PRFTBS = 1u << 5;
    static constexpr std::uint32_t CR_LOCK = 1u << 7;

    // Reset values (RM0091 rev 10, 3.5): ACR 0 (some vendor register descriptions say 0x30,
    // prefetch on; the manual's table and register map both say 0), CR has LOCK set. OBR and
    // WRPR show erased option bytes: user and data bytes 0xFF, read protection level 0.
    static constexpr std::uint32_t kAcrReset = 0;
    static constexpr std::uint32_t kCrReset = CR_LOCK;
    static constexpr std::uint32_t kObrReset = 0xFFFF'FF00;
    static constexpr std::uint32_t kWrprReset = 0xFFFF'FFFF;

    static constexpr std::uint64_t kZeroWaitStateMaxHz = 24'000'000;

    explicit FlashInterface(Diagnostics& diag);

    // Follows SYSCLK from `clocks` (the board calls this once).
    void watch(Clocks& clocks);
    // Tells the interface SYSCLK changed; reports a missing wait state.
    void sysclk_changed(std::uint64_t sysclk_hz);

    unsigned wait_states() const { return (acr_ & ACR_LATENCY) != 0 ? 1 : 0; }
    bool prefetch_enabled() const { return (acr_ & ACR_PRFTBE) != 0; }

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // ACR changes by writes only; the other registers read fixed values.
    bool poll_safe(std::uint32_t offset, unsigned width) const override;

private:
    void check_latency();

    Diagnostics& diag_;
    std::uint32_t acr_ = kAcrReset;
    std::uint64_t sysclk_hz_ = 8'000'000;
    bool too_slow_ = false;  // reported, until the configuration is right again
};

}  // namespace ksim
