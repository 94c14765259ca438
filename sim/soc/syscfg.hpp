#pragma once
// System configuration controller: SYSCFG_CFGR1 chooses what appears at address 0 (MEM_MODE)
// and remaps the DMA requests of USART1, the ADC, TIM16 and TIM17; EXTICR1-4 choose the port of
// each EXTI line 0-15; CFGR2's lock bits are kept. COMP_CSR, in the same block, belongs to the
// comparators, which are not modelled.
#include <cstdint>
#include <functional>
#include <memory>

#include "bus/bus.hpp"
#include "diag/diagnostics.hpp"
#include "soc/interrupts.hpp"
#include "bus/peripheral.hpp"
#include "soc/unmodelled_block.hpp"

namespace ksim {

// What the BOOT pins select: MEM_MODE takes this value at every reset.
enum class BootMode { MainFlash, SystemMemory };

class Syscfg : public Peripheral {
public:
    static constexpr std::uint32_t kBase = memmap::kSyscfg;
    static constexpr std::uint32_t kSize = 0x400;

    // Register offsets.
    static constexpr std::uint32_t CFGR1 = 0x00;
    static constexpr std::uint32_t EXTICR1 = 0x08;
    static constexpr std::uint32_t EXTICR2 = 0x0C;
    static constexpr std::uint32_t EXTICR3 = 0x10;
    static constexpr std::uint32_t EXTICR4 = 0x14;
    static constexpr std::uint32_t CFGR2 = 0x18;
    static constexpr std::uint32_t COMP_CSR = 0x1C;

    // SYSCFG_CFGR1 (STM32F05x bits)
    static constexpr std::uint32_t CFGR1_MEM_MODE = 0x3u << 0;
    static constexpr std::uint32_t CFGR1_ADC_DMA_RMP = 1u << 8;
    static constexpr std::uint32_t CFGR1_USART1_TX_DMA_RMP = 1u << 9;
    static constexpr std::uint32_t CFGR1_USART1_RX_DMA_RMP = 1u << 10;
    static constexpr std::uint32_t CFGR1_TIM16_DMA_RMP = 1u << 11;
    static constexpr std::uint32_t CFGR1_TIM17_DMA_RMP = 1u << 12;
    static constexpr std::uint32_t CFGR1_I2C_PBx_FMP = 0xFu << 16;  // PB6..PB9
    // MEM_MODE values: x0 main flash, 01 system flash, 11 embedded SRAM at 0x0000 0000
    static constexpr std::uint32_t MEM_MODE_MAIN_FLASH = 0;
    static constexpr std::uint32_t MEM_MODE_SYSTEM_FLASH = 1;
    static constexpr std::uint32_t MEM_MODE_SRAM = 3;

    // SYSCFG_CFGR2
    static constexpr std::uint32_t CFGR2_LOCKUP_LOCK = 1u << 0;
    static constexpr std::uint32_t CFGR2_SRAM_PARITY_LOCK = 1u << 1;
    static constexpr std::uint32_t CFGR2_PVD_LOCK = 1u << 2;
    static constexpr std::uint32_t CFGR2_SRAM_PEF = 1u << 8;

    Syscfg(Bus& bus, BootMode boot, Diagnostics* diag = nullptr);

    // Whether a DMA request goes to its alternative channel (USART1 TX to 4, RX to 5, ADC to 2,
    // TIM16 to 4, TIM17 to 2).
    bool dma_remapped(DmaRequest request) const;
    std::uint32_t mem_mode() const { return cfgr1_ & CFGR1_MEM_MODE; }
    // The port whose pin `line` (0-15) feeds EXTI line `line`, as EXTICRx codes it: PA = 0,
    // PB = 1, PC = 2, PD = 3, PF = 5.
    unsigned exti_port(unsigned line) const { return (exticr_[line / 4] >> (4 * (line % 4))) & 0xFu; }
    // Called after a write that may have changed an EXTI line's port.
    void on_exti_selection(std::function<void()> fn) { exti_selection_changed_ = std::move(fn); }

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // Plain registers, changed by writes only.
    bool poll_safe(std::uint32_t offset, unsigned width) const override;

private:
    std::uint32_t read_register(std::uint32_t reg) const;
    void apply_memory_mode();

    Bus& bus_;
    BootMode boot_;
    Diagnostics* diag_;
    std::unique_ptr<UnmodelledBlock> comp_;
    std::function<void()> exti_selection_changed_;
    std::uint32_t cfgr1_ = 0;
    std::uint32_t exticr_[4] = {};
    std::uint32_t cfgr2_ = 0;
};

}  // namespace ksim
