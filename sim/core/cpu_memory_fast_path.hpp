// The core's fast path, inlined into the instruction loop: loads and stores that go straight to
// SRAM or flash, the flags of an addition, and branches.
// Included by the files that define the core's members only.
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

inline std::uint32_t Cpu::add_with_carry(std::uint32_t a, std::uint32_t b, bool carry) {
    const std::uint64_t wide = std::uint64_t{a} + b + (carry ? 1 : 0);
    const auto result = static_cast<std::uint32_t>(wide);
    c_ = (wide >> 32) != 0;
    v_ = (((a ^ result) & (b ^ result)) >> 31) != 0;
    set_nz(result);
    return result;
}

inline void Cpu::branch(std::uint32_t target, unsigned cycles) {
    r_[15] = target & ~1u;
    cycles_ += cycles + code_ws_;
    // A call, return or computed jump leaves the loop being measured: what follows is no iteration.
    if (fast_forward_.measuring()) [[unlikely]]
        fast_forward_.interrupted();
}

// B and B<cond>: the only branches that close a loop the fast-forward looks at. Calls, returns and
// computed jumps to lower addresses are no loops, and not worth a look; nor is a branch whose
// decoded slot the fast-forward has marked.
inline void Cpu::jump(std::uint32_t target, std::uint8_t mark) {
    const std::uint32_t from = r_[15];
    r_[15] = target;
    cycles_ += 3 + code_ws_;
    if (target <= from && fast_forward_.enabled()) [[unlikely]] {
        if (mark != kNoLoopHere) {
            fast_forward_.backward_branch(from, code_host_);
        } else {
            fast_forward_.interrupted();  // out of a loop being measured, as any other backward branch
        }
    }
}

}  // namespace ksim
