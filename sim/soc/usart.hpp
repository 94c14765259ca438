#pragma once
// USART of the STM32F051 (reference manual, USART chapter). The transmitter shifts frames out
// through set_tx_output at the bit time BRR and the kernel clock give; the receiver watches a line
// (the RX pin, or the TX pin in half-duplex), records its edges, and samples a whole frame at the
// frame's end from that history, whoever drove the line meanwhile: one event per frame. Flags,
// the interrupt line and both DMA request lines come from one recompute.
// While its clock is stopped (RCC gate off, reset held, or no kernel clock) the block freezes:
// frames in flight resume where they stood when the clock comes back.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "diag/diagnostics.hpp"
#include "time/clocks.hpp"
#include "soc/interrupts.hpp"
#include "net/line_history.hpp"
#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"
#include "net/net.hpp"
#include "time/scheduler.hpp"

namespace ksim {

namespace usart {
// Register offsets.
inline constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, CR3 = 0x08, BRR = 0x0C, GTPR = 0x10, RTOR = 0x14,
                               RQR = 0x18, ISR = 0x1C, ICR = 0x20, RDR = 0x24, TDR = 0x28;

inline constexpr std::uint32_t CR1_UE = 1u << 0, CR1_UESM = 1u << 1, CR1_RE = 1u << 2, CR1_TE = 1u << 3,
                               CR1_IDLEIE = 1u << 4, CR1_RXNEIE = 1u << 5, CR1_TCIE = 1u << 6,
                               CR1_TXEIE = 1u << 7, CR1_PEIE = 1u << 8, CR1_PS = 1u << 9, CR1_PCE = 1u << 10,
                               CR1_WAKE = 1u << 11, CR1_M = 1u << 12, CR1_MME = 1u << 13, CR1_CMIE = 1u << 14,
                               CR1_OVER8 = 1u << 15, CR1_DEDT = 0x1Fu << 16, CR1_DEAT = 0x1Fu << 21,
                               CR1_RTOIE = 1u << 26, CR1_EOBIE = 1u << 27;

inline constexpr std::uint32_t CR2_ADDM7 = 1u << 4, CR2_LBDL = 1u << 5, CR2_LBDIE = 1u << 6, CR2_LBCL = 1u << 8,
                               CR2_CPHA = 1u << 9, CR2_CPOL = 1u << 10, CR2_CLKEN = 1u << 11,
                               CR2_STOP = 3u << 12, CR2_STOP_2 = 2u << 12, CR2_LINEN = 1u << 14,
                               CR2_SWAP = 1u << 15, CR2_RXINV = 1u << 16, CR2_TXINV = 1u << 17,
                               CR2_DATAINV = 1u << 18, CR2_MSBFIRST = 1u << 19, CR2_ABREN = 1u << 20,
                               CR2_ABRMOD = 3u << 21, CR2_RTOEN = 1u << 23, CR2_ADD = 0xFFu << 24;

inline constexpr std::uint32_t CR3_EIE = 1u << 0, CR3_IREN = 1u << 1, CR3_IRLP = 1u << 2, CR3_HDSEL = 1u << 3,
                               CR3_NACK = 1u << 4, CR3_SCEN = 1u << 5, CR3_DMAR = 1u << 6, CR3_DMAT = 1u << 7,
                               CR3_RTSE = 1u << 8, CR3_CTSE = 1u << 9, CR3_CTSIE = 1u << 10,
                               CR3_ONEBIT = 1u << 11, CR3_OVRDIS = 1u << 12, CR3_DDRE = 1u << 13,
                               CR3_DEM = 1u << 14, CR3_DEP = 1u << 15, CR3_SCARCNT = 7u << 17,
                               CR3_WUS = 3u << 20, CR3_WUFIE = 1u << 22;

inline constexpr std::uint32_t RQR_ABRRQ = 1u << 0, RQR_SBKRQ = 1u << 1, RQR_MMRQ = 1u << 2, RQR_RXFRQ = 1u << 3,
                               RQR_TXFRQ = 1u << 4;

// ISR bit 2 is NF in the manual (the device header calls it NE).
inline constexpr std::uint32_t ISR_PE = 1u << 0, ISR_FE = 1u << 1, ISR_NF = 1u << 2, ISR_ORE = 1u << 3,
                               ISR_IDLE = 1u << 4, ISR_RXNE = 1u << 5, ISR_TC = 1u << 6, ISR_TXE = 1u << 7,
                               ISR_LBDF = 1u << 8, ISR_CTSIF = 1u << 9, ISR_CTS = 1u << 10, ISR_RTOF = 1u << 11,
                               ISR_EOBF = 1u << 12, ISR_ABRE = 1u << 14, ISR_ABRF = 1u << 15,
                               ISR_BUSY = 1u << 16, ISR_CMF = 1u << 17, ISR_SBKF = 1u << 18, ISR_RWU = 1u << 19,
                               ISR_WUF = 1u << 20, ISR_TEACK = 1u << 21, ISR_REACK = 1u << 22;

inline constexpr std::uint32_t ICR_PECF = 1u << 0, ICR_FECF = 1u << 1, ICR_NCF = 1u << 2, ICR_ORECF = 1u << 3,
                               ICR_IDLECF = 1u << 4, ICR_TCCF = 1u << 6, ICR_LBDCF = 1u << 8,
                               ICR_CTSCF = 1u << 9, ICR_RTOCF = 1u << 11, ICR_EOBCF = 1u << 12,
                               ICR_CMCF = 1u << 17, ICR_WUCF = 1u << 20;

inline constexpr std::uint32_t ISR_RESET = ISR_TXE | ISR_TC;
}  // namespace usart

class Usart : public Peripheral {
public:
    static constexpr std::uint32_t kUsart1Base = memmap::kUsart1, kUsart2Base = memmap::kUsart2;
    static constexpr std::uint32_t kSize = 0x400;

