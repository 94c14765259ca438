#include "soc/usart.hpp"

#include <algorithm>
#include <bit>
#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

using namespace usart;

namespace {

constexpr std::uint32_t kCr1Writable = 0x0FFF'FFFFu;  // M1 (bit 28) is not on this part
constexpr std::uint32_t kCr2Writable = 0xFFFF'FF70u;
constexpr std::uint32_t kCr3Writable = 0x007E'FFFFu;
constexpr std::uint32_t kIcrDefined = ICR_PECF | ICR_FECF | ICR_NCF | ICR_ORECF | ICR_IDLECF | ICR_TCCF | ICR_LBDCF |
                                      ICR_CTSCF | ICR_RTOCF | ICR_EOBCF | ICR_CMCF | ICR_WUCF;
constexpr std::uint32_t kRqrDefined = RQR_ABRRQ | RQR_SBKRQ | RQR_MMRQ | RQR_RXFRQ | RQR_TXFRQ;

// Fields the manual lets software change only while UE = 0.
constexpr std::uint32_t kCr1Locked = CR1_M | CR1_OVER8 | CR1_PCE | CR1_PS | CR1_WAKE | CR1_DEDT | CR1_DEAT;
constexpr std::uint32_t kCr2Locked = CR2_ADDM7 | CR2_LBDL | CR2_LBCL | CR2_CPHA | CR2_CPOL | CR2_CLKEN | CR2_STOP |
                                     CR2_LINEN | CR2_SWAP | CR2_RXINV | CR2_TXINV | CR2_DATAINV | CR2_MSBFIRST;
constexpr std::uint32_t kCr3Locked = CR3_IREN | CR3_IRLP | CR3_HDSEL | CR3_NACK | CR3_SCEN | CR3_RTSE | CR3_CTSE |
                                     CR3_ONEBIT | CR3_OVRDIS | CR3_DDRE | CR3_DEM | CR3_DEP | CR3_SCARCNT | CR3_WUS;

// Features this model leaves out; enabling the USART with one of them in effect is reported.
constexpr std::uint32_t kCr1Unmodelled = CR1_UESM | CR1_MME | CR1_CMIE;
constexpr std::uint32_t kCr2Unmodelled = CR2_CLKEN | CR2_LINEN | CR2_SWAP | CR2_ABREN | CR2_RTOEN;
constexpr std::uint32_t kCr3Unmodelled = CR3_IREN | CR3_SCEN | CR3_RTSE | CR3_CTSE | CR3_DEM;

struct ControlBits {
    std::uint32_t cr1, cr2, cr3;
};

// The unmodelled bits that take effect. An enable that belongs to a mode does nothing outside it
// (RM0091, USART registers): LBDIE only in LIN mode (LINEN), RTOIE only with the receiver timeout
// on (RTOEN), EOBIE and NACK only in Smartcard mode (SCEN), CTSIE only with CTS flow control
// (CTSE), WUFIE only with UESM (WUF is cleared while UESM is).
ControlBits unmodelled_in_effect(ControlBits c) {
    auto when = [](std::uint32_t bits, std::uint32_t reg, std::uint32_t mode) { return (reg & mode) ? bits : 0u; };
    return {(c.cr1 & (kCr1Unmodelled | when(CR1_RTOIE, c.cr2, CR2_RTOEN) | when(CR1_EOBIE, c.cr3, CR3_SCEN))),
            (c.cr2 & (kCr2Unmodelled | when(CR2_LBDIE, c.cr2, CR2_LINEN))),
            (c.cr3 & (kCr3Unmodelled | when(CR3_NACK, c.cr3, CR3_SCEN) | when(CR3_CTSIE, c.cr3, CR3_CTSE) |
                      when(CR3_WUFIE, c.cr1, CR1_UESM)))};
}

// Sample instants in sixteenths of a bit from its start. Data and stop bits: samples 8, 9, 10
// of 16 (4, 5, 6 of 8 with OVER8), or the middle one alone with ONEBIT. Start bit: samples
// 3, 5, 7 and 8, 9, 10, each group needing at least two zeros.
constexpr std::array<unsigned, 3> kSamples16{7, 8, 9};
constexpr std::array<unsigned, 3> kSamples8{6, 8, 10};
constexpr unsigned kMiddle = 8;
constexpr std::array<unsigned, 3> kStartFirst{2, 4, 6};
constexpr std::array<unsigned, 3> kStartSecond{7, 8, 9};

const char* register_name(std::uint32_t reg) {
    switch (reg) {
        case CR1: return "CR1";
        case CR2: return "CR2";
        case CR3: return "CR3";
        case BRR: return "BRR";
        case GTPR: return "GTPR";
        case RTOR: return "RTOR";
        case RQR: return "RQR";
        case ISR: return "ISR";
        case ICR: return "ICR";
        case RDR: return "RDR";
        case TDR: return "TDR";
        default: return "reserved";
    }
}

std::uint32_t reverse_bits(std::uint32_t word, unsigned bits) {
    std::uint32_t out = 0;
    for (unsigned i = 0; i < bits; ++i) out |= ((word >> i) & 1u) << (bits - 1 - i);
    return out;
}

std::uint32_t usartdiv(std::uint32_t brr, bool over8) {
    return over8 ? ((brr & 0xFFF0u) | ((brr & 7u) << 1)) : brr;
}

}  // namespace

