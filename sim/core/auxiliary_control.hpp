#pragma once
// ACTLR, the Auxiliary Control Register at 0xE000E008. ARMv6-M leaves its contents to the
// implementation and the Cortex-M0 defines none: it reads as zero and ignores writes, so start-up
// code written for several cores may probe it.
#include <cstdint>

#include "bus/peripheral.hpp"

namespace ksim {

class AuxiliaryControl : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'E008;

    // The system control space takes word accesses only (ARMv6-M).
    AuxiliaryControl() : Peripheral("ACTLR", 4, AccessWidths::words()) {}

    void reset() override {}
    std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
    void write(std::uint32_t, unsigned, std::uint32_t) override {}
    bool poll_safe(std::uint32_t, unsigned) const override { return true; }
};

}  // namespace ksim
