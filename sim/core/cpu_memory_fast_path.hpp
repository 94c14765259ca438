// The core's memory fast path: loads and stores that go straight to SRAM or flash, inlined
// into the instruction loop. Included by the files that define the core's members only.
#pragma once

#include <bit>
#include <cstring>

#include "core/cpu.hpp"

namespace ksim::cpu_detail {

static_assert(std::endian::native == std::endian::little, "the memory fast path assumes a little-endian host");

template <unsigned W>
inline std::uint32_t read_le(const std::uint8_t* p) {
    if constexpr (W == 4) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else if constexpr (W == 2) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else {
        return *p;
    }
}

template <unsigned W>
inline void write_le(std::uint8_t* p, std::uint32_t v) {
    if constexpr (W == 4) {
        std::memcpy(p, &v, 4);
    } else if constexpr (W == 2) {
        const auto h = static_cast<std::uint16_t>(v);
        std::memcpy(p, &h, 2);
    } else {
        *p = static_cast<std::uint8_t>(v);
    }
}

inline std::uint16_t halfword(const std::uint8_t* p) { return static_cast<std::uint16_t>(read_le<2>(p)); }

constexpr std::uint32_t align4(std::uint32_t a) { return a & ~3u; }

}  // namespace ksim::cpu_detail

namespace ksim {

// Whether an access halts the core at a watchpoint. Outside the span of every watchpoint, two
// compares say no.
inline bool Cpu::watched(std::uint32_t address, unsigned width, bool write) {
    const std::uint64_t first = address;
    return first < debug_.watch_end && first + width > debug_.watch_low && watchpoint_halts(address, width, write);
}

template <unsigned W, bool kWatch>
inline bool Cpu::load(std::uint32_t address, std::uint32_t& value) {
    if ((address & (W - 1)) != 0) [[unlikely]]
        return misaligned(address, W, false);
    if constexpr (kWatch)
        if (watched(address, W, false)) return false;
    std::uint32_t off = address - sram_base_;
    if (off < sram_size_) [[likely]] {
        value = cpu_detail::read_le<W>(sram_host_ + off);
        return true;
    }
    off = address - flash_base_;
    if (off < flash_size_) {
        value = cpu_detail::read_le<W>(flash_host_ + off);
        cycles_ += flash_ws_;
        return true;
    }
    return load_slow(address, W, value);
}

template <unsigned W, bool kWatch>
inline bool Cpu::store(std::uint32_t address, std::uint32_t value) {
    if ((address & (W - 1)) != 0) [[unlikely]]
        return misaligned(address, W, true);
    if constexpr (kWatch)
        if (watched(address, W, true)) return false;
    const std::uint32_t off = address - sram_base_;
    if (off < sram_size_) [[likely]] {
        cpu_detail::write_le<W>(sram_host_ + off, value);
        return true;
    }
    return store_slow(address, W, value);
}

}  // namespace ksim
