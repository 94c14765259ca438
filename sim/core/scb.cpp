#include "core/scb.hpp"

#include <fmt/format.h>

namespace ksim {

namespace {

// What an ARMv7-M core has at a reserved offset of the ARMv6-M SCB, for the finding's text.
const char* armv7m_register(std::uint32_t offset) {
    switch (offset) {
        case 0x18: return "SHPR1";
        case 0x24: return "SHCSR";
        case 0x28: return "CFSR";
        case 0x2C: return "HFSR";
        case 0x30: return "DFSR";
        case 0x34: return "MMFAR";
        case 0x38: return "BFAR";
        case 0x3C: return "AFSR";
        default: return nullptr;
    }
}

}  // namespace

Scb::Scb(ExceptionController& exceptions, Diagnostics& diag)
    : Peripheral("SCB", kSize, AccessWidths::words_narrow_unpredictable()), exceptions_(exceptions), diag_(diag) {}

void Scb::reset() {
    exceptions_.set_scr(0);
    exceptions_.set_shpr2(0);
    exceptions_.set_shpr3(0);
}

std::uint32_t Scb::read(std::uint32_t offset, unsigned /*width*/) {
    switch (offset) {
        case kCpuid: return kCpuidCortexM0;
        case kIcsr: {
            std::uint32_t value = exceptions_.ipsr() | (exceptions_.highest_pending() << kIcsrVectPendingShift);
            if (exceptions_.is_pending(exc::kNmi)) value |= kIcsrNmiPendSet;
            if (exceptions_.is_pending(exc::kPendSv)) value |= kIcsrPendSvSet;
            if (exceptions_.is_pending(exc::kSysTick)) value |= kIcsrPendStSet;
            if (exceptions_.irq_pending() != 0) value |= kIcsrIsrPending;
            return value;
        }
        case kVtor: return 0;
        case kAircr: return kAircrVectKeyStat << 16;
        case kScr: return exceptions_.scr();
        case kCcr: return kCcrValue;
        case kShpr2: return exceptions_.shpr2();
        case kShpr3: return exceptions_.shpr3();
        default: report_reserved("read", offset); return 0;
    }
}

void Scb::report_reserved(const char* access, std::uint32_t offset) {
    const char* v7 = armv7m_register(offset);
    diag_.report(Finding::GuestError,
                 v7 ? fmt::format("{} of reserved SCB offset 0x{:02X} ({} on ARMv7-M; ARMv6-M has none)", access,
                                  offset, v7)
                    : fmt::format("{} of reserved SCB offset 0x{:02X}", access, offset));
}

void Scb::write_icsr(std::uint32_t value) {
    if (value & kIcsrPendSvClr) exceptions_.clear_pending(exc::kPendSv);
    if (value & kIcsrPendStClr) exceptions_.clear_pending(exc::kSysTick);
    if (value & kIcsrPendSvSet) exceptions_.set_pending(exc::kPendSv);
    if (value & kIcsrPendStSet) exceptions_.set_pending(exc::kSysTick);
    if (value & kIcsrNmiPendSet) exceptions_.set_pending(exc::kNmi);
}

bool Scb::poll_safe(std::uint32_t offset, unsigned /*width*/) const {
    switch (offset) {
        case kCpuid:
        case kIcsr:
        case kVtor:
        case kAircr:
        case kScr:
        case kCcr:
        case kShpr2:
        case kShpr3: return true;
        default: return false;
    }
}

void Scb::write(std::uint32_t offset, unsigned /*width*/, std::uint32_t value) {
    switch (offset) {
        case kIcsr: write_icsr(value); break;
        case kVtor: break;  // RAZ/WI
        case kAircr:
            if ((value >> 16) != kAircrVectKey) {
                diag_.report(Finding::GuestError, fmt::format("AIRCR write 0x{:08X} without VECTKEY 0x05FA", value));
                break;
            }
            if (value & kAircrSysResetReq) exceptions_.request_system_reset();
            break;
        case kScr: exceptions_.set_scr(value); break;
        case kShpr2: exceptions_.set_shpr2(value); break;
        case kShpr3: exceptions_.set_shpr3(value); break;
        case kCpuid:
        case kCcr:
            // Start-up code often writes CCR back with its fixed STKALIGN bit: that changes nothing.
            if (value != read(offset, 4))
                diag_.report(Finding::GuestError,
                             fmt::format("write 0x{:08X} to read-only SCB offset 0x{:02X}", value, offset));
            break;
        default: report_reserved("write", offset);
    }
}

}  // namespace ksim
