#pragma once
// The lines a peripheral raises: interrupt requests to the NVIC (the core's) and requests to the
// DMA, with the STM32F051's interrupt numbers.
#include <cstdint>

#include "core/interrupt_lines.hpp"

namespace ksim {

enum class DmaRequest : std::uint8_t { Usart1Tx, Usart1Rx, Usart2Tx, Usart2Rx, Count };

class DmaRequestLines {
public:
    virtual ~DmaRequestLines() = default;
    virtual void set_dma_request(DmaRequest request, bool active) = 0;
};

namespace irq {
inline constexpr unsigned kDma1Channel1 = 9;
inline constexpr unsigned kDma1Channel2_3 = 10;
inline constexpr unsigned kDma1Channel4_5 = 11;
inline constexpr unsigned kUsart1 = 27;
inline constexpr unsigned kUsart2 = 28;
}  // namespace irq

}  // namespace ksim
