#include "soc/dma.hpp"

#include <fmt/format.h>

namespace ksim {

using namespace dma;

namespace {

constexpr std::uint32_t kCcrWritable = 0x7FFFu;
// Read-only while EN = 1.
constexpr std::uint32_t kCcrFrozen = CCR_MEM2MEM | CCR_PL | CCR_MSIZE | CCR_PSIZE | CCR_MINC | CCR_PINC | CCR_DIR;
// Writable while EN = 1, but the manual says they must not be written then.
constexpr std::uint32_t kCcrUnsafe = CCR_CIRC | CCR_TEIE | CCR_HTIE | CCR_TCIE;
constexpr std::uint32_t kTcif = 1u << 1, kHtif = 1u << 2, kTeif = 1u << 3;
constexpr std::uint32_t kChannelEnd = channel_base(Dma::kChannels + 1);

static_assert(static_cast<std::size_t>(DmaRequest::Count) <= 64, "a transfer notes its served requests in 64 bits");

unsigned size_bytes(std::uint32_t field) { return field == 0 ? 1 : field == 1 ? 2 : 4; }

constexpr std::array<unsigned, Dma::kChannels> kIrqOfChannel{irq::kDma1Channel1, irq::kDma1Channel2_3,
                                                            irq::kDma1Channel2_3, irq::kDma1Channel4_5,
                                                            irq::kDma1Channel4_5};

}  // namespace

Dma::Dma(Scheduler& scheduler, Clocks& clocks, Bus& bus, Diagnostics& diag, InterruptLines& irqs)
    : Peripheral("DMA1", kSize, kWidths), scheduler_(scheduler), clocks_(clocks), bus_(bus), diag_(diag), irqs_(irqs) {
    clocks_.subscribe([this] { clock_changed(); });
    reset();
}

void Dma::set_clocked(bool clocked) {
    clocked_ = clocked;
    clock_changed();
}

// A stopped clock takes the transfer under way off the scheduler; it resumes with the time it
// had left.
void Dma::clock_changed() {
    const bool running = clocked_ && clocks_.hclk_hz() != 0;
    if (running == running_) return;
    running_ = running;
    if (!running) {
        if (service_pending_) {
            service_.cancel();
            service_due_ -= scheduler_.now();  // the time left
        }
        return;
    }
    if (service_pending_)
        post_service(scheduler_.now() + service_due_);
    else
        schedule_service();
}

void Dma::set_remap(std::function<bool(DmaRequest)> remapped) {
    remapped_ = std::move(remapped);
    schedule_service();
}

void Dma::reset() {
    service_.cancel();
    service_pending_ = false;
    channels_ = {};
    update_irqs();
}

// RM0091, DMA chapter, the request table of the STM32F05x. Where a request has two channels,
// SYSCFG_CFGR1 chooses the second (ADC_DMA_RMP, USART1_TX/RX_DMA_RMP, TIM16/TIM17_DMA_RMP).
unsigned Dma::channel_for(DmaRequest request) const {
    const bool remap = remapped_ && remapped_(request);
    switch (request) {
        case DmaRequest::Usart1Tx: return remap ? 4 : 2;
        case DmaRequest::Usart1Rx: return remap ? 5 : 3;
        case DmaRequest::Usart2Tx: return 4;
        case DmaRequest::Usart2Rx: return 5;
        case DmaRequest::Adc: return remap ? 2 : 1;
        case DmaRequest::Tim1Ch1: return 2;
        case DmaRequest::Tim1Ch2: return 3;
        case DmaRequest::Tim1Ch4:
        case DmaRequest::Tim1Trig:
        case DmaRequest::Tim1Com: return 4;
        case DmaRequest::Tim1Ch3:
        case DmaRequest::Tim1Up: return 5;
        case DmaRequest::Tim2Ch3: return 1;
        case DmaRequest::Tim2Up: return 2;
        case DmaRequest::Tim2Ch2: return 3;
        case DmaRequest::Tim2Ch4: return 4;
        case DmaRequest::Tim2Ch1: return 5;
        case DmaRequest::Tim3Ch3: return 2;
        case DmaRequest::Tim3Ch4:
        case DmaRequest::Tim3Up: return 3;
        case DmaRequest::Tim3Ch1:
        case DmaRequest::Tim3Trig: return 4;
        case DmaRequest::Tim6Up: return 3;
        case DmaRequest::Tim15Ch1:
        case DmaRequest::Tim15Trig:
        case DmaRequest::Tim15Com:
        case DmaRequest::Tim15Up: return 5;
        case DmaRequest::Tim16Ch1:
        case DmaRequest::Tim16Up: return remap ? 4 : 3;
        case DmaRequest::Tim17Ch1:
        case DmaRequest::Tim17Up: return remap ? 2 : 1;
        case DmaRequest::Count: break;
    }
    return 0;
}

void Dma::on_acknowledge(DmaRequest request, std::function<void(bool end_of_transfer)> fn) {
    acknowledge_[static_cast<std::size_t>(request)] = std::move(fn);
}

std::uint32_t Dma::isr() const {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < kChannels; ++i) {
        // GIF is set while any of the channel's three flags is.
        if (const std::uint32_t f = channels_[i].flags; f != 0) v |= (f | 1u) << (4 * i);
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// Register access: words only (kWidths).

bool Dma::poll_safe(std::uint32_t offset, unsigned /*width*/) const {
    if (offset == ISR || offset == IFCR) return true;
    return offset >= channel_base(1) && offset < kChannelEnd && (offset - channel_base(1)) % 0x14 <= CMAR;
}

std::uint32_t Dma::read(std::uint32_t reg, unsigned /*width*/) {
    if (reg == ISR) return isr();
    if (reg == IFCR) return 0;
    if (reg >= channel_base(1) && reg < kChannelEnd) {
        const unsigned x = (reg - channel_base(1)) / 0x14 + 1;
        const Channel& c = channels_[x - 1];
        switch (reg - channel_base(x)) {
            case CCR: return c.ccr;
            case CNDTR: return c.cndtr;
            case CPAR: return c.cpar;
            case CMAR: return c.cmar;
            default: break;
        }
    }
    guest_error(diag_, fmt::format("read of reserved offset 0x{:02X}", reg));
    return 0;
}

void Dma::write(std::uint32_t reg, unsigned /*width*/, std::uint32_t value) {
    if (reg == IFCR) return write_ifcr(value);
    if (reg == ISR) {
        if (value != isr()) guest_error(diag_, "write to read-only ISR");
        return;
    }
    if (reg >= channel_base(1) && reg < kChannelEnd) {
        const unsigned x = (reg - channel_base(1)) / 0x14 + 1;
        Channel& c = channels_[x - 1];
        const bool enabled = (c.ccr & CCR_EN) != 0;
        switch (reg - channel_base(x)) {
            case CCR: return write_ccr(x, value);
            case CNDTR:
                if (enabled)
                    return guest_error(diag_,
                                       fmt::format("channel {}: CNDTR written while EN=1; it is read-only then", x));
                c.cndtr = c.programmed = value & 0xFFFFu;
                return;
            case CPAR:
            case CMAR: {
                const bool par = reg - channel_base(x) == CPAR;
                // Takes the value, but the transfer in progress keeps its internal address.
                if (enabled)
                    guest_error(diag_, fmt::format("channel {}: {} written while EN=1; it must not be then", x,
                                                   par ? "CPAR" : "CMAR"));
                (par ? c.cpar : c.cmar) = value;
                return;
            }
            default: break;
        }
    }
    reserved_write(diag_, reg, value);
}

void Dma::write_ccr(unsigned x, std::uint32_t value) {
    Channel& c = channels_[x - 1];
    value &= kCcrWritable;
    const bool was_enabled = (c.ccr & CCR_EN) != 0;
    if (was_enabled) {
        if ((value ^ c.ccr) & kCcrFrozen)
            guest_error(diag_, fmt::format("channel {}: CCR bits 0x{:04X} are read-only while EN=1; write ignored", x,
                                           (value ^ c.ccr) & kCcrFrozen));
        if ((value ^ c.ccr) & kCcrUnsafe)
            guest_error(diag_, fmt::format("channel {}: CCR bits 0x{:04X} must not be written while EN=1", x,
                                           (value ^ c.ccr) & kCcrUnsafe));
        value = (value & ~kCcrFrozen) | (c.ccr & kCcrFrozen);
    }
    if ((value & CCR_EN) && !was_enabled) {
        if (c.flags & kTeif) {
            guest_error(diag_, fmt::format("channel {}: EN set while TEIF is set; it stays disabled", x));
            value &= ~CCR_EN;
        } else {
            c.current_par = c.cpar;
            c.current_mar = c.cmar;
            if (c.cndtr == 0)
                guest_error(diag_, fmt::format("channel {}: enabled with CNDTR=0; nothing can be served", x));
            else if (c.cndtr != c.programmed)
                guest_error(diag_,
                            fmt::format("channel {}: re-enabled with {} of {} items left without reprogramming CNDTR; "
                                        "suspend and resume is not supported",
                                        x, c.cndtr, c.programmed));
            if ((value & CCR_MEM2MEM) && (value & CCR_CIRC))
                guest_error(diag_, fmt::format("channel {}: MEM2MEM and CIRC must not both be set", x));
            if ((value & CCR_PSIZE) == CCR_PSIZE || (value & CCR_MSIZE) == CCR_MSIZE)
                guest_error(diag_, fmt::format("channel {}: reserved PSIZE or MSIZE value 11", x));
        }
    }
    c.ccr = value;
    update_irqs();
    schedule_service();
}

// CGIFx clears the channel's four flags; a single clear bit clears its flag, and GIF follows.
void Dma::write_ifcr(std::uint32_t value) {
    for (unsigned x = 1; x <= kChannels; ++x) {
        const std::uint32_t bits = (value >> (4 * (x - 1))) & 0xFu;
        if (bits & 1u)
            channels_[x - 1].flags = 0;
        else
            channels_[x - 1].flags &= ~bits;
    }
    update_irqs();
}

// ---------------------------------------------------------------------------------------------
// Requests, arbitration and transfers

void Dma::set_dma_request(DmaRequest request, bool active) {
    requests_[static_cast<std::size_t>(request)] = active;
    if (active) schedule_service();
}

// Requests mapped to one channel are ORed.
bool Dma::requested(unsigned x) const {
    for (std::size_t r = 0; r < requests_.size(); ++r)
        if (requests_[r] && channel_for(static_cast<DmaRequest>(r)) == x) return true;
    return false;
}

bool Dma::ready(unsigned x) const {
    const Channel& c = channels_[x - 1];
    return (c.ccr & CCR_EN) && c.cndtr != 0 && ((c.ccr & CCR_MEM2MEM) || requested(x));
}

unsigned Dma::pick() const {
    unsigned best = 0;
    std::uint32_t best_pl = 0;
    for (unsigned x = 1; x <= kChannels; ++x) {
        if (!ready(x)) continue;
        const std::uint32_t pl = (channels_[x - 1].ccr & CCR_PL) >> 12;
        if (best == 0 || pl > best_pl) {
            best = x;
            best_pl = pl;
        }
    }
    return best;
}

void Dma::schedule_service() {
    if (service_pending_ || !running_ || pick() == 0) return;
    service_pending_ = true;
    post_service(scheduler_.now() + cycles_to_ps(kTransferCycles, clocks_.hclk_hz()));
}

void Dma::post_service(Picos when) {
    service_due_ = when;
    service_.at(when, [this] { service(); });
}

void Dma::service() {
    service_.fired();
    service_pending_ = false;
    // Re-arbitrated after every single transfer.
    if (const unsigned x = pick(); x != 0) transfer(x);
    schedule_service();
}

void Dma::transfer(unsigned x) {
    Channel& c = channels_[x - 1];
    const bool from_memory = (c.ccr & CCR_DIR) != 0;
    const unsigned psize = size_bytes((c.ccr & CCR_PSIZE) >> 8);
    const unsigned msize = size_bytes((c.ccr & CCR_MSIZE) >> 10);
    // Addresses are aligned to the data size by ignoring their low bits.
    const std::uint32_t par = c.current_par & ~(psize - 1);
    const std::uint32_t mar = c.current_mar & ~(msize - 1);
    const std::uint32_t src = from_memory ? mar : par;
    const std::uint32_t dst = from_memory ? par : mar;
    const unsigned src_size = from_memory ? msize : psize;
    const unsigned dst_size = from_memory ? psize : msize;

    // The peripherals whose request this transfer serves (taken before the access lowers it).
    std::uint64_t served = 0;
    for (std::size_t r = 0; r < requests_.size(); ++r)
        if (requests_[r] && channel_for(static_cast<DmaRequest>(r)) == x) served |= 1ull << r;

    std::uint32_t value = 0;
    if (!bus_.read(src, src_size, value, Master::Dma)) return transfer_error(x, "reading", src);
    // A narrower destination takes the low bits; a wider one gets the value zero-extended.
    if (dst_size < 4) value &= (1u << (8 * dst_size)) - 1;
    if (!bus_.write(dst, dst_size, value, Master::Dma)) return transfer_error(x, "writing", dst);

    if (c.ccr & CCR_PINC) c.current_par += psize;
    if (c.ccr & CCR_MINC) c.current_mar += msize;
    --c.cndtr;
    if (c.cndtr == c.programmed / 2) c.flags |= kHtif;
    const bool end_of_transfer = c.cndtr == 0;
    if (end_of_transfer) {
        c.flags |= kTcif;
        if (c.ccr & CCR_CIRC) {
            c.cndtr = c.programmed;
            c.current_par = c.cpar;
            c.current_mar = c.cmar;
        }
    }
    update_irqs();
    // The requesting peripheral hears that its request was served (a timer drops it then).
    for (std::size_t r = 0; r < acknowledge_.size(); ++r)
        if ((served >> r & 1u) && acknowledge_[r]) acknowledge_[r](end_of_transfer);
}

// A bus error disables the channel and sets TEIF.
void Dma::transfer_error(unsigned x, const char* what, std::uint32_t address) {
    Channel& c = channels_[x - 1];
    c.ccr &= ~CCR_EN;
    c.flags |= kTeif;
    diag_.report(Finding::DmaTransferError,
                 fmt::format("{} channel {}: bus error {} 0x{:08X}; channel disabled", name(), x, what, address));
    update_irqs();
}

void Dma::update_irqs() {
    std::array<bool, 3> levels{};
    for (unsigned x = 1; x <= kChannels; ++x) {
        const Channel& c = channels_[x - 1];
        const bool raised = ((c.flags & kTcif) && (c.ccr & CCR_TCIE)) || ((c.flags & kHtif) && (c.ccr & CCR_HTIE)) ||
                            ((c.flags & kTeif) && (c.ccr & CCR_TEIE));
        levels[kIrqOfChannel[x - 1] - irq::kDma1Channel1] |= raised;
    }
    for (unsigned i = 0; i < levels.size(); ++i) {
        if (levels[i] == irq_levels_[i]) continue;
        irq_levels_[i] = levels[i];
        irqs_.set_irq_line(irq::kDma1Channel1 + i, levels[i]);
    }
}

}  // namespace ksim