Picos Usart::FrameFormat::at(Picos t0, std::uint64_t sixteenths) const {
    return t0 + cycles_to_ps(bit_half_cycles * sixteenths, 32 * clock_hz);
}

Usart::Usart(std::string name, Scheduler& scheduler, Clocks& clocks, Diagnostics& diag, InterruptLines& irqs,
             DmaRequestLines& dma, Wiring wiring)
    : Peripheral(std::move(name), kSize),
      scheduler_(scheduler),
      clocks_(clocks),
      diag_(diag),
      irqs_(irqs),
      dma_(dma),
      wiring_(wiring) {
    clocks_.subscribe([this] { clock_changed(); });
    reset();
}

void Usart::reset() {
    stop_tx();
    stop_rx();
    cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = rtor_ = 0;
    isr_ = ISR_RESET;
    rdr_ = tdr_ = 0;
    preamble_pending_ = false;
    idle_armed_ = false;
    drive_tx(true);
    update_lines();
}

void Usart::set_tx_output(std::function<void(Drive)> fn) {
    tx_output_ = std::move(fn);
    if (tx_output_) tx_output_(tx_drive_);
}

void Usart::set_kernel_clock(std::function<std::uint64_t()> hz) {
    kernel_hz_ = std::move(hz);
    clock_changed();
}

void Usart::set_clocked(bool clocked) {
    clocked_ = clocked;
    clock_changed();
}

// The baud counters stop with the clock: pending bit and sample events are taken off the
// scheduler and put back, later by the time the clock was stopped, when it runs again.
void Usart::clock_changed() {
    const bool running = clocked_ && kernel_hz() != 0;
    if (running == running_) return;
    running_ = running;
    const Picos now = scheduler_.now();
    if (!running) {
        settle_start_bit();
        stopped_at_ = now;
        for (PendingEvent* e : {&tx_event_, &rx_event_, &start_bit_event_, &idle_event_}) e->cancel();
        return;
    }
    const Picos pause = now - stopped_at_;
    if (tx_busy_) {
        tx_.t0 += pause;
        schedule_tx();
    }
    if (rx_busy_) {
        rx_t0_ += pause;
        rx_pauses_.emplace_back(now, pause);
        schedule_rx();
    }
    if (idle_due_ != kNever) schedule_idle(idle_due_ + pause);
    try_start_tx();
    update_lines();
}

void Usart::tx_pin_input(bool high) { line_changed(true, high); }
void Usart::rx_pin_input(bool high) { line_changed(false, high); }

