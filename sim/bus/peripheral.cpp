#include "bus/peripheral.hpp"

#include <fmt/format.h>

namespace ksim {

void Peripheral::guest_error(Diagnostics& diag, std::string_view what) const {
    diag.report(Finding::GuestError, fmt::format("{}: {}", name_, what));
}

void Peripheral::reserved_write(Diagnostics& diag, std::uint32_t offset, std::uint32_t value) const {
    guest_error(diag, fmt::format("write of 0x{:08X} to reserved offset 0x{:02X}", value, offset));
}

}  // namespace ksim
