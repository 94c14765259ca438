#include "soc/rcc.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

namespace {

// Bits that exist on the STM32F05x (reserved bits read 0 and ignore writes).
constexpr std::uint32_t kCfgrWritable = Rcc::CFGR_SW | Rcc::CFGR_HPRE | Rcc::CFGR_PPRE | Rcc::CFGR_ADCPRE |
                                        Rcc::CFGR_PLLSRC | Rcc::CFGR_PLLMUL | Rcc::CFGR_MCO;
constexpr std::uint32_t kPllConfig = Rcc::CFGR_PLLSRC | Rcc::CFGR_PLLMUL;
constexpr std::uint32_t kCirFlags = 0x3Fu | Rcc::CIR_CSSF;
constexpr std::uint32_t kAhbenrWritable = Rcc::AHBENR_DMAEN | Rcc::AHBENR_SRAMEN | Rcc::AHBENR_FLITFEN |
                                          Rcc::AHBENR_CRCEN | Rcc::AHBENR_IOPAEN | Rcc::AHBENR_IOPBEN |
                                          Rcc::AHBENR_IOPCEN | Rcc::AHBENR_IOPDEN | Rcc::AHBENR_IOPFEN |
                                          Rcc::AHBENR_TSCEN;
constexpr std::uint32_t kAhbrstrWritable = kAhbenrWritable & ~(Rcc::AHBENR_DMAEN | Rcc::AHBENR_SRAMEN |
                                                               Rcc::AHBENR_FLITFEN | Rcc::AHBENR_CRCEN);
constexpr std::uint32_t kApb2Writable = Rcc::APB2ENR_SYSCFGCOMPEN | Rcc::APB2ENR_ADCEN | Rcc::APB2ENR_TIM1EN |
                                        Rcc::APB2ENR_SPI1EN | Rcc::APB2ENR_USART1EN | Rcc::APB2ENR_TIM15EN |
                                        Rcc::APB2ENR_TIM16EN | Rcc::APB2ENR_TIM17EN | Rcc::APB2ENR_DBGMCUEN;
constexpr std::uint32_t kApb1Writable = Rcc::APB1ENR_TIM2EN | Rcc::APB1ENR_TIM3EN | Rcc::APB1ENR_TIM6EN |
                                        Rcc::APB1ENR_TIM14EN | Rcc::APB1ENR_WWDGEN | Rcc::APB1ENR_SPI2EN |
                                        Rcc::APB1ENR_USART2EN | Rcc::APB1ENR_I2C1EN | Rcc::APB1ENR_I2C2EN |
                                        Rcc::APB1ENR_PWREN | Rcc::APB1ENR_DACEN | Rcc::APB1ENR_CECEN;
constexpr std::uint32_t kBdcrWritable =
    Rcc::BDCR_LSEON | Rcc::BDCR_LSEBYP | Rcc::BDCR_LSEDRV | Rcc::BDCR_RTCSEL | Rcc::BDCR_RTCEN;
constexpr std::uint32_t kCsrFlags = 0xFF80'0000u & ~Rcc::CSR_RMVF;
constexpr std::uint32_t kCfgr3Writable = Rcc::CFGR3_USART1SW | Rcc::CFGR3_I2C1SW | Rcc::CFGR3_CECSW | Rcc::CFGR3_ADCSW;

// Where a gate's enable and reset bits live.
struct GateBits {
    std::uint32_t enable_reg;
    std::uint32_t enable_bit;
    std::uint32_t reset_reg;
    std::uint32_t reset_bit;  // 0: the block has no reset bit
};

constexpr GateBits gate_bits(ClockGate gate) {
    switch (gate) {
        case ClockGate::Dma1: return {Rcc::AHBENR, Rcc::AHBENR_DMAEN, Rcc::AHBRSTR, 0};
        case ClockGate::Crc: return {Rcc::AHBENR, Rcc::AHBENR_CRCEN, Rcc::AHBRSTR, 0};
        case ClockGate::GpioA: return {Rcc::AHBENR, Rcc::AHBENR_IOPAEN, Rcc::AHBRSTR, Rcc::AHBRSTR_IOPARST};
        case ClockGate::GpioB: return {Rcc::AHBENR, Rcc::AHBENR_IOPBEN, Rcc::AHBRSTR, Rcc::AHBRSTR_IOPBRST};
        case ClockGate::GpioC: return {Rcc::AHBENR, Rcc::AHBENR_IOPCEN, Rcc::AHBRSTR, Rcc::AHBRSTR_IOPCRST};
        case ClockGate::GpioD: return {Rcc::AHBENR, Rcc::AHBENR_IOPDEN, Rcc::AHBRSTR, Rcc::AHBRSTR_IOPDRST};
        case ClockGate::GpioF: return {Rcc::AHBENR, Rcc::AHBENR_IOPFEN, Rcc::AHBRSTR, Rcc::AHBRSTR_IOPFRST};
        case ClockGate::Syscfg:
            return {Rcc::APB2ENR, Rcc::APB2ENR_SYSCFGCOMPEN, Rcc::APB2RSTR, Rcc::APB2RSTR_SYSCFGRST};
        case ClockGate::Usart1: return {Rcc::APB2ENR, Rcc::APB2ENR_USART1EN, Rcc::APB2RSTR, Rcc::APB2RSTR_USART1RST};
        case ClockGate::Usart2: return {Rcc::APB1ENR, Rcc::APB1ENR_USART2EN, Rcc::APB1RSTR, Rcc::APB1RSTR_USART2RST};
        case ClockGate::Wwdg: return {Rcc::APB1ENR, Rcc::APB1ENR_WWDGEN, Rcc::APB1RSTR, Rcc::APB1RSTR_WWDGRST};
        case ClockGate::Pwr: return {Rcc::APB1ENR, Rcc::APB1ENR_PWREN, Rcc::APB1RSTR, Rcc::APB1RSTR_PWRRST};
        case ClockGate::Adc: return {Rcc::APB2ENR, Rcc::APB2ENR_ADCEN, Rcc::APB2RSTR, Rcc::APB2RSTR_ADCRST};
        case ClockGate::Tim1: return {Rcc::APB2ENR, Rcc::APB2ENR_TIM1EN, Rcc::APB2RSTR, Rcc::APB2RSTR_TIM1RST};
        case ClockGate::Tim15: return {Rcc::APB2ENR, Rcc::APB2ENR_TIM15EN, Rcc::APB2RSTR, Rcc::APB2RSTR_TIM15RST};
        case ClockGate::Tim16: return {Rcc::APB2ENR, Rcc::APB2ENR_TIM16EN, Rcc::APB2RSTR, Rcc::APB2RSTR_TIM16RST};
        case ClockGate::Tim17: return {Rcc::APB2ENR, Rcc::APB2ENR_TIM17EN, Rcc::APB2RSTR, Rcc::APB2RSTR_TIM17RST};
        case ClockGate::Tim2: return {Rcc::APB1ENR, Rcc::APB1ENR_TIM2EN, Rcc::APB1RSTR, Rcc::APB1RSTR_TIM2RST};
        case ClockGate::Tim3: return {Rcc::APB1ENR, Rcc::APB1ENR_TIM3EN, Rcc::APB1RSTR, Rcc::APB1RSTR_TIM3RST};
        case ClockGate::Tim6: return {Rcc::APB1ENR, Rcc::APB1ENR_TIM6EN, Rcc::APB1RSTR, Rcc::APB1RSTR_TIM6RST};
        case ClockGate::Tim14: return {Rcc::APB1ENR, Rcc::APB1ENR_TIM14EN, Rcc::APB1RSTR, Rcc::APB1RSTR_TIM14RST};
    }
    return {};
}

constexpr std::size_t kGates = static_cast<std::size_t>(ClockGate::Tim17) + 1;  // the last gate
constexpr auto kGateBits = [] {
    std::array<GateBits, kGates> table{};
    for (std::size_t g = 0; g < kGates; ++g) table[g] = gate_bits(static_cast<ClockGate>(g));
    return table;
}();

constexpr unsigned kHpreDivider[8] = {2, 4, 8, 16, 64, 128, 256, 512};
constexpr unsigned kPpreDivider[4] = {2, 4, 8, 16};

const char* source_name(unsigned source) {
    switch (source) {
        case Rcc::SW_HSI: return "HSI";
        case Rcc::SW_HSE: return "HSE";
        case Rcc::SW_PLL: return "PLL";
    }
    return "HSI48";
}

}  // namespace