Usart::FrameFormat Usart::format() const {
    FrameFormat f;
    f.word_bits = (cr1_ & CR1_M) ? 9 : 8;
    f.parity = (cr1_ & CR1_PCE) != 0;
    f.odd_parity = (cr1_ & CR1_PS) != 0;
    f.msb_first = (cr2_ & CR2_MSBFIRST) != 0;
    f.data_inverted = (cr2_ & CR2_DATAINV) != 0;
    switch ((cr2_ & CR2_STOP) >> 12) {
        case 0: f.stop_halves = 2; break;
        case 1: f.stop_halves = 1; break;
        case 2: f.stop_halves = 4; break;
        default: f.stop_halves = 3; break;
    }
    f.over8 = (cr1_ & CR1_OVER8) != 0;
    f.one_bit = (cr3_ & CR3_ONEBIT) != 0;
    // OVER8 = 0: one bit is USARTDIV clocks; OVER8 = 1: USARTDIV / 2 clocks.
    const std::uint64_t div = usartdiv(brr_, f.over8);
    f.bit_half_cycles = f.over8 ? div : 2 * div;
    f.clock_hz = kernel_hz();
    return f;
}

Picos Usart::bit_period() const {
    const FrameFormat f = format();
    return (f.bit_half_cycles == 0 || f.clock_hz == 0) ? 0 : f.at(0, 16);
}

// ---------------------------------------------------------------------------------------------
// Register access

std::uint32_t Usart::read(std::uint32_t offset, unsigned width) {
    return lanes::from_word(offset, width, read_register(lanes::word_offset(offset)));
}

bool Usart::poll_safe(std::uint32_t offset, unsigned /*width*/) const {
    switch (lanes::word_offset(offset)) {
        case CR1:
        case CR2:
        case CR3:
        case BRR:
        case GTPR:
        case RTOR:
        case RQR:
        case ICR:
        case TDR: return true;
        // BUSY follows a start bit's validation, which has an event of its own while the clock
        // runs; with the clock stopped the flag may change when it starts again.
        case ISR: return !rx_busy_ || rx_start_valid_ || static_cast<bool>(start_bit_event_);
        default: return false;
    }
}

void Usart::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    const std::uint32_t reg = lanes::word_offset(offset);
    const std::uint32_t word = lanes::replicated(value, width);
    if (width < 4) check_narrow_write(reg, offset, width, word);
    write_register(reg, word);
}

std::uint32_t Usart::read_register(std::uint32_t reg) {
    switch (reg) {
        case CR1: return cr1_;
        case CR2: return cr2_;
        case CR3: return cr3_;
        case BRR: return brr_;
        case GTPR: return gtpr_;
        case RTOR: return rtor_;
        case RQR:
        case ICR: return 0;
        case ISR:
            settle_start_bit();
            return isr_;
        case RDR:
            if (isr_ & ISR_RXNE) {
                isr_ &= ~ISR_RXNE;
                update_lines();
            }
            return rdr_;
        case TDR: return tdr_;
        default:
            guest_error(diag_, fmt::format("read of reserved offset 0x{:02X}", reg));
            return 0;
    }
}

// A narrow write lands on every lane; say so when that changes bits the program did not address.
void Usart::check_narrow_write(std::uint32_t reg, std::uint32_t offset, unsigned width, std::uint32_t word) {
    const std::uint32_t outside = ~lanes::mask(offset, width);
    std::uint32_t hit = 0;
    switch (reg) {
        case CR1: hit = (word ^ cr1_) & kCr1Writable & outside; break;
        case CR2: hit = (word ^ cr2_) & kCr2Writable & outside; break;
        case CR3: hit = (word ^ cr3_) & kCr3Writable & outside; break;
        case BRR: hit = (word ^ brr_) & 0xFFFFu & outside; break;
        case GTPR: hit = (word ^ gtpr_) & 0xFFFFu & outside; break;
        case RTOR: hit = (word ^ rtor_) & outside; break;
        case ICR: hit = word & kIcrDefined & outside; break;
        case RQR: hit = word & kRqrDefined & outside; break;
        case TDR: hit = word & ((cr1_ & CR1_M) ? 0x1FFu : 0xFFu) & outside; break;
        default: return;
    }
    if (hit != 0)
        guest_error(diag_,
               fmt::format("{}-byte write to {} also sets bits 0x{:08X}: the bus repeats the data on every lane",
                           width, register_name(reg), hit));
}

