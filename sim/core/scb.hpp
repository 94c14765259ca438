#pragma once
// The System Control Block's registers of a Cortex-M0 (CPUID, ICSR, AIRCR, SCR, CCR, SHPR2,
// SHPR3) over the core's exception state. ARMv6-M makes them word-accessible only
// (AccessWidths::words_narrow_unpredictable). VTOR is optional in ARMv6-M and the Cortex-M0
// leaves it out (its vector table stays at 0): RAZ/WI, as RTOS ports probe it. The ARMv7-M
// registers around them (SHPR1, SHCSR, the fault status and address registers) do not exist
// here: touching them is a finding that names them.
#include <cstdint>

#include "core/exceptions.hpp"
#include "diag/diagnostics.hpp"
#include "bus/peripheral.hpp"

namespace ksim {

class Scb : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'ED00;
    static constexpr std::uint32_t kSize = 0x40;

    static constexpr std::uint32_t kCpuid = 0x00;
    static constexpr std::uint32_t kIcsr = 0x04;
    static constexpr std::uint32_t kVtor = 0x08;
    static constexpr std::uint32_t kAircr = 0x0C;
    static constexpr std::uint32_t kScr = 0x10;
    static constexpr std::uint32_t kCcr = 0x14;
    static constexpr std::uint32_t kShpr2 = 0x1C;
    static constexpr std::uint32_t kShpr3 = 0x20;

    static constexpr std::uint32_t kCpuidCortexM0 = 0x410C'C200;  // Arm, r0p0, Cortex-M0
    static constexpr std::uint32_t kCcrValue = 0x208;             // STKALIGN | UNALIGN_TRP, read-only

    static constexpr std::uint32_t kIcsrNmiPendSet = 1u << 31;
    static constexpr std::uint32_t kIcsrPendSvSet = 1u << 28;
    static constexpr std::uint32_t kIcsrPendSvClr = 1u << 27;
    static constexpr std::uint32_t kIcsrPendStSet = 1u << 26;
    static constexpr std::uint32_t kIcsrPendStClr = 1u << 25;
    static constexpr std::uint32_t kIcsrIsrPending = 1u << 22;
    static constexpr unsigned kIcsrVectPendingShift = 12;

    static constexpr std::uint32_t kAircrVectKey = 0x05FA;
    static constexpr std::uint32_t kAircrVectKeyStat = 0xFA05;
    static constexpr std::uint32_t kAircrSysResetReq = 1u << 2;

    Scb(ExceptionController& exceptions, Diagnostics& diag);

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // Identification and configuration are fixed or written; ICSR shows the pending and active
    // exceptions, which change at events or by the core's own exception entry and return.
    bool poll_safe(std::uint32_t offset, unsigned width) const override;

private:
    void report_reserved(const char* access, std::uint32_t offset);
    void write_icsr(std::uint32_t value);

    ExceptionController& exceptions_;
    Diagnostics& diag_;
};

}  // namespace ksim