Rcc::Rcc(Scheduler& scheduler, Clocks& clocks, Diagnostics& diag)
    : Peripheral("RCC", kSize), scheduler_(scheduler), clocks_(clocks), diag_(diag) {
    reset();
}

void Rcc::reset() {
    for (unsigned o = 0; o < kOscCount; ++o) cancel_event(static_cast<Osc>(o));
    osc_ = {};
    osc_[kHsi].on = true;
    osc_[kHsi].ready = true;
    sws_ = SW_HSI;
    hsitrim_ = 16;
    hsebyp_ = false;
    csson_ = false;
    cfgr_ = 0;
    cir_ = 0;
    apb2rstr_ = apb1rstr_ = ahbrstr_ = 0;
    ahbenr_ = kAhbenrReset;
    apb2enr_ = apb1enr_ = 0;
    bdcr_ = kBdcrReset;
    csr_flags_ = kCsrReset;
    cfgr2_ = cfgr3_ = 0;
    cr2_ = kCr2Reset;
    hsi14on_ = false;
    update_hsi14();
    overclock_reported_ = false;
    lsi_held_ = false;
    stopped_ = false;
    update();
    notify_clock_changes();
    if (hsi14_listener_) hsi14_listener_();
}

void Rcc::system_reset(ResetCause cause) {
    std::uint32_t flags = csr_flags_;
    switch (cause) {
        case ResetCause::PowerOn: flags = kCsrReset; break;
        case ResetCause::Pin: flags |= CSR_PINRSTF; break;
        case ResetCause::Software:
        case ResetCause::Debugger: flags |= CSR_SFTRSTF | CSR_PINRSTF; break;
        case ResetCause::Iwdg: flags |= CSR_IWDGRSTF | CSR_PINRSTF; break;
        case ResetCause::Wwdg: flags |= CSR_WWDGRSTF | CSR_PINRSTF; break;
        case ResetCause::LowPower: flags |= CSR_LPWRRSTF | CSR_PINRSTF; break;
        case ResetCause::Standby: break;
    }
    const std::uint32_t bdcr = bdcr_;
    reset();
    csr_flags_ = flags;
    if (cause != ResetCause::PowerOn) bdcr_ = bdcr;
}