void Usart::write_register(std::uint32_t reg, std::uint32_t value) {
    switch (reg) {
        case CR1: write_cr1(value); break;
        case CR2:
            write_locked("CR2", cr2_, value, kCr2Writable, kCr2Locked);
            update_lines();
            break;
        case CR3:
            write_locked("CR3", cr3_, value, kCr3Writable, kCr3Locked);
            update_tx_pin();
            update_lines();
            break;
        case BRR:
            // The manual: change it only with UE = 0. The write still reaches the baud counter.
            if (enabled())
                diag_.report(Finding::BrrWriteWhileEnabled,
                         fmt::format("{}: BRR written with {} while UE is set", name(), value & 0xFFFFu));
            brr_ = value & 0xFFFFu;
            break;
        case GTPR: gtpr_ = value & 0xFFFFu; break;
        case RTOR: rtor_ = value; break;
        case RQR: write_rqr(value); break;
        case ICR:
            // Each clear bit sits at the position of the flag it clears.
            isr_ &= ~(value & kIcrDefined);
            update_lines();
            break;
        case TDR: write_tdr(value); break;
        case ISR:
        case RDR:
            if (value != (reg == ISR ? isr_ : rdr_))
                guest_error(diag_, fmt::format("write to read-only {}", register_name(reg)));
            break;
        default: reserved_write(diag_, reg, value); break;
    }
}

void Usart::write_locked(const char* reg, std::uint32_t& field, std::uint32_t value, std::uint32_t writable,
                         std::uint32_t locked) {
    value &= writable;
    const std::uint32_t changed = (value ^ field) & locked;
    if (enabled() && changed != 0)
        guest_error(diag_,
               fmt::format("{} bits 0x{:08X} changed while UE=1; the manual allows that only with UE=0", reg, changed));
    field = value;
}

void Usart::write_cr1(std::uint32_t value) {
    value &= kCr1Writable;
    const bool was_enabled = enabled();
    const bool was_tx = transmitter_enabled();
    const bool was_rx = receiver_enabled();
    const std::uint32_t changed = (value ^ cr1_) & kCr1Locked;
    if (was_enabled && (value & CR1_UE) && changed != 0)
        guest_error(diag_,
               fmt::format("CR1 bits 0x{:08X} changed while UE=1; the manual allows that only with UE=0", changed));
    cr1_ = value;

    if (was_enabled && !enabled()) {
        on_disable();
    } else {
        if (!was_enabled && enabled()) on_enable();
        if (was_rx && !receiver_enabled()) stop_rx();
        transmitter_changed(was_tx);
    }
    isr_ &= ~(ISR_TEACK | ISR_REACK);
    if (transmitter_enabled()) isr_ |= ISR_TEACK;
    if (receiver_enabled()) isr_ |= ISR_REACK;
    update_lines();
}

void Usart::on_enable() {
    const ControlBits u = unmodelled_in_effect({cr1_, cr2_, cr3_});
    if ((u.cr1 | u.cr2 | u.cr3) != 0)
        guest_error(diag_,
               fmt::format("enabled with features this model does not implement (CR1 0x{:08X}, CR2 0x{:08X}, "
                           "CR3 0x{:08X})",
                           u.cr1, u.cr2, u.cr3));
    const bool over8 = (cr1_ & CR1_OVER8) != 0;
    if (usartdiv(brr_, over8) < 16)
        guest_error(diag_, fmt::format("enabled with BRR 0x{:04X}: USARTDIV must be at least 16", brr_));
    if (over8 && (brr_ & 8u))
        guest_error(diag_, "BRR[3] must be kept cleared with OVER8=1");
    const std::uint32_t stop = (cr2_ & CR2_STOP) >> 12;
    if ((stop == 1 || stop == 3) && !(cr3_ & CR3_SCEN))
        guest_error(diag_, "0.5 and 1.5 stop bits are for Smartcard mode only");
}

// UE cleared: prescalers and outputs stop, current operations are discarded and every ISR flag
// returns to its reset value.
void Usart::on_disable() {
    const bool cut_frame = tx_busy_ && tx_.kind != TxKind::Idle && tx_index_ + 1 < tx_.count;
    if (cut_frame)
        guest_error(diag_, "UE cleared while a frame was on the line; wait for TC first");
    else if (!(isr_ & ISR_TXE))
        guest_error(diag_, "UE cleared with a byte still waiting in TDR; it is lost");
    stop_tx();
    stop_rx();
    preamble_pending_ = false;
    idle_armed_ = false;
    isr_ = ISR_RESET;
}

