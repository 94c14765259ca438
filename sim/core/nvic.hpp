#pragma once
// The NVIC's registers (ISER, ICER, ISPR, ICPR, IPR0-7) over the core's exception state.
// ARMv6-M makes them word-accessible only (AccessWidths::words_narrow_unpredictable).
#include <cstdint>

#include "core/exceptions.hpp"
#include "diag/diagnostics.hpp"
#include "bus/peripheral.hpp"

namespace ksim {

class Nvic : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'E100;
    static constexpr std::uint32_t kSize = 0x320;

    static constexpr std::uint32_t kIser = 0x000;
    static constexpr std::uint32_t kIcer = 0x080;
    static constexpr std::uint32_t kIspr = 0x100;
    static constexpr std::uint32_t kIcpr = 0x180;
    static constexpr std::uint32_t kIpr0 = 0x300;
    static constexpr std::uint32_t kIpr7 = 0x31C;

    Nvic(ExceptionController& exceptions, Diagnostics& diag);

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // Enables and priorities change by writes only, pending bits at events (an interrupt line)
    // or by the core's own exception entry: every word register is safe to poll.
    bool poll_safe(std::uint32_t offset, unsigned width) const override;

private:
    ExceptionController& exceptions_;
    Diagnostics& diag_;
};

}  // namespace ksim