void Rcc::hold_lsi_on() {
    lsi_held_ = true;
    switch_oscillator(kLsi, true);
}

void Rcc::request_hsi14(bool wanted) {
    adc_wants_hsi14_ = wanted;
    update_hsi14();
}

// HSI14 runs for software (HSI14ON) or for the ADC, unless HSI14DIS refuses the ADC's request.
void Rcc::update_hsi14() {
    switch_oscillator(kHsi14, hsi14on_ || (adc_wants_hsi14_ && !(cr2_ & CR2_HSI14DIS)));
}

void Rcc::enter_stop() {
    if (stopped_) return;
    stopped_ = true;
    // "When exiting Stop mode by issuing an interrupt or a wakeup event, the HSI RC oscillator is
    // selected as system clock"; the PLL and the HSE are off and stay off.
    cfgr_ &= ~CFGR_SW;
    sws_ = SW_HSI;
    switch_oscillator(kPll, false);
    switch_oscillator(kHse, false);
    update();
}

void Rcc::leave_stop() {
    if (!stopped_) return;
    stopped_ = false;
    update();
}

void Rcc::on_peripheral_reset(ClockGate gate, std::function<void()> fn) {
    reset_hooks_.push_back(ResetHook{gate, std::move(fn)});
}

void Rcc::on_clock_change(ClockGate gate, std::function<void(bool clocked)> fn) {
    fn(clocked(gate));
    clock_hooks_.push_back(ClockHook{gate, std::move(fn), clocked(gate)});
}

void Rcc::notify_clock_changes() {
    for (auto& hook : clock_hooks_) {
        const bool now = clocked(hook.gate);
        if (now == hook.clocked) continue;
        hook.clocked = now;
        hook.fn(now);
    }
}