    struct Wiring {
        unsigned irq;
        DmaRequest tx_request;
        DmaRequest rx_request;
    };

    Usart(std::string name, Scheduler& scheduler, Clocks& clocks, Diagnostics& diag, InterruptLines& irqs,
          DmaRequestLines& dma, Wiring wiring);

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // ISR's flags change at frame events only (BUSY also at the validation of a start bit, see
    // settle_start_bit); the control registers by writes. RDR is not safe (reading it clears RXNE).
    bool poll_safe(std::uint32_t offset, unsigned width) const override;

    // The TX signal to the pin mux: driven low or high, or released (half-duplex while idle).
    void set_tx_output(std::function<void(Drive)> fn);
    // The clock the baud rate counts (USART1: RCC_CFGR3.USART1SW); PCLK when not set.
    void set_kernel_clock(std::function<std::uint64_t()> hz);
    // RCC: the block's clock is enabled and its reset released.
    void set_clocked(bool clocked);
    void tx_pin_input(bool high);  // level seen at the TX pin (the receive path in half-duplex)
    void rx_pin_input(bool high);  // level seen at the RX pin

    // Derived state.
    bool enabled() const { return (cr1_ & usart::CR1_UE) != 0; }
    bool transmitter_enabled() const { return enabled() && (cr1_ & usart::CR1_TE) != 0; }
    bool receiver_enabled() const { return enabled() && (cr1_ & usart::CR1_RE) != 0; }
    bool half_duplex() const { return (cr3_ & usart::CR3_HDSEL) != 0; }
    Picos bit_period() const;  // at the current BRR, OVER8 and kernel clock; 0 when BRR is 0
    bool clock_running() const { return running_; }
    std::uint32_t isr() const { return isr_; }
    bool tx_output() const { return tx_level_; }

private:
    // Everything that shapes a frame, taken when the frame starts.
    struct FrameFormat {
        unsigned word_bits = 8;    // 8 or 9, parity bit included
        bool parity = false;
        bool odd_parity = false;
        bool msb_first = false;
        bool data_inverted = false;
        unsigned stop_halves = 2;  // stop length in half bits (1, 2, 3 or 4)
        bool over8 = false;
        bool one_bit = false;
        std::uint64_t bit_half_cycles = 0;  // one bit in half kernel clock cycles
        std::uint64_t clock_hz = 0;

        // Time `sixteenths` sixteenths of a bit after `t0`.
        Picos at(Picos t0, std::uint64_t sixteenths) const;
        // Last sample of a data or stop bit, in sixteenths from the bit's start.
        unsigned last_sample() const;
        std::uint64_t frame_sixteenths() const { return 16 * (1 + word_bits) + 8 * stop_halves; }
    };
    enum class TxKind { Data, Idle, Break };
    struct TxFrame {
        TxKind kind = TxKind::Data;
        std::array<bool, 14> levels{};  // one entry per bit time; the last lasts until `end`
        unsigned count = 0;
        std::uint64_t end = 0;  // in sixteenths of a bit
        FrameFormat format;
        Picos t0 = 0;
    };

