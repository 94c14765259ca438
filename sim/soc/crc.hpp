#pragma once
// CRC calculation unit of the STM32F05x: CRC-32 with the fixed polynomial 0x04C11DB7, fed 8, 16
// or 32 bits at a time through DR, most significant bit first; REV_IN reverses the input's bits
// by byte, half-word or word, REV_OUT the result's; INIT is the value RESET (and a write of INIT)
// loads. IDR is an 8-bit scratch register RESET leaves alone. The result is there at the next
// access: the bus stalls a read until the computation is done.
#include <cstdint>

#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"
#include "diag/diagnostics.hpp"

namespace ksim {

class Crc : public Peripheral {
public:
    static constexpr std::uint32_t kBase = memmap::kCrc;
    static constexpr std::uint32_t kSize = 0x400;

    // Register offsets.
    static constexpr std::uint32_t DR = 0x00;
    static constexpr std::uint32_t IDR = 0x04;
    static constexpr std::uint32_t CR = 0x08;
    static constexpr std::uint32_t INIT = 0x10;

    static constexpr std::uint32_t CR_RESET = 1u << 0;
    static constexpr std::uint32_t CR_REV_IN = 0x3u << 5;
    static constexpr std::uint32_t CR_REV_OUT = 1u << 7;
    static constexpr std::uint32_t kPolynomial = 0x04C1'1DB7;
    static constexpr std::uint32_t kInitReset = 0xFFFF'FFFF;

    explicit Crc(Diagnostics& diag);

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

private:
    // `width` bytes of `data` through the CRC, after the input reversal REV_IN selects.
    void feed(std::uint32_t data, unsigned width);
    std::uint32_t output() const;

    Diagnostics& diag_;
    std::uint32_t crc_ = kInitReset;
    std::uint32_t idr_ = 0;
    std::uint32_t cr_ = 0;
    std::uint32_t init_ = kInitReset;
};

}  // namespace ksim
