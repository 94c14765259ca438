#pragma once
// DMA1 of the STM32F051, channels 1 to 5 (reference manual, DMA chapter). Peripherals raise
// request lines; an enabled channel whose request is active (or that runs memory-to-memory)
// moves one data item per transfer through the system bus as Master::Dma, the arbiter taking
// the highest PL and then the lowest channel number. Without its clock (RCC gate off, or no
// HCLK) nothing moves: a transfer in progress finishes once the clock is back.
#include <array>
#include <cstdint>
#include <functional>

#include "bus/bus.hpp"
#include "diag/diagnostics.hpp"
#include "time/clocks.hpp"
#include "soc/interrupts.hpp"
#include "bus/peripheral.hpp"
#include "time/scheduler.hpp"

namespace ksim {

namespace dma {
// Register offsets: ISR and IFCR, then each channel's block at channel_base(x).
inline constexpr std::uint32_t ISR = 0x00, IFCR = 0x04;
inline constexpr std::uint32_t CCR = 0x00, CNDTR = 0x04, CPAR = 0x08, CMAR = 0x0C;
constexpr std::uint32_t channel_base(unsigned channel) { return 0x08 + 0x14 * (channel - 1); }

inline constexpr std::uint32_t CCR_EN = 1u << 0, CCR_TCIE = 1u << 1, CCR_HTIE = 1u << 2, CCR_TEIE = 1u << 3,
                               CCR_DIR = 1u << 4, CCR_CIRC = 1u << 5, CCR_PINC = 1u << 6, CCR_MINC = 1u << 7,
                               CCR_PSIZE = 3u << 8, CCR_MSIZE = 3u << 10, CCR_PL = 3u << 12,
                               CCR_MEM2MEM = 1u << 14;
inline constexpr std::uint32_t CCR_PSIZE_16 = 1u << 8, CCR_PSIZE_32 = 2u << 8;
inline constexpr std::uint32_t CCR_MSIZE_16 = 1u << 10, CCR_MSIZE_32 = 2u << 10;

// ISR flags and IFCR clear bits of channel x (1..7).
constexpr std::uint32_t GIF(unsigned x) { return 1u << (4 * (x - 1)); }
constexpr std::uint32_t TCIF(unsigned x) { return 2u << (4 * (x - 1)); }
constexpr std::uint32_t HTIF(unsigned x) { return 4u << (4 * (x - 1)); }
constexpr std::uint32_t TEIF(unsigned x) { return 8u << (4 * (x - 1)); }
constexpr std::uint32_t CGIF(unsigned x) { return GIF(x); }
constexpr std::uint32_t CTCIF(unsigned x) { return TCIF(x); }
constexpr std::uint32_t CHTIF(unsigned x) { return HTIF(x); }
constexpr std::uint32_t CTEIF(unsigned x) { return TEIF(x); }
}  // namespace dma

class Dma : public Peripheral, public DmaRequestLines {
public:
    static constexpr std::uint32_t kBase = memmap::kDma;
    static constexpr std::uint32_t kSize = memmap::kBlockSize;
    // The manual asks for word accesses: a narrower one is reported and reaches the register file
    // as the AHB slave sees it (its data on every lane; a read returns the addressed lanes).
    static constexpr AccessWidths kWidths{.impl_min = 4,
                                          .report_narrow_reads = true,
                                          .report_narrow_writes = true,
                                          .narrow_reason = "DMA registers take word accesses"};
    static constexpr unsigned kChannels = 5;
    // HCLK cycles from a granted request to the end of its single transfer: arbitration, the
    // read (through the APB bridge for a peripheral) and the write. The next arbitration follows.
    static constexpr unsigned kTransferCycles = 4;

    Dma(Scheduler& scheduler, Clocks& clocks, Bus& bus, Diagnostics& diag, InterruptLines& irqs);

    // A request goes to its alternative channel while this answers true (USART1 TX/RX to 4/5,
    // ADC to 2, TIM16 to 4, TIM17 to 2).
    void set_remap(std::function<bool(DmaRequest)> remapped);
    // `fn` hears each single transfer served for `request`, and whether it emptied the channel
    // (the DMA's acknowledge and end-of-transfer signals to the peripheral).
    void on_acknowledge(DmaRequest request, std::function<void(bool end_of_transfer)> fn);
    // RCC: AHBENR.DMAEN.
    void set_clocked(bool clocked);

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // Flags and counts change at transfer events only, the rest by writes.
    bool poll_safe(std::uint32_t offset, unsigned width) const override;

    void set_dma_request(DmaRequest request, bool active) override;

    // Derived state.
    unsigned channel_for(DmaRequest request) const;  // 1..5
    bool channel_enabled(unsigned channel) const { return (channels_[channel - 1].ccr & dma::CCR_EN) != 0; }
    std::uint32_t remaining(unsigned channel) const { return channels_[channel - 1].cndtr; }
    std::uint32_t isr() const;

private:
    struct Channel {
        std::uint32_t ccr = 0, cndtr = 0, cpar = 0, cmar = 0;
        std::uint32_t programmed = 0;            // CNDTR as software last wrote it (circular reload)
        std::uint32_t current_par = 0, current_mar = 0;  // internal address registers
        std::uint32_t flags = 0;                 // TCIF, HTIF, TEIF in bits 1..3, as in ISR
    };

    void write_ccr(unsigned channel, std::uint32_t value);
    void write_ifcr(std::uint32_t value);

    bool requested(unsigned channel) const;
    bool ready(unsigned channel) const;
    unsigned pick() const;  // 0 when no channel is ready
    void clock_changed();
    void schedule_service();
    void post_service(Picos when);
    void service();
    void transfer(unsigned channel);
    void transfer_error(unsigned channel, const char* what, std::uint32_t address);

    // The one place that turns channel flags and enables into the three IRQ lines.
    void update_irqs();

    Scheduler& scheduler_;
    Clocks& clocks_;
    Bus& bus_;
    Diagnostics& diag_;
    InterruptLines& irqs_;
    std::function<bool(DmaRequest)> remapped_;

    std::array<Channel, kChannels> channels_{};
    std::array<bool, static_cast<std::size_t>(DmaRequest::Count)> requests_{};
    std::array<std::function<void(bool)>, static_cast<std::size_t>(DmaRequest::Count)> acknowledge_{};
    PendingEvent service_{scheduler_};
    bool service_pending_ = false;  // a transfer is under way (its event is off while stopped)
    Picos service_due_ = 0;
    bool clocked_ = true;
    bool running_ = true;
    std::array<bool, 3> irq_levels_{};
};

}  // namespace ksim