bool Rcc::enabled(ClockGate gate) const {
    const GateBits bits = gate_bits(gate);
    return (read_register(bits.enable_reg) & bits.enable_bit) != 0;
}

bool Rcc::clocked(ClockGate gate) const {
    // Asked on every bus access: the bits come from a table rather than the switch.
    const GateBits& bits = kGateBits[static_cast<std::size_t>(gate)];
    return (read_register(bits.enable_reg) & bits.enable_bit) != 0 &&
           (bits.reset_bit == 0 || (read_register(bits.reset_reg) & bits.reset_bit) == 0);
}

// ---- derived clocks ----

std::uint64_t Rcc::pll_output_hz() const {
    const std::uint64_t mul = std::min<std::uint64_t>(((cfgr_ & CFGR_PLLMUL) >> 18) + 2, 16);
    if (pll_uses_hse()) return kHseHz * mul / ((cfgr2_ & CFGR2_PREDIV) + 1);
    return kHsiHz / 2 * mul;
}

std::uint64_t Rcc::source_hz(unsigned source) const {
    switch (source) {
        case SW_HSI: return kHsiHz;
        case SW_HSE: return kHseHz;
        case SW_PLL: return pll_output_hz();
    }
    return 0;
}

// A source that has stopped (a failed crystal, the PLL it fed) gives no clock at all.
std::uint64_t Rcc::sysclk_hz() const { return source_ready(sws_) ? source_hz(sws_) : 0; }

std::uint64_t Rcc::hclk_hz() const {
    const unsigned hpre = (cfgr_ & CFGR_HPRE) >> 4;
    return hpre < 8 ? sysclk_hz() : sysclk_hz() / kHpreDivider[hpre - 8];
}

std::uint64_t Rcc::pclk_hz() const {
    const unsigned ppre = (cfgr_ & CFGR_PPRE) >> 8;
    return ppre < 4 ? hclk_hz() : hclk_hz() / kPpreDivider[ppre - 4];
}

std::uint64_t Rcc::usart1_clock_hz() const {
    switch (cfgr3_ & CFGR3_USART1SW) {
        case 0: return pclk_hz();
        case 1: return sysclk_hz();
        case 2: return 0;  // LSE: no 32 kHz crystal on this board
    }
    return osc_[kHsi].ready ? kHsiHz : 0;
}

bool Rcc::pll_input_ready() const { return osc_[pll_uses_hse() ? kHse : kHsi].ready; }

bool Rcc::source_ready(unsigned source) const {
    switch (source) {
        case SW_HSI: return osc_[kHsi].ready;
        case SW_HSE: return osc_[kHse].ready;
        case SW_PLL: return osc_[kPll].ready;
    }
    return false;  // HSI48 does not exist on the STM32F05x
}

// "Used directly or indirectly as system clock or selected to become the system clock."
bool Rcc::hsi_in_use() const {
    const unsigned sw = cfgr_ & CFGR_SW;
    const bool pll_wanted = sws_ == SW_PLL || sw == SW_PLL;
    return sws_ == SW_HSI || sw == SW_HSI || (pll_wanted && !pll_uses_hse());
}

bool Rcc::hse_in_use() const { return sws_ == SW_HSE || (sws_ == SW_PLL && pll_uses_hse()); }

bool Rcc::pll_in_use() const { return sws_ == SW_PLL || (cfgr_ & CFGR_SW) == SW_PLL; }

void Rcc::check_pll_config() {
    const std::uint64_t out = pll_output_hz();
    if (out < 16'000'000 || out > kMaxSysclkHz)
        guest_error(diag_,
                     fmt::format("PLL enabled with an output of {} Hz, outside the 16-48 MHz range", out));
}

// ---- oscillators ----

bool Rcc::can_start(Osc o) const {
    // With HSEBYP the oscillator waits for a clock on OSC_IN; this board has a crystal there.
    if (o == kHse) return !hse_fails_ && !hsebyp_;
    if (o == kPll) return pll_input_ready();
    return true;
}

Picos Rcc::startup_time(Osc o) const {
    switch (o) {
        case kHsi: return kHsiStartup;
        case kHse: return kHseStartup;
        case kPll: return kPllLock;
        case kLsi: return kLsiStartup;
        case kHsi14: return kHsi14Startup;
        case kOscCount: break;
    }
    return 0;
}

