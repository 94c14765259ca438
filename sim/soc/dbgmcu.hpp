#pragma once
// MCU debug component: the device identity (DEV_ID 0x440, the STM32F05x) and the bits that keep
// clocks on in Stop and Standby and freeze counters while a debugger halts the core. Only a
// power-on reset clears it. The board applies the watchdog freeze bits when a debugger halts the
// core; DBG_STOP and DBG_STANDBY are kept as bits.
#include <cstdint>

#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"
#include "diag/diagnostics.hpp"

namespace ksim {

class Dbgmcu : public Peripheral {
public:
    static constexpr std::uint32_t kBase = memmap::kDbgmcu;
    static constexpr std::uint32_t kSize = 0x400;

    // Register offsets.
    static constexpr std::uint32_t IDCODE = 0x00;
    static constexpr std::uint32_t CR = 0x04;
    static constexpr std::uint32_t APB1_FZ = 0x08;
    static constexpr std::uint32_t APB2_FZ = 0x0C;

    static constexpr std::uint32_t kDevId = 0x440;
    static constexpr std::uint32_t kRevId = 0x1000;  // revision 1.0
    static constexpr std::uint32_t kIdcode = (kRevId << 16) | kDevId;

    static constexpr std::uint32_t CR_DBG_STOP = 1u << 1;
    static constexpr std::uint32_t CR_DBG_STANDBY = 1u << 2;
    static constexpr std::uint32_t APB1_FZ_DBG_TIM2_STOP = 1u << 0;
    static constexpr std::uint32_t APB1_FZ_DBG_TIM3_STOP = 1u << 1;
    static constexpr std::uint32_t APB1_FZ_DBG_TIM6_STOP = 1u << 4;
    static constexpr std::uint32_t APB1_FZ_DBG_TIM14_STOP = 1u << 8;
    static constexpr std::uint32_t APB1_FZ_DBG_RTC_STOP = 1u << 10;
    static constexpr std::uint32_t APB1_FZ_DBG_WWDG_STOP = 1u << 11;
    static constexpr std::uint32_t APB1_FZ_DBG_IWDG_STOP = 1u << 12;
    static constexpr std::uint32_t APB1_FZ_DBG_I2C1_SMBUS_TIMEOUT = 1u << 21;
    static constexpr std::uint32_t APB2_FZ_DBG_TIM1_STOP = 1u << 11;
    static constexpr std::uint32_t APB2_FZ_DBG_TIM15_STOP = 1u << 16;
    static constexpr std::uint32_t APB2_FZ_DBG_TIM16_STOP = 1u << 17;
    static constexpr std::uint32_t APB2_FZ_DBG_TIM17_STOP = 1u << 18;

    explicit Dbgmcu(Diagnostics& diag) : Peripheral("DBGMCU", kSize), diag_(diag) {}

    std::uint32_t apb1_freeze() const { return apb1_fz_; }
    std::uint32_t apb2_freeze() const { return apb2_fz_; }

    // Not touched by a system reset; the board calls it at power-on.
    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

private:
    Diagnostics& diag_;
    std::uint32_t cr_ = 0;
    std::uint32_t apb1_fz_ = 0;
    std::uint32_t apb2_fz_ = 0;
};

}  // namespace ksim
