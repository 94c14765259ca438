#pragma once
// Memory as a debug probe reaches it: through the bus with its side effects (reading a USART's
// RDR clears RXNE), the widest aligned accesses that fit, and writes into flash programming it as
// a probe's flash loader does. Findings the firmware would be blamed for (an unclocked or
// unmapped access) are not raised for these accesses.
#include <cstdint>
#include <span>

#include "board/stm32f051.hpp"

namespace ksim {

// Bytes read, up to the first address nothing answers at.
std::size_t debug_read(Stm32f051& chip, std::uint32_t address, std::span<std::uint8_t> out);
// False when an address on the way answers nothing (the bytes before it are written).
bool debug_write(Stm32f051& chip, std::uint32_t address, std::span<const std::uint8_t> data);
// The flash bytes behind [address, address + length), or nullptr when not all in flash.
std::uint8_t* flash_bytes(Stm32f051& chip, std::uint32_t address, std::size_t length);

// Findings during a debugger's access are not the firmware's.
class MutedDiagnostics {
public:
    explicit MutedDiagnostics(Diagnostics& diag) : diag_(diag) { diag_.set_muted(true); }
    ~MutedDiagnostics() { diag_.set_muted(false); }
    MutedDiagnostics(const MutedDiagnostics&) = delete;
    MutedDiagnostics& operator=(const MutedDiagnostics&) = delete;

private:
    Diagnostics& diag_;
};

}  // namespace ksim
