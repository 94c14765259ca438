#include "soc/dbgmcu.hpp"

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

namespace {
constexpr std::uint32_t kCrBits = Dbgmcu::CR_DBG_STOP | Dbgmcu::CR_DBG_STANDBY;
constexpr std::uint32_t kApb1Bits = Dbgmcu::APB1_FZ_DBG_TIM2_STOP | Dbgmcu::APB1_FZ_DBG_TIM3_STOP |
                                    Dbgmcu::APB1_FZ_DBG_TIM6_STOP | Dbgmcu::APB1_FZ_DBG_TIM14_STOP |
                                    Dbgmcu::APB1_FZ_DBG_RTC_STOP | Dbgmcu::APB1_FZ_DBG_WWDG_STOP |
                                    Dbgmcu::APB1_FZ_DBG_IWDG_STOP | Dbgmcu::APB1_FZ_DBG_I2C1_SMBUS_TIMEOUT;
constexpr std::uint32_t kApb2Bits = Dbgmcu::APB2_FZ_DBG_TIM1_STOP | Dbgmcu::APB2_FZ_DBG_TIM15_STOP |
                                    Dbgmcu::APB2_FZ_DBG_TIM16_STOP | Dbgmcu::APB2_FZ_DBG_TIM17_STOP;
}  // namespace

void Dbgmcu::reset() { cr_ = apb1_fz_ = apb2_fz_ = 0; }

std::uint32_t Dbgmcu::read(std::uint32_t offset, unsigned width) {
    std::uint32_t v = 0;
    switch (lanes::word_offset(offset)) {
        case IDCODE: v = kIdcode; break;
        case CR: v = cr_; break;
        case APB1_FZ: v = apb1_fz_; break;
        case APB2_FZ: v = apb2_fz_; break;
        default: break;
    }
    return lanes::from_word(offset, width, v);
}

void Dbgmcu::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    const std::uint32_t reg = lanes::word_offset(offset);
    switch (reg) {
        case CR: cr_ = lanes::merge(cr_, offset, width, value) & kCrBits; return;
        case APB1_FZ: apb1_fz_ = lanes::merge(apb1_fz_, offset, width, value) & kApb1Bits; return;
        case APB2_FZ: apb2_fz_ = lanes::merge(apb2_fz_, offset, width, value) & kApb2Bits; return;
    }
    diag_.report(Finding::GuestError,
                 fmt::format("DBGMCU: write of 0x{:08X} to {} offset 0x{:02X}", value,
                             reg == IDCODE ? "read-only" : "reserved", offset));
}

}  // namespace ksim
