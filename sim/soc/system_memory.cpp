#include "soc/system_memory.hpp"

#include "bus/bus.hpp"

namespace ksim {

namespace {

void put_word(std::vector<std::uint8_t>& bytes, std::uint32_t offset, std::uint32_t word) {
    for (unsigned i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

void put_halfword(std::vector<std::uint8_t>& bytes, std::uint32_t offset, std::uint16_t half) {
    bytes[offset] = static_cast<std::uint8_t>(half);
    bytes[offset + 1] = static_cast<std::uint8_t>(half >> 8);
}

}  // namespace

std::vector<std::uint8_t> system_memory_loader() {
    using namespace system_memory;
    constexpr std::uint32_t kVectors = 48;
    constexpr std::uint32_t kThumb = 1;
    std::vector<std::uint8_t> bytes(kLiteralOffset + 4, 0);

    // Vector table: SP, reset, then every implemented exception and IRQ parks in the hang loop.
    put_word(bytes, 0, kInitialSp);
    put_word(bytes, 4, memmap::kSystemMemoryBase + kResetHandlerOffset + kThumb);
    for (std::uint32_t v = 2; v < kVectors; ++v) {
        const bool reserved = (v >= 4 && v <= 10) || v == 12 || v == 13;
        if (!reserved) put_word(bytes, 4 * v, memmap::kSystemMemoryBase + kHangOffset + kThumb);
    }

    // Reset handler (Thumb, ARMv6-M encodings):
    static constexpr std::uint16_t kCode[] = {
        0x4803,          // 0xC0  ldr  r0, [pc, #12]   ; r0 = 0x0800'0000 (literal at 0xD0)
        0x6801,          // 0xC2  ldr  r1, [r0, #0]    ; the image's initial SP
        0xF381, 0x8808,  // 0xC4  msr  msp, r1
        0x6842,          // 0xC8  ldr  r2, [r0, #4]    ; the image's reset vector (Thumb bit set)
        0x4710,          // 0xCA  bx   r2
        0xE7FE,          // 0xCC  b    .               ; hang: unexpected exceptions
        0x46C0,          // 0xCE  mov  r8, r8          ; pads the literal to a word (as GNU as does)
    };
    std::uint32_t offset = kResetHandlerOffset;
    for (std::uint16_t half : kCode) {
        put_halfword(bytes, offset, half);
        offset += 2;
    }
    put_word(bytes, kLiteralOffset, memmap::kFlashBase);

    bytes.resize(memmap::kSystemMemorySize, 0xFF);
    put_halfword(bytes, kTsCal1Address - memmap::kSystemMemoryBase, kTsCal1);
    put_halfword(bytes, kVrefintCalAddress - memmap::kSystemMemoryBase, kVrefintCal);
    put_halfword(bytes, kTsCal2Address - memmap::kSystemMemoryBase, kTsCal2);
    return bytes;
}

}  // namespace ksim
