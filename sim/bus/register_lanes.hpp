#pragma once
// Byte-lane arithmetic for narrow (byte and half-word) accesses to 32-bit registers.
// The bus has checked that the access is aligned to its width, so it lies inside one register.
#include <cstdint>

namespace ksim::lanes {

// Offset of the 32-bit register that holds the accessed bytes.
constexpr std::uint32_t word_offset(std::uint32_t offset) { return offset & ~3u; }

constexpr unsigned shift(std::uint32_t offset) { return 8 * (offset & 3u); }

// The bits of the register an access of `width` bytes at `offset` covers.
constexpr std::uint32_t mask(std::uint32_t offset, unsigned width) {
    const std::uint32_t m = width >= 4 ? 0xFFFF'FFFFu : (1u << (8 * width)) - 1u;
    return m << shift(offset);
}

// The written value placed in its lanes of the register.
constexpr std::uint32_t to_word(std::uint32_t offset, unsigned width, std::uint32_t value) {
    return (value << shift(offset)) & mask(offset, width);
}

// The lanes a read returns, right-aligned.
constexpr std::uint32_t from_word(std::uint32_t offset, unsigned width, std::uint32_t word) {
    return (word & mask(offset, width)) >> shift(offset);
}

// The register after a write of `width` bytes: untouched lanes keep `current`.
constexpr std::uint32_t merge(std::uint32_t current, std::uint32_t offset, unsigned width, std::uint32_t value) {
    return (current & ~mask(offset, width)) | to_word(offset, width, value);
}

// Blocks that only have 32-bit registers (the USARTs behind the APB bridge, the DMA's register
// file) take the whole bus word: the master puts a narrow write's data on every lane, so 0xB0
// stores 0xB0B0B0B0 and 0xB1B0 stores 0xB1B0B1B0 (reference manual, DMA chapter, "Addressing AHB
// peripherals not supporting byte/half-word write transfers").
constexpr std::uint32_t replicated(std::uint32_t value, unsigned width) {
    if (width == 1) return (value & 0xFFu) * 0x0101'0101u;
    if (width == 2) return (value & 0xFFFFu) * 0x0001'0001u;
    return value;
}

}  // namespace ksim::lanes
