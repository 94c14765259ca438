#pragma once
// The lines a peripheral raises: interrupt requests to the NVIC (the core's) and requests to the
// DMA, with the STM32F051's interrupt numbers.
#include <cstdint>

#include "core/interrupt_lines.hpp"

namespace ksim {

// Every peripheral request the DMA hears; which channel serves each is the DMA's mapping.
enum class DmaRequest : std::uint8_t {
    Usart1Tx, Usart1Rx, Usart2Tx, Usart2Rx,
    Adc,
    Tim1Ch1, Tim1Ch2, Tim1Ch3, Tim1Ch4, Tim1Trig, Tim1Com, Tim1Up,
    Tim2Ch1, Tim2Ch2, Tim2Ch3, Tim2Ch4, Tim2Up,
    Tim3Ch1, Tim3Ch3, Tim3Ch4, Tim3Trig, Tim3Up,
    Tim6Up,
    Tim15Ch1, Tim15Trig, Tim15Com, Tim15Up,
    Tim16Ch1, Tim16Up,
    Tim17Ch1, Tim17Up,
    Count
};

class DmaRequestLines {
public:
    virtual ~DmaRequestLines() = default;
    virtual void set_dma_request(DmaRequest request, bool active) = 0;
};

namespace irq {
inline constexpr unsigned kDma1Channel1 = 9;
inline constexpr unsigned kDma1Channel2_3 = 10;
inline constexpr unsigned kDma1Channel4_5 = 11;
inline constexpr unsigned kAdc1Comp = 12;
inline constexpr unsigned kTim1BrkUpTrgCom = 13;
inline constexpr unsigned kTim1Cc = 14;
inline constexpr unsigned kTim2 = 15;
inline constexpr unsigned kTim3 = 16;
inline constexpr unsigned kTim6Dac = 17;
inline constexpr unsigned kTim14 = 19;
inline constexpr unsigned kTim15 = 20;
inline constexpr unsigned kTim16 = 21;
inline constexpr unsigned kTim17 = 22;
inline constexpr unsigned kUsart1 = 27;
inline constexpr unsigned kUsart2 = 28;
}  // namespace irq

}  // namespace ksim