    FrameFormat format() const;
    std::uint64_t kernel_hz() const { return kernel_hz_ ? kernel_hz_() : clocks_.pclk_hz(); }
    void clock_changed();
    std::uint32_t read_register(std::uint32_t reg);
    void write_register(std::uint32_t reg, std::uint32_t value);
    void check_narrow_write(std::uint32_t reg, std::uint32_t offset, unsigned width, std::uint32_t word);
    void write_cr1(std::uint32_t value);
    void write_locked(const char* reg, std::uint32_t& field, std::uint32_t value, std::uint32_t writable,
                      std::uint32_t locked);
    void write_tdr(std::uint32_t value);
    void write_rqr(std::uint32_t value);
    void on_enable();
    void on_disable();

    // Transmitter.
    void transmitter_changed(bool was_enabled);
    void try_start_tx();
    void start_tx(TxKind kind);
    void tx_bit(unsigned index);
    void schedule_tx();
    void tx_end();
    void stop_tx();
    void drive_tx(bool high);
    void update_tx_pin();

    // Receiver.
    void line_changed(bool tx_pin, bool high);
    bool level_at(Picos t) const;
    LineHistory& rx_source() { return half_duplex() ? tx_line_ : rx_line_; }
    const LineHistory& rx_source() const { return half_duplex() ? tx_line_ : rx_line_; }
    Picos rx_time(std::uint64_t sixteenths) const { return rx_format_.at(rx_t0_, sixteenths); }
    void rx_start(Picos t0);
    void schedule_rx();
    void settle_start_bit();
    void rx_frame_end();
    void rx_deliver(std::uint32_t word, bool framing_error);
    void schedule_idle(Picos when);
    void rx_idle_check();
    void stop_rx();
    bool sample(std::uint64_t sixteenths) const;
    int sample_bit(unsigned index, bool& noise) const;

    // The one place that turns flags and enables into the IRQ line and the DMA requests.
    void update_lines();

    Scheduler& scheduler_;
    Clocks& clocks_;
    Diagnostics& diag_;
    InterruptLines& irqs_;
    DmaRequestLines& dma_;
    Wiring wiring_;
    std::function<void(Drive)> tx_output_;
    std::function<std::uint64_t()> kernel_hz_;

    // Clock: the RCC gate and the kernel clock; `stopped_at_` while not running.
    bool clocked_ = true;
    bool running_ = true;
    Picos stopped_at_ = 0;

    std::uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0;
    std::uint32_t isr_ = usart::ISR_RESET;
    std::uint32_t rdr_ = 0, tdr_ = 0;

    // Transmitter state: the shift register holds `tx_` while `tx_busy_`.
    bool tx_busy_ = false;
    bool preamble_pending_ = false;
    TxFrame tx_;
    unsigned tx_index_ = 0;
    PendingEvent tx_event_{scheduler_};
    bool tx_level_ = true;
    Drive tx_drive_ = Drive::High;

    // Receiver state: a falling edge is being followed while `rx_busy_`. The frame has one event,
    // at its end, which samples every bit from the line's history; the start bit is judged at an
    // event of its own once its last sample has passed (or earlier when something asks then), so
    // BUSY changes only at an event and ISR stays safe to poll.
    bool rx_busy_ = false;
    bool rx_start_valid_ = false;
    FrameFormat rx_format_;
    Picos rx_t0_ = 0;
    Picos rx_edge_ = 0;  // the falling edge that started the frame
    bool rx_noise_ = false;
    // Clock stops within the frame: (time it resumed, length), to read back samples taken before.
    std::vector<std::pair<Picos, Picos>> rx_pauses_;
    PendingEvent rx_event_{scheduler_};
    PendingEvent start_bit_event_{scheduler_};
    PendingEvent idle_event_{scheduler_};
    Picos idle_due_ = kNever;  // when the pending idle check runs (kept while the clock is stopped)
    bool idle_armed_ = false;
    LineHistory rx_line_;
    LineHistory tx_line_;

    bool irq_level_ = false;
    bool tx_request_ = false;
    bool rx_request_ = false;
};

}  // namespace ksim