void Usart::write_tdr(std::uint32_t value) {
    if (!(isr_ & ISR_TXE))
        guest_error(diag_, "TDR written while TXE=0: the byte waiting there is lost");
    else if (!transmitter_enabled())
        guest_error(diag_, "TDR written while the transmitter is disabled (set TE and UE first)");
    tdr_ = value & 0x1FFu;
    isr_ &= ~(ISR_TXE | ISR_TC);
    try_start_tx();
    update_lines();
}

void Usart::write_rqr(std::uint32_t value) {
    if (value & RQR_RXFRQ) isr_ &= ~ISR_RXNE;
    if (value & RQR_TXFRQ) isr_ |= ISR_TXE;  // the byte in TDR is dropped
    if (value & RQR_SBKRQ) {
        isr_ |= ISR_SBKF;
        try_start_tx();
    }
    if (value & (RQR_MMRQ | RQR_ABRRQ))
        guest_error(diag_, "mute mode and auto baud rate requests are not modelled");
    update_lines();
}

// ---------------------------------------------------------------------------------------------
// Transmitter

void Usart::transmitter_changed(bool was_enabled) {
    const bool now = transmitter_enabled();
    if (now == was_enabled) return;
    if (now) {
        // The transmitter sends an idle frame before its first data frame. UE = 0 holds it in
        // reset, so setting UE with TE already set enables it just as setting TE does. A "0"
        // pulse on TE during a frame sends that idle frame after the frame.
        preamble_pending_ = true;
        try_start_tx();
        return;
    }
    // The frame on the line goes on to its end; only an idle preamble stops at once.
    if (tx_busy_ && tx_.kind != TxKind::Idle) return;
    stop_tx();
    preamble_pending_ = false;
    // TE reset with no transmission going on sets TC at once.
    if (isr_ & ISR_TXE) isr_ |= ISR_TC;
}

void Usart::try_start_tx() {
    if (tx_busy_ || !transmitter_enabled() || !running_) return;
    const FrameFormat f = format();
    if (f.bit_half_cycles == 0 || f.clock_hz == 0) return;  // no baud clock (reported at enable)
    if (preamble_pending_) {
        preamble_pending_ = false;
        start_tx(TxKind::Idle);
    } else if (isr_ & ISR_SBKF) {
        start_tx(TxKind::Break);
    } else if (!(isr_ & ISR_TXE)) {
        isr_ |= ISR_TXE;  // TDR moved to the shift register
        start_tx(TxKind::Data);
    }
}

void Usart::start_tx(TxKind kind) {
    const FrameFormat f = format();
    tx_ = TxFrame{};
    tx_.kind = kind;
    tx_.format = f;
    tx_.t0 = scheduler_.now();
    switch (kind) {
        case TxKind::Idle:
            tx_.levels[0] = true;
            tx_.count = 1;
            tx_.end = f.frame_sixteenths();
            break;
        case TxKind::Break: {
            // 10 low bits (11 with M = 1), then two stop bits.
            const unsigned low = 2 + f.word_bits;
            for (unsigned i = 0; i < low; ++i) tx_.levels[i] = false;
            tx_.levels[low] = true;
            tx_.count = low + 1;
            tx_.end = 16ull * low + 32;
            break;
        }
        case TxKind::Data: {
            const std::uint32_t mask = (1u << f.word_bits) - 1;
            std::uint32_t word = tdr_ & mask;
            if (f.parity) {
                // The parity bit replaces the most significant bit of the word.
                const unsigned data_bits = f.word_bits - 1;
                const std::uint32_t data = word & ((1u << data_bits) - 1);
                const bool odd_ones = (std::popcount(data) & 1) != 0;
                word = data | (std::uint32_t(odd_ones != f.odd_parity) << data_bits);
            }
            if (f.data_inverted) word = ~word & mask;
            tx_.levels[0] = false;
            for (unsigned i = 0; i < f.word_bits; ++i) {
                const unsigned bit = f.msb_first ? f.word_bits - 1 - i : i;
                tx_.levels[1 + i] = ((word >> bit) & 1u) != 0;
            }
            tx_.levels[1 + f.word_bits] = true;
            tx_.count = 2 + f.word_bits;
            tx_.end = f.frame_sixteenths();
            break;
        }
    }
    tx_busy_ = true;
    tx_bit(0);
}