Picos Rcc::stop_time(Osc o) const {
    switch (o) {
        case kHsi: return cycles_to_ps(6, kHsiHz);
        case kHse: return cycles_to_ps(6, kHseHz);
        case kLsi: return cycles_to_ps(3, kLsiHz);
        case kHsi14: return cycles_to_ps(6, kHsi14Hz);
        case kPll:
        case kOscCount: break;
    }
    return 0;
}

void Rcc::cancel_event(Osc o) {
    auto& s = osc_[o];
    if (s.event) {
        scheduler_.cancel(*s.event);
        s.event.reset();
    }
}

void Rcc::schedule_ready(Osc o, Picos delay, bool ready) {
    cancel_event(o);
    osc_[o].event = scheduler_.after(delay, [this, o, ready] {
        osc_[o].event.reset();
        if (ready && !can_start(o)) return;
        osc_[o].ready = ready;
        ready_changed(o);
    });
}

void Rcc::switch_oscillator(Osc o, bool on) {
    auto& s = osc_[o];
    if (s.on == on) return;
    s.on = on;
    cancel_event(o);
    if (o == kPll) {
        // The PLL unlocks at once; update() starts its lock when its input is ready.
        s.ready = false;
        return;
    }
    if (on && !s.ready && can_start(o)) schedule_ready(o, startup_time(o), true);
    if (!on && s.ready) schedule_ready(o, stop_time(o), false);
}

void Rcc::ready_changed(Osc o) {
    if (osc_[o].ready) {
        static constexpr std::uint32_t kFlag[kOscCount] = {CIR_HSIRDYF, CIR_HSERDYF, CIR_PLLRDYF, CIR_LSIRDYF,
                                                           CIR_HSI14RDYF};
        if ((cir_ & (kFlag[o] << 8)) != 0) cir_ |= kFlag[o];
    }
    update();
    if (o == kHsi14 && hsi14_listener_) hsi14_listener_();
}

void Rcc::update() {
    auto& pll = osc_[kPll];
    if (pll.on && !pll_input_ready()) {
        cancel_event(kPll);
        pll.ready = false;
    } else if (pll.on && !pll.ready && !pll.event) {
        schedule_ready(kPll, kPllLock, true);
    }

    // A switch happens only to a ready source; a source selected before it is ready takes over
    // when it becomes ready.
    const unsigned target = cfgr_ & CFGR_SW;
    if (target != sws_ && source_ready(target)) sws_ = target;

    const std::uint64_t sysclk = sysclk_hz();
    if (sysclk > kMaxSysclkHz && !overclock_reported_)
        guest_error(diag_,
                     fmt::format("SYSCLK from the {} is {} Hz, above the 48 MHz maximum", source_name(sws_), sysclk));
    overclock_reported_ = sysclk > kMaxSysclkHz;
    if (stopped_) {
        clocks_.set(0, 0, 0);
    } else {
        clocks_.set(sysclk, hclk_hz(), pclk_hz());
    }

    if (lines_) {
        lines_->set_irq_line(kIrq, (cir_ & 0x3Fu) != 0);
        // CSSF has no enable bit: it drives the NMI for as long as it is set.
        lines_->set_nmi_line((cir_ & CIR_CSSF) != 0);
    }
}

// ---- registers ----

