#include "soc/syscfg.hpp"

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

namespace {
constexpr std::uint32_t kCfgr1Writable = Syscfg::CFGR1_MEM_MODE | Syscfg::CFGR1_ADC_DMA_RMP |
                                         Syscfg::CFGR1_USART1_TX_DMA_RMP | Syscfg::CFGR1_USART1_RX_DMA_RMP |
                                         Syscfg::CFGR1_TIM16_DMA_RMP | Syscfg::CFGR1_TIM17_DMA_RMP |
                                         Syscfg::CFGR1_I2C_PBx_FMP;
// Set by software, cleared only by a system reset.
constexpr std::uint32_t kCfgr2Locks =
    Syscfg::CFGR2_LOCKUP_LOCK | Syscfg::CFGR2_SRAM_PARITY_LOCK | Syscfg::CFGR2_PVD_LOCK;
}  // namespace

Syscfg::Syscfg(Bus& bus, BootMode boot, Diagnostics* diag)
    : Peripheral("SYSCFG", kSize), bus_(bus), boot_(boot), diag_(diag) {
    if (diag_) comp_ = std::make_unique<UnmodelledBlock>("COMP", kBase + COMP_CSR, 4, *diag_);
    reset();
}

void Syscfg::reset() {
    cfgr1_ = boot_ == BootMode::SystemMemory ? MEM_MODE_SYSTEM_FLASH : MEM_MODE_MAIN_FLASH;
    for (auto& r : exticr_) r = 0;
    cfgr2_ = 0;
    apply_memory_mode();
    if (exti_selection_changed_) exti_selection_changed_();
}

void Syscfg::apply_memory_mode() {
    switch (mem_mode()) {
        case MEM_MODE_SYSTEM_FLASH: bus_.set_alias(memmap::kSystemMemoryBase); break;
        case MEM_MODE_SRAM: bus_.set_alias(memmap::kSramBase); break;
        default: bus_.set_alias(memmap::kFlashBase); break;
    }
}

bool Syscfg::dma_remapped(DmaRequest request) const {
    switch (request) {
        case DmaRequest::Usart1Tx: return (cfgr1_ & CFGR1_USART1_TX_DMA_RMP) != 0;
        case DmaRequest::Usart1Rx: return (cfgr1_ & CFGR1_USART1_RX_DMA_RMP) != 0;
        case DmaRequest::Adc: return (cfgr1_ & CFGR1_ADC_DMA_RMP) != 0;
        case DmaRequest::Tim16Ch1:
        case DmaRequest::Tim16Up: return (cfgr1_ & CFGR1_TIM16_DMA_RMP) != 0;
        case DmaRequest::Tim17Ch1:
        case DmaRequest::Tim17Up: return (cfgr1_ & CFGR1_TIM17_DMA_RMP) != 0;
        default: return false;
    }
}

std::uint32_t Syscfg::read_register(std::uint32_t reg) const {
    switch (reg) {
        case CFGR1: return cfgr1_;
        case EXTICR1:
        case EXTICR2:
        case EXTICR3:
        case EXTICR4: return exticr_[(reg - EXTICR1) / 4];
        case CFGR2: return cfgr2_;
    }
    return 0;
}

std::uint32_t Syscfg::read(std::uint32_t offset, unsigned width) {
    if (lanes::word_offset(offset) == COMP_CSR && comp_) return comp_->read(offset - COMP_CSR, width);
    return lanes::from_word(offset, width, read_register(lanes::word_offset(offset)));
}

bool Syscfg::poll_safe(std::uint32_t offset, unsigned /*width*/) const {
    const std::uint32_t reg = lanes::word_offset(offset);
    return reg == CFGR1 || (reg >= EXTICR1 && reg <= CFGR2);
}

void Syscfg::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    const std::uint32_t reg = lanes::word_offset(offset);
    const std::uint32_t v = lanes::merge(read_register(reg), offset, width, value);
    switch (reg) {
        case CFGR1: {
            const std::uint32_t old_mode = mem_mode();
            cfgr1_ = v & kCfgr1Writable;
            if (mem_mode() != old_mode) apply_memory_mode();
            return;
        }
        case EXTICR1:
        case EXTICR2:
        case EXTICR3:
        case EXTICR4:
            exticr_[(reg - EXTICR1) / 4] = v & 0xFFFFu;
            if (exti_selection_changed_) exti_selection_changed_();
            return;
        case CFGR2: cfgr2_ |= v & kCfgr2Locks; return;  // SRAM_PEF never rises: no parity errors
        case COMP_CSR:
            if (comp_) comp_->write(offset - COMP_CSR, width, value);
            return;
    }
    if (diag_)
        diag_->report(Finding::GuestError,
                      fmt::format("SYSCFG: write of 0x{:08X} at offset 0x{:02X}, which is not modelled", v, reg));
}

}  // namespace ksim