void Usart::tx_bit(unsigned index) {
    tx_index_ = index;
    drive_tx(tx_.levels[index]);
    if (index + 1 == tx_.count && tx_.kind == TxKind::Break) {
        isr_ &= ~ISR_SBKF;  // cleared during the stop bits of the break
        update_lines();
    }
    schedule_tx();
}

// The event that ends the bit being sent: the next bit, or the end of the frame.
void Usart::schedule_tx() {
    if (tx_index_ + 1 == tx_.count) {
        tx_event_.at(tx_.format.at(tx_.t0, tx_.end), [this] { tx_end(); });
    } else {
        tx_event_.at(tx_.format.at(tx_.t0, 16ull * (tx_index_ + 1)), [this] {
            tx_event_.fired();
            tx_bit(tx_index_ + 1);
        });
    }
}

void Usart::tx_end() {
    tx_event_.fired();
    tx_busy_ = false;
    // TC: a frame with data has left and no new data waits in TDR.
    if (tx_.kind == TxKind::Data && (isr_ & ISR_TXE)) isr_ |= ISR_TC;
    if (!transmitter_enabled() && tx_.kind != TxKind::Idle) {
        // TE was cleared during this frame and not set again before its end.
        guest_error(diag_, "TE cleared during a frame; the manual warns such a frame may be corrupted");
        preamble_pending_ = false;
        if (isr_ & ISR_TXE) isr_ |= ISR_TC;
    }
    update_tx_pin();
    try_start_tx();
    update_lines();
}

void Usart::stop_tx() {
    tx_event_.cancel();
    tx_busy_ = false;
    drive_tx(true);
}

void Usart::drive_tx(bool high) {
    tx_level_ = high != ((cr2_ & CR2_TXINV) != 0);
    update_tx_pin();
}

// In half-duplex the TX pin is released whenever no data or break frame is on the line.
void Usart::update_tx_pin() {
    const bool released = half_duplex() && !(tx_busy_ && tx_.kind != TxKind::Idle);
    const Drive d = released ? Drive::Release : tx_level_ ? Drive::High : Drive::Low;
    if (d == tx_drive_) return;
    tx_drive_ = d;
    if (tx_output_) tx_output_(d);
}

// ---------------------------------------------------------------------------------------------
// Receiver

void Usart::line_changed(bool tx_pin, bool high) {
    LineHistory& line = tx_pin ? tx_line_ : rx_line_;
    const Picos now = scheduler_.now();
    const bool was = line.current();
    line.record(now, high);
    const Picos keep = 2 * bit_period();
    // A frame in progress reads all its samples back at its end.
    if (keep != 0 && now > keep) line.forget_before(rx_busy_ ? std::min(now - keep, rx_edge_) : now - keep);

    if (tx_pin != half_duplex() || was == high) return;
    settle_start_bit();
    const bool falling = high == ((cr2_ & CR2_RXINV) != 0);
    if (falling && receiver_enabled() && running_ && !rx_busy_) rx_start(now);
}

bool Usart::level_at(Picos t) const { return rx_source().at(t) != ((cr2_ & CR2_RXINV) != 0); }

// The level at a sample instant of the frame, `sixteenths` of a bit after its start. An instant
// that lies before a clock stop was taken then: the stop's length comes off again.
bool Usart::sample(std::uint64_t sixteenths) const {
    Picos t = rx_time(sixteenths);
    for (auto it = rx_pauses_.rbegin(); it != rx_pauses_.rend(); ++it)
        if (t < it->first) t -= it->second;
    return level_at(t);
}

void Usart::rx_start(Picos t0) {
    rx_format_ = format();
    if (rx_format_.bit_half_cycles == 0 || rx_format_.clock_hz == 0) return;
    idle_event_.cancel();
    idle_due_ = kNever;
    rx_busy_ = true;
    rx_start_valid_ = false;
    rx_t0_ = rx_edge_ = t0;
    rx_pauses_.clear();
    rx_noise_ = false;
    schedule_rx();
}

