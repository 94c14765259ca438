#include "soc/adc.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "soc/system_memory.hpp"

namespace ksim {

using namespace adc;

namespace {

// SMP[2:0]: 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5, 239.5 ADC cycles, in half cycles.
constexpr std::array<unsigned, 8> kSampleHalfCycles{3, 15, 27, 57, 83, 111, 143, 479};
// Successive approximation after sampling: 12.5, 11.5, 9.5, 7.5 cycles at RES 12, 10, 8, 6 bits.
constexpr std::array<unsigned, 4> kSarHalfCycles{25, 23, 19, 15};
constexpr std::array<unsigned, 4> kResolutionBits{12, 10, 8, 6};

constexpr std::uint32_t kCfgr1Writable = 0x7CC1'FDFFu;  // AWDCH, AWDEN, AWDSGL, DISCEN..EXTEN, EXTSEL..DMAEN

// Volts that give a calibration value at the calibration VDDA.
constexpr double calibration_volts(std::uint16_t raw) {
    return raw * system_memory::kCalibrationVdda / 4095.0;
}

}  // namespace

Adc::Adc(Scheduler& scheduler, Clocks& clocks, Diagnostics& diag, InterruptLines& irqs, DmaRequestLines& dma)
    : Peripheral("ADC", kSize, kWidths), scheduler_(scheduler), clocks_(clocks), diag_(diag), irqs_(irqs), dma_(dma) {
    clocks_.subscribe([this] { clock_changed(); });
    reset();
}

void Adc::set_hsi14_running(std::function<bool()> fn) {
    hsi14_running_ = std::move(fn);
    clock_changed();
}

void Adc::set_hsi14_request(std::function<void(bool)> request, std::function<bool()> switched_on) {
    request_hsi14_ = std::move(request);
    hsi14_on_ = std::move(switched_on);
    update_lines();
}

void Adc::set_clocked(bool clocked) {
    clocked_ = clocked;
    clock_changed();
}

// The interface runs on PCLK through the RCC gate, the converter on its ADC clock: without either
// the step under way stands still and goes on with the time it had left.
void Adc::clock_changed() {
    const bool running = clocked_ && clocks_.pclk_hz() != 0 && adc_clock_hz() != 0;
    if (running == running_) return;
    running_ = running;
    if (!running) {
        if (event_) {
            left_ = event_due_ - scheduler_.now();
            event_.cancel();
        }
        return;
    }
    if (timed(phase_)) post(scheduler_.now() + left_.value_or(phase_time()));
}

void Adc::reset() {
    event_.cancel();
    isr_ = ier_ = cr_ = cfgr1_ = cfgr2_ = smpr_ = chselr_ = dr_ = ccr_ = 0;
    tr_ = TR_HT;
    phase_ = Phase::Off;
    left_.reset();
    running_ = clocked_ && clocks_.pclk_hz() != 0 && adc_clock_hz() != 0;
    seq_.clear();
    seq_pos_ = 0;
    sample_ = 0;
    dma_done_ = false;
    powered_ = false;
    update_trigger_interest();
    update_lines();
}

bool Adc::needs_hsi14() const {
    if ((cfgr2_ & CFGR2_CKMODE) != 0 || phase_ == Phase::Off) return false;
    return !(phase_ == Phase::Ready && (cfgr1_ & CFGR1_AUTOFF) && !powered_);
}

bool Adc::clock_coming() const {
    return adc_clock_hz() != 0 || ((cfgr2_ & CFGR2_CKMODE) == 0 && hsi14_on_ && hsi14_on_());
}

void Adc::connect_trigger(unsigned extsel, TriggerSignal& signal) {
    TriggerInput& in = triggers_[extsel];
    in.signal = &signal;
    in.listener = signal.listen([this, extsel](bool level) { trigger_edge(extsel, level); });
    update_trigger_interest();
}

// ---------------------------------------------------------------------------------------------
// Clock, timing and the analog side

std::uint64_t Adc::adc_clock_hz() const {
    switch ((cfgr2_ & CFGR2_CKMODE) >> CFGR2_CKMODE_SHIFT) {
        case 0: return (!hsi14_running_ || hsi14_running_()) ? kHsi14Hz : 0;
        case 1: return clocks_.pclk_hz() / 2;
        case 2: return clocks_.pclk_hz() / 4;
        default: return 0;
    }
}

unsigned Adc::resolution_bits() const { return kResolutionBits[(cfgr1_ & CFGR1_RES) >> CFGR1_RES_SHIFT]; }

unsigned Adc::conversion_half_cycles() const {
    return kSampleHalfCycles[smpr_ & SMPR_SMP] + kSarHalfCycles[(cfgr1_ & CFGR1_RES) >> CFGR1_RES_SHIFT];
}

Picos Adc::adc_time(std::uint64_t half_cycles) const {
    return cycles_to_ps(half_cycles, 2 * adc_clock_hz());
}

Picos Adc::latency() const {
    switch ((cfgr2_ & CFGR2_CKMODE) >> CFGR2_CKMODE_SHIFT) {
        case 1: return cycles_to_ps(11, 2 * clocks_.pclk_hz());
        case 2: return cycles_to_ps(21, 2 * clocks_.pclk_hz());
        default: return cycles_to_ps(3, adc_clock_hz());
    }
}

double Adc::channel_volts(unsigned channel) {
    if (channel < 16) {
        // The manual asks for analog mode on an ADC pin. Otherwise the pad's digital input stays
        // connected (and, as an output, the pin drives the pad): the ADC still samples the pad.
        if (pin_analog_ && !pin_analog_(channel))
            guest_error(diag_, fmt::format("channel {} converted while its pin is not in analog mode", channel));
        return pin_volts_ ? pin_volts_(channel) : 0.0;
    }
    auto path = [this](std::uint32_t enable, const char* what) {
        if (ccr_ & enable) return true;
        guest_error(diag_, fmt::format("channel with {} converted while it is off in ADC_CCR; it reads 0 V", what));
        return false;
    };
    using namespace system_memory;
    switch (channel) {
        case kTempSensorChannel: {
            if (!path(CCR_TSEN, "the temperature sensor (TSEN)")) return 0.0;
            // Linear through the two factory points.
            const double v1 = calibration_volts(kTsCal1), v2 = calibration_volts(kTsCal2);
            const double celsius = die_celsius_at_(scheduler_.now());
            return v1 + (celsius - kTsCal1Celsius) * (v2 - v1) / (kTsCal2Celsius - kTsCal1Celsius);
        }
        case kVrefintChannel:
            return path(CCR_VREFEN, "VREFINT (VREFEN)") ? calibration_volts(kVrefintCal) : 0.0;
        case kVbatChannel: return path(CCR_VBATEN, "VBAT (VBATEN)") ? vbat_ / 2 : 0.0;
    }
    return 0.0;
}

// The ideal transfer: VDDA x DATA / 4095 at 12 bits (RM0091's FULL_SCALE); fewer bits drop the
// last approximation steps.
std::uint32_t Adc::convert(double volts) const {
    const double full = vdda_ > 0 ? volts / vdda_ * 4095.0 : 0.0;
    const auto code12 = static_cast<std::uint32_t>(std::clamp(std::lround(full), 0L, 4095L));
    return code12 >> (12 - resolution_bits());
}

bool Adc::watchdog_fires(unsigned channel, std::uint32_t code12) const {
    if (!(cfgr1_ & CFGR1_AWDEN)) return false;
    if ((cfgr1_ & CFGR1_AWDSGL) && channel != (cfgr1_ & CFGR1_AWDCH) >> CFGR1_AWDCH_SHIFT) return false;
    // At lower resolutions the threshold's low bits are compared as the data's: zero.
    const unsigned drop = 12 - resolution_bits();
    const std::uint32_t lt = (tr_ & TR_LT) >> drop << drop, ht = ((tr_ & TR_HT) >> 16) >> drop << drop;
    return code12 < lt || code12 > ht;
}

// ---------------------------------------------------------------------------------------------
// Sequencing

std::vector<unsigned> Adc::sequence() const {
    std::vector<unsigned> seq;
    for (unsigned ch = 0; ch < kChannels; ++ch)
        if (chselr_ & (1u << ch)) seq.push_back(ch);
    if (cfgr1_ & CFGR1_SCANDIR) std::reverse(seq.begin(), seq.end());
    return seq;
}

bool Adc::timed(Phase phase) {
    return phase == Phase::Calibrating || phase == Phase::PoweringUp || phase == Phase::Starting ||
           phase == Phase::Sampling || phase == Phase::Converting;
}

// How long a timed phase lasts, from its start.
Picos Adc::phase_time() const {
    switch (phase_) {
        case Phase::Calibrating: return adc_time(2 * kCalibrationCycles);
        case Phase::PoweringUp: return adc_time(2 * kStabilizationCycles);
        case Phase::Starting:
            // Auto-off: the converter wakes first.
            return latency() + ((cfgr1_ & CFGR1_AUTOFF) && !powered_ ? adc_time(2 * kStabilizationCycles) : 0);
        case Phase::Sampling: return adc_time(kSampleHalfCycles[smpr_ & SMPR_SMP]);
        case Phase::Converting: return adc_time(kSarHalfCycles[(cfgr1_ & CFGR1_RES) >> CFGR1_RES_SHIFT]);
        default: return 0;
    }
}

// A timed phase begins now; it ends after its time, counted while the clocks run.
void Adc::enter(Phase phase) {
    event_.cancel();
    phase_ = phase;
    left_.reset();
    if (running_) post(scheduler_.now() + phase_time());
}

void Adc::post(Picos when) {
    event_due_ = when;
    event_.at(when, [this] {
        event_.fired();
        left_.reset();
        switch (phase_) {
            case Phase::Calibrating: finish_calibration(); break;
            case Phase::PoweringUp: finish_power_up(); break;
            case Phase::Starting: begin_conversion(); break;
            case Phase::Sampling: end_sampling(); break;
            case Phase::Converting: end_conversion(); break;
            default: break;
        }
        update_lines();
    });
}

void Adc::start_calibration() {
    cr_ |= CR_ADCAL;
    enter(Phase::Calibrating);
    update_lines();
    if (!clock_coming()) guest_error(diag_, "ADCAL set with the ADC clock stopped; calibration waits for it");
}

void Adc::finish_calibration() {
    cr_ &= ~CR_ADCAL;
    dr_ = kCalibrationFactor;  // CALFACT in DR[6:0]
    phase_ = Phase::Off;
}

void Adc::enable() {
    cr_ |= CR_ADEN;
    enter(Phase::PoweringUp);
    update_lines();
    if (!clock_coming()) guest_error(diag_, "ADEN set with the ADC clock stopped; ADRDY waits for it");
}

void Adc::finish_power_up() {
    isr_ |= ISR_ADRDY;
    phase_ = Phase::Ready;
    // Auto-off: the converter sleeps between conversions and wakes at each start.
    powered_ = false;
    update_lines();
}

void Adc::disable() {
    event_.cancel();
    cr_ &= ~(CR_ADEN | CR_ADDIS | CR_ADSTART);
    phase_ = Phase::Off;
    seq_pos_ = 0;
    powered_ = false;
}

void Adc::start_sequence() {
    if (seq_pos_ == 0) seq_ = sequence();
    if (seq_.empty()) {
        guest_error(diag_, "conversion started with no channel selected in CHSELR");
        return;
    }
    enter(Phase::Starting);
    update_lines();
    if (!clock_coming()) guest_error(diag_, "conversion started with the ADC clock stopped; it waits for it");
}

void Adc::begin_conversion() {
    powered_ = true;
    enter(Phase::Sampling);
}

void Adc::end_sampling() {
    sample_ = convert(channel_volts(seq_[seq_pos_]));
    isr_ |= ISR_EOSMP;
    enter(Phase::Converting);
    update_lines();
}

void Adc::end_conversion() {
    const unsigned channel = seq_[seq_pos_];
    const unsigned bits = resolution_bits();
    std::uint32_t data = sample_;
    if (cfgr1_ & CFGR1_ALIGN) data <<= bits == 6 ? 2 : 16 - bits;  // 6 bits align on the byte
    if (isr_ & ISR_EOC) {
        // Overrun: the unread data stays unless OVRMOD lets the new one overwrite it.
        isr_ |= ISR_OVR;
        if (cfgr1_ & CFGR1_OVRMOD) dr_ = data;
    } else {
        dr_ = data;
    }
    isr_ |= ISR_EOC;
    if (watchdog_fires(channel, sample_ << (12 - bits))) isr_ |= ISR_AWD;

    const bool end_of_sequence = ++seq_pos_ >= seq_.size();
    if (end_of_sequence) {
        isr_ |= ISR_EOS;
        seq_pos_ = 0;
    }
    const bool software = (cfgr1_ & CFGR1_EXTEN) == 0;
    const bool goes_on = !(cfgr1_ & CFGR1_DISCEN) && (!end_of_sequence || (cfgr1_ & CFGR1_CONT));
    if (goes_on) {
        if (end_of_sequence) seq_ = sequence();
        // WAIT: the next conversion starts once the data has been read.
        if (cfgr1_ & CFGR1_WAIT) phase_ = Phase::Waiting;
        else begin_conversion();
    } else {
        phase_ = Phase::Ready;
        // With the software trigger ADSTART drops at the end of the sequence (each conversion in
        // discontinuous mode).
        if (software && (end_of_sequence || (cfgr1_ & CFGR1_DISCEN))) cr_ &= ~CR_ADSTART;
        if (cfgr1_ & CFGR1_AUTOFF) powered_ = false;
        update_trigger_interest();
    }
    update_lines();
}

// ADSTP, or a one-shot DMA that has finished: the conversion in progress is dropped and the
// sequence starts again from its first channel.
void Adc::stop() {
    event_.cancel();
    cr_ &= ~(CR_ADSTART | CR_ADSTP);
    phase_ = Phase::Ready;
    seq_pos_ = 0;
    if (cfgr1_ & CFGR1_AUTOFF) powered_ = false;
    update_trigger_interest();
}

void Adc::trigger_edge(unsigned extsel, bool level) {
    const unsigned exten = (cfgr1_ & CFGR1_EXTEN) >> CFGR1_EXTEN_SHIFT;
    if (exten == 0 || extsel != (cfgr1_ & CFGR1_EXTSEL) >> CFGR1_EXTSEL_SHIFT || !(cr_ & CR_ADSTART)) return;
    const bool wanted = exten == 3 || (exten == 1) == level;
    // A trigger during a conversion, or while WAIT holds unread data, is ignored.
    if (!wanted || phase_ != Phase::Ready) return;
    if ((cfgr1_ & CFGR1_WAIT) && (isr_ & ISR_EOC)) return;
    start_sequence();
    update_lines();
}

void Adc::update_trigger_interest() {
    const bool armed = (cr_ & CR_ADSTART) && (cfgr1_ & CFGR1_EXTEN);
    const unsigned selected = (cfgr1_ & CFGR1_EXTSEL) >> CFGR1_EXTSEL_SHIFT;
    for (unsigned i = 0; i < kTriggers; ++i)
        if (triggers_[i].signal) triggers_[i].signal->set_interest(triggers_[i].listener, armed && i == selected);
}

void Adc::dma_acknowledged(bool end_of_transfer) {
    // One-shot (DMACFG = 0): once the DMA has done its last transfer the ADC stops requesting,
    // drops the conversion in progress and resets the sequence.
    if (!end_of_transfer || !(cfgr1_ & CFGR1_DMAEN) || (cfgr1_ & CFGR1_DMACFG)) return;
    dma_done_ = true;
    if (cr_ & CR_ADSTART) stop();
    update_lines();
}

// ---------------------------------------------------------------------------------------------
// Registers

// Every register changes only at a conversion step's event or a write, except DR, whose read
// clears EOC; the reserved offsets report a finding.
bool Adc::poll_safe(std::uint32_t offset, unsigned /*width*/) const {
    switch (offset) {
        case ISR:
        case IER:
        case CR:
        case CFGR1:
        case CFGR2:
        case SMPR:
        case TR:
        case CHSELR:
        case CCR: return true;
        default: return false;
    }
}

std::uint32_t Adc::read(std::uint32_t reg, unsigned /*width*/) {
    switch (reg) {
        case ISR: return isr_;
        case IER: return ier_;
        case CR: return cr_;
        case CFGR1: return cfgr1_;
        case CFGR2: return cfgr2_;
        case SMPR: return smpr_;
        case TR: return tr_;
        case CHSELR: return chselr_;
        case DR: {
            // Reading the data clears EOC; with WAIT the next conversion may start.
            const std::uint32_t v = dr_;
            isr_ &= ~ISR_EOC;
            if (phase_ == Phase::Waiting) begin_conversion();
            update_lines();
            return v;
        }
        case CCR: return ccr_;
    }
    guest_error(diag_, fmt::format("read of reserved offset 0x{:03X}", reg));
    return 0;
}

bool Adc::check_idle(const char* reg) {
    if (!(cr_ & CR_ADSTART)) return true;
    guest_error(diag_, fmt::format("{} written while ADSTART=1; the write is ignored", reg));
    return false;
}

void Adc::write(std::uint32_t reg, unsigned /*width*/, std::uint32_t value) {
    switch (reg) {
        case ISR:
            isr_ &= ~(value & ISR_ALL);  // rc_w1
            if (!(isr_ & ISR_EOC) && phase_ == Phase::Waiting) begin_conversion();
            break;
        case IER: ier_ = value & ISR_ALL; break;
        case CR: write_cr(value); break;
        case CFGR1:
            if (!check_idle("CFGR1")) break;
            if ((value & CFGR1_CONT) && (value & CFGR1_DISCEN))
                guest_error(diag_, "CONT and DISCEN both set; the manual forbids it");
            if ((value & CFGR1_DMAEN) && !(cfgr1_ & CFGR1_DMAEN)) dma_done_ = false;
            cfgr1_ = value & kCfgr1Writable;
            if (cfgr1_ & CFGR1_AUTOFF) powered_ = false;  // written while idle: asleep
            update_trigger_interest();
            break;
        case CFGR2:
            if (cr_ & CR_ADEN) {
                guest_error(diag_, "CFGR2 written while ADEN=1; the write is ignored");
                break;
            }
            if ((value & CFGR2_CKMODE) == CFGR2_CKMODE) guest_error(diag_, "CKMODE 11 is reserved");
            cfgr2_ = value & CFGR2_CKMODE;
            clock_changed();
            break;
        case SMPR:
            if (check_idle("SMPR")) smpr_ = value & SMPR_SMP;
            break;
        case TR:
            if (check_idle("TR")) tr_ = value & (TR_LT | TR_HT);
            break;
        case CHSELR:
            if (check_idle("CHSELR")) chselr_ = value & CHSELR_ALL;
            break;
        case CCR: ccr_ = value & (CCR_VREFEN | CCR_TSEN | CCR_VBATEN); break;
        case DR: guest_error(diag_, "write to read-only DR"); break;
        default: reserved_write(diag_, reg, value); break;
    }
    update_lines();
}

// CR bits are set by software and cleared by hardware; writing 0 does nothing, nor does writing 1
// to a bit already set (ADC_CR |= ADDIS writes ADEN back: it disables, not re-enables).
void Adc::write_cr(std::uint32_t value) {
    value &= ~(cr_ & (CR_ADEN | CR_ADSTART | CR_ADCAL));
    if (value & CR_ADCAL) {
        if (cr_ & CR_ADEN)
            guest_error(diag_, "ADCAL set while ADEN=1; the manual allows it only with the ADC disabled");
        else if (!(cr_ & CR_ADCAL)) start_calibration();
    }
    if (value & CR_ADSTP) {
        if (cr_ & CR_ADSTART) stop();
    }
    if (value & CR_ADDIS) {
        if (!(cr_ & CR_ADEN)) guest_error(diag_, "ADDIS set while ADEN=0");
        else if (cr_ & CR_ADSTART) guest_error(diag_, "ADDIS set while ADSTART=1; stop the conversions first (ADSTP)");
        else disable();
    }
    if (value & CR_ADEN) {
        if (cr_ & CR_ADCAL) guest_error(diag_, "ADEN set during calibration; ignored");
        else if (!(cr_ & CR_ADEN)) enable();
    }
    if ((value & CR_ADSTART) && !(cr_ & CR_ADSTART)) {
        if (!(cr_ & CR_ADEN) || phase_ == Phase::Off || phase_ == Phase::PoweringUp) {
            guest_error(diag_, "ADSTART set before the ADC is enabled and ready (ADEN, ADRDY); ignored");
        } else {
            // Discontinuous mode goes on from the channel after the last one converted.
            cr_ |= CR_ADSTART;
            dma_done_ = false;
            if ((cfgr1_ & CFGR1_EXTEN) == 0) start_sequence();
            update_trigger_interest();
        }
    }
}

void Adc::update_lines() {
    const bool irq = (isr_ & ier_ & ISR_ALL) != 0;
    // An overrun with OVRMOD = 0 holds the DMA requests until OVR is cleared.
    const bool request = (cfgr1_ & CFGR1_DMAEN) && (isr_ & ISR_EOC) && !dma_done_ &&
                         !((isr_ & ISR_OVR) && !(cfgr1_ & CFGR1_OVRMOD));
    if (irq != irq_level_) {
        irq_level_ = irq;
        irqs_.set_irq_line(irq::kAdc1Comp, irq);
    }
    if (request != dma_level_) {
        dma_level_ = request;
        dma_.set_dma_request(DmaRequest::Adc, request);
    }
    const bool hsi14 = needs_hsi14();
    if (hsi14 != hsi14_wanted_ && request_hsi14_) {
        hsi14_wanted_ = hsi14;
        request_hsi14_(hsi14);
    }
}

}  // namespace ksim
