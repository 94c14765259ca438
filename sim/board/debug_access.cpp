#include "board/debug_access.hpp"

#include <cstring>

namespace ksim {

namespace {

// The widest access that is aligned at `address` and fits in `left` bytes.
unsigned access_width(std::uint32_t address, std::size_t left) {
    if ((address & 3) == 0 && left >= 4) return 4;
    if ((address & 1) == 0 && left >= 2) return 2;
    return 1;
}

}  // namespace

std::uint8_t* flash_bytes(Stm32f051& chip, std::uint32_t address, std::size_t length) {
    const std::uint64_t offset = std::uint64_t{address} - memmap::kFlashBase;
    if (address < memmap::kFlashBase || offset + length > chip.flash.size()) return nullptr;
    return chip.flash.data() + offset;
}

std::size_t debug_read(Stm32f051& chip, std::uint32_t address, std::span<std::uint8_t> out) {
    MutedDiagnostics muted(chip.diag);
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        const unsigned width = access_width(at, out.size() - done);
        std::uint32_t value = 0;
        if (!chip.cpu.read_memory(at, width, value)) break;
        for (unsigned i = 0; i < width; ++i) out[done + i] = static_cast<std::uint8_t>(value >> (8 * i));
        done += width;
    }
    return done;
}

bool debug_write(Stm32f051& chip, std::uint32_t address, std::span<const std::uint8_t> data) {
    if (std::uint8_t* flash = flash_bytes(chip, address, data.size())) {
        std::memcpy(flash, data.data(), data.size());
        chip.cpu.invalidate_decoded();
        return true;
    }
    MutedDiagnostics muted(chip.diag);
    for (std::size_t done = 0; done < data.size();) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        const unsigned width = access_width(at, data.size() - done);
        std::uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i) value |= std::uint32_t{data[done + i]} << (8 * i);
        if (!chip.cpu.write_memory(at, width, value)) return false;
        done += width;
    }
    return true;
}

}  // namespace ksim