unsigned Usart::FrameFormat::last_sample() const {
    return one_bit ? kMiddle : (over8 ? kSamples8.back() : kSamples16.back());
}

// The frame's event: after the last sample of its stop bit, or with two stop bits at the end of
// the second (only the first is checked), when RXNE rises.
void Usart::schedule_rx() {
    const unsigned stop_index = 1 + rx_format_.word_bits;
    const std::uint64_t end =
        rx_format_.stop_halves >= 4 ? 16ull * (stop_index + 1) : 16ull * stop_index + rx_format_.last_sample();
    rx_event_.at(rx_time(end), [this] {
        rx_event_.fired();
        rx_frame_end();
    });
    if (!rx_start_valid_)
        start_bit_event_.at(rx_time(kStartSecond.back()) + 1, [this] {
            start_bit_event_.fired();
            settle_start_bit();
        });
}

// Start-bit validation once its samples 3, 5, 7 and 8, 9, 10 are all taken (in clock time: a
// stopped clock takes none). Not a start bit: the receiver waits for the next falling edge and
// sets no flag; the idle count starts over.
void Usart::settle_start_bit() {
    if (!rx_busy_ || rx_start_valid_) return;
    // Judged strictly after the last sample's instant, so that an edge at that very instant is on
    // the line whichever event runs first, and a read then agrees with the event.
    const Picos checked_at = rx_time(kStartSecond.back());
    if (checked_at >= (running_ ? scheduler_.now() : stopped_at_)) return;
    auto zeros = [this](const std::array<unsigned, 3>& positions) {
        unsigned n = 0;
        for (unsigned p : positions) n += sample(p) ? 0 : 1;
        return n;
    };
    const unsigned first = zeros(kStartFirst);
    const unsigned second = zeros(kStartSecond);
    start_bit_event_.cancel();
    if (first < 2 || second < 2) {
        rx_busy_ = false;
        rx_event_.cancel();
        if (idle_armed_) schedule_idle(rx_time(kStartSecond.back() + rx_format_.frame_sixteenths()));
        return;
    }
    // ONEBIT turns noise detection off.
    rx_noise_ = !rx_format_.one_bit && (first != 3 || second != 3);
    rx_start_valid_ = true;
    isr_ |= ISR_BUSY;
}

int Usart::sample_bit(unsigned index, bool& noise) const {
    const std::uint64_t base = 16ull * index;
    if (rx_format_.one_bit) return sample(base + kMiddle) ? 1 : 0;
    unsigned ones = 0;
    for (unsigned p : rx_format_.over8 ? kSamples8 : kSamples16) ones += sample(base + p) ? 1 : 0;
    if (ones != 0 && ones != 3) noise = true;
    return ones >= 2 ? 1 : 0;
}

void Usart::rx_frame_end() {
    settle_start_bit();
    if (!rx_busy_) return;
    const unsigned stop_index = 1 + rx_format_.word_bits;
    std::uint32_t word = 0;
    for (unsigned index = 1; index < stop_index; ++index)
        word |= std::uint32_t(sample_bit(index, rx_noise_)) << (index - 1);
    const bool framing_error = sample_bit(stop_index, rx_noise_) == 0;
    rx_deliver(word, framing_error);
}