std::uint32_t Rcc::read_register(std::uint32_t reg) const {
    switch (reg) {
        case CR:
            return (osc_[kHsi].on ? CR_HSION : 0) | (osc_[kHsi].ready ? CR_HSIRDY : 0) | (hsitrim_ << 3) |
                   (kHsiCal << 8) | (osc_[kHse].on ? CR_HSEON : 0) | (osc_[kHse].ready ? CR_HSERDY : 0) |
                   (hsebyp_ ? CR_HSEBYP : 0) | (csson_ ? CR_CSSON : 0) | (osc_[kPll].on ? CR_PLLON : 0) |
                   (osc_[kPll].ready ? CR_PLLRDY : 0);
        case CFGR: return cfgr_ | (sws_ << 2) | ((cfgr2_ & 1u) << 17);
        case CIR: return cir_;
        case APB2RSTR: return apb2rstr_;
        case APB1RSTR: return apb1rstr_;
        case AHBENR: return ahbenr_;
        case APB2ENR: return apb2enr_;
        case APB1ENR: return apb1enr_;
        case BDCR: return bdcr_;  // LSERDY never rises: no 32 kHz crystal on this board
        case CSR:
            return csr_flags_ | (osc_[kLsi].on ? CSR_LSION : 0) | (osc_[kLsi].ready ? CSR_LSIRDY : 0);
        case AHBRSTR: return ahbrstr_;
        case CFGR2: return cfgr2_;
        case CFGR3: return cfgr3_;
        case CR2: return cr2_ | (hsi14on_ ? CR2_HSI14ON : 0) | (osc_[kHsi14].ready ? CR2_HSI14RDY : 0);
    }
    return 0;
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned width) {
    return lanes::from_word(offset, width, read_register(lanes::word_offset(offset)));
}

bool Rcc::poll_safe(std::uint32_t offset, unsigned /*width*/) const { return lanes::word_offset(offset) <= CR2; }

void Rcc::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    const std::uint32_t reg = lanes::word_offset(offset);
    write_register(reg, lanes::merge(read_register(reg), offset, width, value));
}

void Rcc::write_register(std::uint32_t reg, std::uint32_t v) {
    switch (reg) {
        case CR: write_cr(v); return;
        case CFGR: write_cfgr(v); return;
        case CIR: {
            const std::uint32_t cleared = ((v & CIR_RDYC) >> 16) | ((v & CIR_CSSC) ? CIR_CSSF : 0);
            cir_ = ((cir_ & kCirFlags) & ~cleared) | (v & CIR_RDYIE);
            update();
            return;
        }
        case APB2RSTR: write_reset_register(APB2RSTR, kApb2Writable, v); return;
        case APB1RSTR: write_reset_register(APB1RSTR, kApb1Writable, v); return;
        case AHBRSTR: write_reset_register(AHBRSTR, kAhbrstrWritable, v); return;
        case AHBENR:
            ahbenr_ = v & kAhbenrWritable;
            notify_clock_changes();
            return;
        case APB2ENR:
            apb2enr_ = v & kApb2Writable;
            notify_clock_changes();
            return;
        case APB1ENR:
            apb1enr_ = v & kApb1Writable;
            notify_clock_changes();
            return;
        case BDCR:
            if (v & BDCR_BDRST) {
                bdcr_ = kBdcrReset | BDCR_BDRST;
            } else {
                std::uint32_t next = v & kBdcrWritable;
                // RTCSEL is fixed once chosen, until an RTC domain reset.
                if ((bdcr_ & BDCR_RTCSEL) != 0) next = (next & ~BDCR_RTCSEL) | (bdcr_ & BDCR_RTCSEL);
                bdcr_ = next;
            }
            return;
        case CSR:
            if (v & CSR_RMVF) csr_flags_ = 0;
            csr_flags_ &= kCsrFlags;
            switch_oscillator(kLsi, (v & CSR_LSION) != 0 || lsi_held_);
            update();
            return;
        case CFGR2: write_cfgr2(v); return;
        case CFGR3: cfgr3_ = v & kCfgr3Writable; return;
        case CR2:
            cr2_ = (cr2_ & CR2_HSI14CAL) | (v & (CR2_HSI14DIS | CR2_HSI14TRIM));
            hsi14on_ = (v & CR2_HSI14ON) != 0;
            update_hsi14();
            update();
            return;
    }
    reserved_write(diag_, reg, v);
}

