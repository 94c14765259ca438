#include "bus/peripheral.hpp"

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

void Peripheral::guest_error(Diagnostics& diag, std::string_view what) const {
    diag.report(Finding::GuestError, fmt::format("{}: {}", name_, what));
}

void Peripheral::reserved_write(Diagnostics& diag, std::uint32_t offset, std::uint32_t value) const {
    guest_error(diag, fmt::format("write of 0x{:08X} to reserved offset 0x{:02X}", value, offset));
}

void Peripheral::report_narrow(Diagnostics& diag, std::uint32_t offset, unsigned width, bool write) const {
    guest_error(diag, fmt::format("{}-byte {} at offset 0x{:02X}: {}", width, write ? "write" : "read", offset,
                                  widths_.narrow_reason));
}

std::uint32_t Peripheral::narrow_read(Diagnostics& diag, std::uint32_t offset, unsigned width) {
    if (widths_.report_narrow_reads) report_narrow(diag, offset, width, false);
    return lanes::from_word(offset, width, read(lanes::word_offset(offset), 4));
}

void Peripheral::narrow_write(Diagnostics& diag, std::uint32_t offset, unsigned width, std::uint32_t value) {
    if (widths_.report_narrow_writes) report_narrow(diag, offset, width, true);
    if (!widths_.drop_narrow_writes) write(lanes::word_offset(offset), 4, lanes::replicated(value, width));
}

}  // namespace ksim