void Usart::rx_deliver(std::uint32_t word, bool framing_error) {
    rx_busy_ = false;
    isr_ &= ~ISR_BUSY;
    const FrameFormat& f = rx_format_;
    const std::uint32_t mask = (1u << f.word_bits) - 1;
    if (f.msb_first) word = reverse_bits(word, f.word_bits);
    if (f.data_inverted) word = ~word & mask;
    const bool parity_error = f.parity && ((std::popcount(word) & 1) != 0) != f.odd_parity;
    const std::uint32_t errors = (parity_error ? ISR_PE : 0) | (framing_error ? ISR_FE : 0) | (rx_noise_ ? ISR_NF : 0);

    // IDLE is armed again only by a byte that reaches RDR (RXNE set).
    if (isr_ & ISR_RXNE) {
        if (cr3_ & CR3_OVRDIS) {
            rdr_ = word;
            isr_ |= errors;
            idle_armed_ = true;
        } else {
            isr_ |= ISR_ORE;  // RDR keeps the unread byte; the new one is lost
        }
    } else if (errors != 0 && (cr3_ & CR3_DMAR) && !(cr3_ & CR3_DDRE)) {
        // DDRE = 0: the error flag is set but RXNE stays 0, so no DMA request for this byte. The
        // chip does this silently; a DMA reader counting bytes then waits for ever, so say so.
        isr_ |= errors;
        guest_error(diag_,
                    fmt::format("received 0x{:03X} with{}{}{} while DMAR=1 and DDRE=0: RXNE kept 0, the byte is "
                                "not transferred",
                                word, parity_error ? " PE" : "", framing_error ? " FE" : "", rx_noise_ ? " NF" : ""));
    } else {
        rdr_ = word;
        isr_ |= ISR_RXNE | errors;
        idle_armed_ = true;
    }

    if (idle_armed_) schedule_idle(rx_time(2 * f.frame_sixteenths()));
    update_lines();
}

void Usart::schedule_idle(Picos when) {
    idle_due_ = when;
    idle_event_.at(when, [this] {
        idle_event_.fired();
        idle_due_ = kNever;
        rx_idle_check();
    });
}

// A whole frame time of high line after a received frame is an idle line.
void Usart::rx_idle_check() {
    if (!idle_armed_ || rx_busy_ || !receiver_enabled() || !level_at(scheduler_.now())) return;
    idle_armed_ = false;
    isr_ |= ISR_IDLE;
    update_lines();
}

void Usart::stop_rx() {
    rx_event_.cancel();
    start_bit_event_.cancel();
    idle_event_.cancel();
    idle_due_ = kNever;
    rx_busy_ = false;
    isr_ &= ~ISR_BUSY;
}

// ---------------------------------------------------------------------------------------------

void Usart::update_lines() {
    const std::uint32_t s = isr_;
    auto raised = [s](std::uint32_t flags, std::uint32_t reg, std::uint32_t enable) {
        return (s & flags) != 0 && (reg & enable) != 0;
    };
    // NF comes with RXNE and has no interrupt of its own, except in DMA (multibuffer) reception.
    const bool irq = raised(ISR_PE, cr1_, CR1_PEIE) || raised(ISR_TXE, cr1_, CR1_TXEIE) ||
                     raised(ISR_TC, cr1_, CR1_TCIE) || raised(ISR_RXNE | ISR_ORE, cr1_, CR1_RXNEIE) ||
                     raised(ISR_IDLE, cr1_, CR1_IDLEIE) || raised(ISR_FE | ISR_ORE, cr3_, CR3_EIE) ||
                     ((cr3_ & CR3_DMAR) != 0 && raised(ISR_NF, cr3_, CR3_EIE)) ||
                     raised(ISR_CMF, cr1_, CR1_CMIE) || raised(ISR_RTOF, cr1_, CR1_RTOIE) ||
                     raised(ISR_EOBF, cr1_, CR1_EOBIE) || raised(ISR_CTSIF, cr3_, CR3_CTSIE) ||
                     raised(ISR_LBDF, cr2_, CR2_LBDIE) || raised(ISR_WUF, cr3_, CR3_WUFIE);
    // The DMA requests are held low while UE = 0. With DDRE = 1 a receive error masks the
    // request until its flag is cleared.
    const bool tx = enabled() && (cr3_ & CR3_DMAT) && (s & ISR_TXE);
    const bool rx = enabled() && (cr3_ & CR3_DMAR) && (s & ISR_RXNE) &&
                    !((cr3_ & CR3_DDRE) && (s & (ISR_PE | ISR_FE | ISR_NF)));
    if (irq != irq_level_) {
        irq_level_ = irq;
        irqs_.set_irq_line(wiring_.irq, irq);
    }
    if (tx != tx_request_) {
        tx_request_ = tx;
        dma_.set_dma_request(wiring_.tx_request, tx);
    }
    if (rx != rx_request_) {
        rx_request_ = rx;
        dma_.set_dma_request(wiring_.rx_request, rx);
    }
}

}  // namespace ksim