void Rcc::write_cr(std::uint32_t v) {
    bool hsion = (v & CR_HSION) != 0;
    bool hseon = (v & CR_HSEON) != 0;
    bool pllon = (v & CR_PLLON) != 0;
    if (!hsion && hsi_in_use()) {
        hsion = true;
        guest_error(diag_, "HSION cannot be cleared while the HSI feeds (or is selected for) SYSCLK");
    }
    if (!hseon && hse_in_use()) {
        hseon = true;
        guest_error(diag_, "HSEON cannot be cleared while the HSE feeds SYSCLK");
    }
    if (!pllon && pll_in_use()) {
        pllon = true;
        guest_error(diag_, "PLLON cannot be cleared while the PLL is (or is selected as) SYSCLK");
    }
    hsitrim_ = (v & CR_HSITRIM) >> 3;
    csson_ = (v & CR_CSSON) != 0;
    const bool bypass = (v & CR_HSEBYP) != 0;
    if (bypass != hsebyp_) {
        if (!osc_[kHse].on && !osc_[kHse].ready)
            hsebyp_ = bypass;
        else
            guest_error(diag_, "HSEBYP written while the HSE is on: ignored");
    }
    if (hseon && !osc_[kHse].on && hsebyp_)
        guest_error(diag_,
                     "HSE enabled in bypass mode, but the board has a crystal and no external clock: "
                     "HSERDY will not rise");
    const bool pll_was_on = osc_[kPll].on;
    switch_oscillator(kHsi, hsion);
    switch_oscillator(kHse, hseon);
    switch_oscillator(kPll, pllon);
    if (pllon && !pll_was_on) check_pll_config();
    update();
}

void Rcc::write_cfgr(std::uint32_t v) {
    std::uint32_t next = v & kCfgrWritable;
    const std::uint32_t xtpre = (v & CFGR_PLLXTPRE) ? 1u : 0u;
    if (osc_[kPll].on) {
        // "Once the PLL is enabled, these parameters cannot be changed."
        if (((next ^ cfgr_) & kPllConfig) != 0 || xtpre != (cfgr2_ & 1u))
            guest_error(diag_, "PLLSRC/PLLXTPRE/PLLMUL written while PLLON is set: ignored");
        next = (next & ~kPllConfig) | (cfgr_ & kPllConfig);
    } else {
        cfgr2_ = (cfgr2_ & ~1u) | xtpre;
    }
    if ((next & CFGR_SW) == 3 && (cfgr_ & CFGR_SW) != 3)
        guest_error(diag_, "SW = 11 selects the HSI48, which the STM32F05x does not have");
    cfgr_ = next;
    update();
}

void Rcc::write_cfgr2(std::uint32_t v) {
    const std::uint32_t prediv = v & CFGR2_PREDIV;
    if (osc_[kPll].on) {
        if (prediv != (cfgr2_ & CFGR2_PREDIV))
            guest_error(diag_, "PREDIV written while PLLON is set: ignored");
        return;
    }
    cfgr2_ = prediv;
    update();
}

void Rcc::write_reset_register(std::uint32_t reg, std::uint32_t mask, std::uint32_t value) {
    std::uint32_t& bits = reg == AHBRSTR ? ahbrstr_ : reg == APB2RSTR ? apb2rstr_ : apb1rstr_;
    const std::uint32_t next = value & mask;
    const std::uint32_t rising = next & ~bits;
    bits = next;
    for (const auto& hook : reset_hooks_) {
        const GateBits gate = gate_bits(hook.gate);
        if (gate.reset_reg == reg && (rising & gate.reset_bit) != 0) hook.fn();
    }
    notify_clock_changes();  // a block held in reset stops
}

void Rcc::fail_hse_at(Picos t) {
    scheduler_.at(t, [this] { hse_failed(); });
}

void Rcc::hse_failed() {
    hse_fails_ = true;
    auto& hse = osc_[kHse];
    if (!hse.ready) {
        cancel_event(kHse);  // a start-up under way never completes
        return;
    }
    const bool fed_sysclk = hse_in_use();
    hse.ready = false;
    if (csson_) {
        // Clock security (RM0091, "Clock security system"): CSSF and the NMI, the HSE switched
        // off, and a SYSCLK taken from it, directly or through the PLL, back on the HSI (HSION
        // and SW set by hardware), the PLL off with it.
        cir_ |= CIR_CSSF;
        switch_oscillator(kHse, false);
        if (fed_sysclk) {
            if (sws_ == SW_PLL) switch_oscillator(kPll, false);
            cfgr_ &= ~CFGR_SW;
            switch_oscillator(kHsi, true);
        }
    } else if (fed_sysclk) {
        guest_error(diag_,
                     "the HSE feeding SYSCLK failed with CSSON clear: the chip has no clock");
    }
    update();
}

}  // namespace ksim
