#pragma once
// Reset and clock control of the STM32F051: the clock tree (HSI, the 8 MHz HSE crystal, the PLL,
// the SYSCLK switch, the AHB and APB prescalers), the peripheral clock gates and reset bits.
// Oscillator start-up and PLL lock are scheduler events; SYSCLK, HCLK and PCLK are published
// through Clocks whenever they change.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "diag/diagnostics.hpp"
#include "time/clocks.hpp"
#include "soc/interrupts.hpp"
#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"
#include "time/scheduler.hpp"

namespace ksim {

enum class ClockGate {
    Dma1, Crc, GpioA, GpioB, GpioC, GpioD, GpioF, Syscfg, Usart1, Usart2, Wwdg, Pwr,
    Adc, Tim1, Tim2, Tim3, Tim6, Tim14, Tim15, Tim16, Tim17,
};

// What caused a reset; a system reset sets RCC_CSR's flags by it (RM0091 6.1.2, 6.4.10).
enum class ResetCause {
    PowerOn,   // power-on or brown-out: PORRSTF and PINRSTF
    Pin,       // NRST pulled low (the board's reset button): PINRSTF
    Software,  // AIRCR.SYSRESETREQ
    Debugger,  // a debugger's reset request, which is SYSRESETREQ too
    Iwdg,
    Wwdg,
    LowPower,  // Stop or Standby entered with the option bits that make it a reset
    Standby,   // a wake-up from Standby: a power reset of the core domain, no flag of its own
};

class Rcc : public Peripheral {
public:
    static constexpr std::uint32_t kBase = memmap::kRcc;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr unsigned kIrq = 4;  // RCC_CRS

    // Register offsets.
    static constexpr std::uint32_t CR = 0x00;
    static constexpr std::uint32_t CFGR = 0x04;
    static constexpr std::uint32_t CIR = 0x08;
    static constexpr std::uint32_t APB2RSTR = 0x0C;
    static constexpr std::uint32_t APB1RSTR = 0x10;
    static constexpr std::uint32_t AHBENR = 0x14;
    static constexpr std::uint32_t APB2ENR = 0x18;
    static constexpr std::uint32_t APB1ENR = 0x1C;
    static constexpr std::uint32_t BDCR = 0x20;
    static constexpr std::uint32_t CSR = 0x24;
    static constexpr std::uint32_t AHBRSTR = 0x28;
    static constexpr std::uint32_t CFGR2 = 0x2C;
    static constexpr std::uint32_t CFGR3 = 0x30;
    static constexpr std::uint32_t CR2 = 0x34;

    // RCC_CR
    static constexpr std::uint32_t CR_HSION = 1u << 0;
    static constexpr std::uint32_t CR_HSIRDY = 1u << 1;
    static constexpr std::uint32_t CR_HSITRIM = 0x1Fu << 3;
    static constexpr std::uint32_t CR_HSICAL = 0xFFu << 8;
    static constexpr std::uint32_t CR_HSEON = 1u << 16;
    static constexpr std::uint32_t CR_HSERDY = 1u << 17;
    static constexpr std::uint32_t CR_HSEBYP = 1u << 18;
    static constexpr std::uint32_t CR_CSSON = 1u << 19;
    static constexpr std::uint32_t CR_PLLON = 1u << 24;
    static constexpr std::uint32_t CR_PLLRDY = 1u << 25;

    // RCC_CFGR (the STM32F05x subset: no PLLSRC[0], MCOPRE, PLLNODIV)
    static constexpr std::uint32_t CFGR_SW = 0x3u << 0;
    static constexpr std::uint32_t CFGR_SWS = 0x3u << 2;
    static constexpr std::uint32_t CFGR_HPRE = 0xFu << 4;
    static constexpr std::uint32_t CFGR_PPRE = 0x7u << 8;
    static constexpr std::uint32_t CFGR_ADCPRE = 1u << 14;
    static constexpr std::uint32_t CFGR_PLLSRC = 1u << 16;  // 0: HSI/2, 1: HSE/PREDIV
    static constexpr std::uint32_t CFGR_PLLXTPRE = 1u << 17;  // the same bit as CFGR2.PREDIV[0]
    static constexpr std::uint32_t CFGR_PLLMUL = 0xFu << 18;
    static constexpr std::uint32_t CFGR_MCO = 0x7u << 24;
    // SW / SWS values
    static constexpr unsigned SW_HSI = 0;
    static constexpr unsigned SW_HSE = 1;
    static constexpr unsigned SW_PLL = 2;

    // RCC_CIR: ready flags, their interrupt enables (+8) and clear bits (+16)
    static constexpr std::uint32_t CIR_LSIRDYF = 1u << 0;
    static constexpr std::uint32_t CIR_LSERDYF = 1u << 1;
    static constexpr std::uint32_t CIR_HSIRDYF = 1u << 2;
    static constexpr std::uint32_t CIR_HSERDYF = 1u << 3;
    static constexpr std::uint32_t CIR_PLLRDYF = 1u << 4;
    static constexpr std::uint32_t CIR_HSI14RDYF = 1u << 5;
    static constexpr std::uint32_t CIR_CSSF = 1u << 7;
    static constexpr std::uint32_t CIR_RDYIE = 0x3Fu << 8;
    static constexpr std::uint32_t CIR_RDYC = 0x3Fu << 16;
    static constexpr std::uint32_t CIR_CSSC = 1u << 23;

    // RCC_AHBENR / AHBRSTR
    static constexpr std::uint32_t AHBENR_DMAEN = 1u << 0;
    static constexpr std::uint32_t AHBENR_SRAMEN = 1u << 2;
    static constexpr std::uint32_t AHBENR_FLITFEN = 1u << 4;
    static constexpr std::uint32_t AHBENR_CRCEN = 1u << 6;
    static constexpr std::uint32_t AHBENR_IOPAEN = 1u << 17;
    static constexpr std::uint32_t AHBENR_IOPBEN = 1u << 18;
    static constexpr std::uint32_t AHBENR_IOPCEN = 1u << 19;
    static constexpr std::uint32_t AHBENR_IOPDEN = 1u << 20;
    static constexpr std::uint32_t AHBENR_IOPFEN = 1u << 22;
    static constexpr std::uint32_t AHBENR_TSCEN = 1u << 24;
    static constexpr std::uint32_t AHBRSTR_IOPARST = 1u << 17;
    static constexpr std::uint32_t AHBRSTR_IOPBRST = 1u << 18;
    static constexpr std::uint32_t AHBRSTR_IOPCRST = 1u << 19;
    static constexpr std::uint32_t AHBRSTR_IOPDRST = 1u << 20;
    static constexpr std::uint32_t AHBRSTR_IOPFRST = 1u << 22;

    // RCC_APB2ENR / APB2RSTR
    static constexpr std::uint32_t APB2ENR_SYSCFGCOMPEN = 1u << 0;
    static constexpr std::uint32_t APB2ENR_ADCEN = 1u << 9;
    static constexpr std::uint32_t APB2ENR_TIM1EN = 1u << 11;
    static constexpr std::uint32_t APB2ENR_SPI1EN = 1u << 12;
    static constexpr std::uint32_t APB2ENR_USART1EN = 1u << 14;
    static constexpr std::uint32_t APB2ENR_TIM15EN = 1u << 16;
    static constexpr std::uint32_t APB2ENR_TIM16EN = 1u << 17;
    static constexpr std::uint32_t APB2ENR_TIM17EN = 1u << 18;
    static constexpr std::uint32_t APB2ENR_DBGMCUEN = 1u << 22;
    // APB2RSTR and APB1RSTR keep each block's reset bit where its enable bit is.
    static constexpr std::uint32_t APB2RSTR_SYSCFGRST = 1u << 0;
    static constexpr std::uint32_t APB2RSTR_ADCRST = 1u << 9;
    static constexpr std::uint32_t APB2RSTR_TIM1RST = 1u << 11;
    static constexpr std::uint32_t APB2RSTR_USART1RST = 1u << 14;
    static constexpr std::uint32_t APB2RSTR_TIM15RST = 1u << 16;
    static constexpr std::uint32_t APB2RSTR_TIM16RST = 1u << 17;
    static constexpr std::uint32_t APB2RSTR_TIM17RST = 1u << 18;

    // RCC_APB1ENR / APB1RSTR
    static constexpr std::uint32_t APB1ENR_TIM2EN = 1u << 0;
    static constexpr std::uint32_t APB1ENR_TIM3EN = 1u << 1;
    static constexpr std::uint32_t APB1ENR_TIM6EN = 1u << 4;
    static constexpr std::uint32_t APB1ENR_TIM14EN = 1u << 8;
    static constexpr std::uint32_t APB1ENR_WWDGEN = 1u << 11;
    static constexpr std::uint32_t APB1ENR_SPI2EN = 1u << 14;
    static constexpr std::uint32_t APB1ENR_USART2EN = 1u << 17;
    static constexpr std::uint32_t APB1ENR_I2C1EN = 1u << 21;
    static constexpr std::uint32_t APB1ENR_I2C2EN = 1u << 22;
    static constexpr std::uint32_t APB1ENR_PWREN = 1u << 28;
    static constexpr std::uint32_t APB1ENR_DACEN = 1u << 29;
    static constexpr std::uint32_t APB1ENR_CECEN = 1u << 30;
    static constexpr std::uint32_t APB1RSTR_TIM2RST = 1u << 0;
    static constexpr std::uint32_t APB1RSTR_TIM3RST = 1u << 1;
    static constexpr std::uint32_t APB1RSTR_TIM6RST = 1u << 4;
    static constexpr std::uint32_t APB1RSTR_TIM14RST = 1u << 8;
    static constexpr std::uint32_t APB1RSTR_WWDGRST = 1u << 11;
    static constexpr std::uint32_t APB1RSTR_USART2RST = 1u << 17;
    static constexpr std::uint32_t APB1RSTR_PWRRST = 1u << 28;

    // RCC_BDCR
    static constexpr std::uint32_t BDCR_LSEON = 1u << 0;
    static constexpr std::uint32_t BDCR_LSERDY = 1u << 1;
    static constexpr std::uint32_t BDCR_LSEBYP = 1u << 2;
    static constexpr std::uint32_t BDCR_LSEDRV = 0x3u << 3;
    static constexpr std::uint32_t BDCR_RTCSEL = 0x3u << 8;
    static constexpr std::uint32_t BDCR_RTCEN = 1u << 15;
    static constexpr std::uint32_t BDCR_BDRST = 1u << 16;

    // RCC_CSR
    static constexpr std::uint32_t CSR_LSION = 1u << 0;
    static constexpr std::uint32_t CSR_LSIRDY = 1u << 1;
    static constexpr std::uint32_t CSR_V18PWRRSTF = 1u << 23;
    static constexpr std::uint32_t CSR_RMVF = 1u << 24;
    static constexpr std::uint32_t CSR_OBLRSTF = 1u << 25;
    static constexpr std::uint32_t CSR_PINRSTF = 1u << 26;
    static constexpr std::uint32_t CSR_PORRSTF = 1u << 27;
    static constexpr std::uint32_t CSR_SFTRSTF = 1u << 28;
    static constexpr std::uint32_t CSR_IWDGRSTF = 1u << 29;
    static constexpr std::uint32_t CSR_WWDGRSTF = 1u << 30;
    static constexpr std::uint32_t CSR_LPWRRSTF = 1u << 31;

    // RCC_CFGR2 / CFGR3 / CR2
    static constexpr std::uint32_t CFGR2_PREDIV = 0xFu << 0;
    static constexpr std::uint32_t CFGR3_USART1SW = 0x3u << 0;
    static constexpr std::uint32_t CFGR3_I2C1SW = 1u << 4;
    static constexpr std::uint32_t CFGR3_CECSW = 1u << 6;
    static constexpr std::uint32_t CFGR3_ADCSW = 1u << 8;
    static constexpr std::uint32_t CR2_HSI14ON = 1u << 0;
    static constexpr std::uint32_t CR2_HSI14RDY = 1u << 1;
    static constexpr std::uint32_t CR2_HSI14DIS = 1u << 2;
    static constexpr std::uint32_t CR2_HSI14TRIM = 0x1Fu << 3;
    static constexpr std::uint32_t CR2_HSI14CAL = 0xFFu << 8;

    // Factory calibration bytes: the manual leaves them undefined (XX); any fixed value will do.
    static constexpr std::uint32_t kHsiCal = 0x40;
    static constexpr std::uint32_t kHsi14Cal = 0x40;

    // Reset values (RM0091 6.4): CR 0x0000XX83, AHBENR 0x14 (SRAM and FLITF clocks on), BDCR 0x18
    // (LSEDRV high), CSR after a power-on reset: PORRSTF and PINRSTF, CR2 0xXX00XX80.
    static constexpr std::uint32_t kCrReset = (kHsiCal << 8) | (16u << 3) | CR_HSIRDY | CR_HSION;
    static constexpr std::uint32_t kAhbenrReset = AHBENR_SRAMEN | AHBENR_FLITFEN;
    static constexpr std::uint32_t kBdcrReset = BDCR_LSEDRV;
    static constexpr std::uint32_t kCsrReset = CSR_PORRSTF | CSR_PINRSTF;
    static constexpr std::uint32_t kCr2Reset = (kHsi14Cal << 8) | (16u << 3);

    // Oscillators and timings. HSE start-up: tSU(HSE) of the STM32F051 datasheet, typically 2 ms
    // for an 8 MHz crystal; PLL lock: tLOCK, at most 200 us; HSI and HSI14 start-up: 2 us at
    // most; LSI start-up: 85 us at most. An oscillator switched off clears its ready flag after
    // 6 of its own cycles (3 for the LSI), as the register descriptions say.
    static constexpr std::uint64_t kHsiHz = 8'000'000;
    static constexpr std::uint64_t kHseHz = 8'000'000;
    static constexpr std::uint64_t kLsiHz = 40'000;
    static constexpr std::uint64_t kHsi14Hz = 14'000'000;
    static constexpr std::uint64_t kMaxSysclkHz = 48'000'000;
    static constexpr Picos kHseStartup = 2 * kPsPerMs;
    static constexpr Picos kPllLock = 200 * kPsPerUs;
    static constexpr Picos kHsiStartup = 2 * kPsPerUs;
    static constexpr Picos kHsi14Startup = 2 * kPsPerUs;
    static constexpr Picos kLsiStartup = 85 * kPsPerUs;

    Rcc(Scheduler& scheduler, Clocks& clocks, Diagnostics& diag);

    // The crystal never starts: HSERDY stays low after HSEON (takes effect for start-ups that
    // have not completed yet).
    void set_hse_fails(bool fails) { hse_fails_ = fails; }
    // The crystal stops at `t`, running or not, and never starts again. With CSSON set the clock
    // security system sets CSSF, raises the NMI and takes SYSCLK back to the HSI; without it a
    // SYSCLK that came from the crystal stops.
    void fail_hse_at(Picos t);
    // Where the ready interrupts (RCC_CIR) go; without it they only set their flags.
    void set_interrupt_lines(InterruptLines& lines) { lines_ = &lines; }
    // Called when software sets the reset bit of a block (the block goes back to reset state).
    void on_peripheral_reset(ClockGate gate, std::function<void()> fn);
    // Called (at once, then on every change) with whether a block's clock runs: its enable bit
    // set and its reset bit clear.
    void on_clock_change(ClockGate gate, std::function<void(bool clocked)> fn);

    bool enabled(ClockGate gate) const;
    bool clocked(ClockGate gate) const;
    // HSI14, the ADC's own clock (RCC_CR2 HSI14ON/HSI14RDY), and who hears it start and stop.
    bool hsi14_ready() const { return osc_[kHsi14].ready; }
    // Whether HSI14 is switched on (running or starting), by HSI14ON or by the ADC's request.
    bool hsi14_on() const { return osc_[kHsi14].on; }
    // The ADC interface asks for HSI14 while it needs its dedicated clock; the oscillator starts
    // for it (and HSI14RDY follows) unless RCC_CR2.HSI14DIS forbids it. HSI14ON keeps software's value.
    void request_hsi14(bool wanted);
    void on_hsi14_change(std::function<void()> fn) { hsi14_listener_ = std::move(fn); }

    std::uint64_t sysclk_hz() const;
    std::uint64_t hclk_hz() const;
    std::uint64_t pclk_hz() const;
    // The clock USART1 counts with (CFGR3.USART1SW): PCLK unless software chose another.
    std::uint64_t usart1_clock_hz() const;
    // Output of the PLL as configured now (whether it runs or not).
    std::uint64_t pll_output_hz() const;
    unsigned system_clock_switch_status() const { return sws_; }

    // Power-on reset: CSR shows PORRSTF and PINRSTF.
    void reset() override;
    // A system reset: registers back to reset values, except the CSR reset flags, which gain the
    // cause's flag (and PINRSTF: an internal reset drives NRST low), and the RTC domain (BDCR).
    void system_reset(ResetCause cause);

    // The IWDG, once started, keeps the LSI running whatever LSION says (until a reset).
    void hold_lsi_on();
    // Stop mode: the PLL and the HSE stop, HSI is selected for the wake-up, and SYSCLK, HCLK and
    // PCLK are 0 until leave_stop().
    void enter_stop();
    void leave_stop();
    bool stopped() const { return stopped_; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // Ready flags change when an oscillator's start or stop event runs, everything else by
    // writes: every register is safe to poll.
    bool poll_safe(std::uint32_t offset, unsigned width) const override;

private:
    enum Osc : unsigned { kHsi, kHse, kPll, kLsi, kHsi14, kOscCount };
    struct Oscillator {
        bool on = false;
        bool ready = false;
        std::optional<Scheduler::EventId> event;  // pending change of `ready`
    };

    std::uint32_t read_register(std::uint32_t reg) const;
    void write_register(std::uint32_t reg, std::uint32_t value);
    void write_cr(std::uint32_t value);
    void write_cfgr(std::uint32_t value);
    void write_cfgr2(std::uint32_t value);
    void write_reset_register(std::uint32_t reg, std::uint32_t mask, std::uint32_t value);
    void notify_clock_changes();
    void hse_failed();
    void update_hsi14();

    // Oscillator state machine: switches `o` on or off, scheduling the change of its ready flag.
    void switch_oscillator(Osc o, bool on);
    void schedule_ready(Osc o, Picos delay, bool ready);
    void cancel_event(Osc o);
    void ready_changed(Osc o);
    bool can_start(Osc o) const;
    Picos startup_time(Osc o) const;
    Picos stop_time(Osc o) const;

    bool pll_uses_hse() const { return (cfgr_ & CFGR_PLLSRC) != 0; }
    bool pll_input_ready() const;
    bool source_ready(unsigned source) const;
    std::uint64_t source_hz(unsigned source) const;
    bool hsi_in_use() const;
    bool hse_in_use() const;
    bool pll_in_use() const;
    void check_pll_config();

    // Recomputes everything that follows from the state: PLL lock, the SYSCLK switch, the
    // published clocks and the interrupt line.
    void update();

    Scheduler& scheduler_;
    Clocks& clocks_;
    Diagnostics& diag_;
    InterruptLines* lines_ = nullptr;
    bool hse_fails_ = false;

    std::array<Oscillator, kOscCount> osc_{};
    unsigned sws_ = SW_HSI;
    std::uint32_t hsitrim_ = 16;
    bool hsebyp_ = false;
    bool csson_ = false;
    std::uint32_t cfgr_ = 0;  // without SWS and PLLXTPRE (which lives in cfgr2_)
    std::uint32_t cir_ = 0;   // flags and enables
    std::uint32_t apb2rstr_ = 0;
    std::uint32_t apb1rstr_ = 0;
    std::uint32_t ahbenr_ = kAhbenrReset;
    std::uint32_t apb2enr_ = 0;
    std::uint32_t apb1enr_ = 0;
    std::uint32_t bdcr_ = kBdcrReset;
    std::uint32_t csr_flags_ = kCsrReset;
    std::uint32_t ahbrstr_ = 0;
    std::uint32_t cfgr2_ = 0;
    std::uint32_t cfgr3_ = 0;
    std::uint32_t cr2_ = kCr2Reset;  // HSI14DIS, HSI14TRIM and HSI14CAL; HSI14RDY from osc_
    bool hsi14on_ = false;           // software's HSI14ON
    bool adc_wants_hsi14_ = false;   // the ADC interface's request (a wire: no reset of its own)
    bool overclock_reported_ = false;
    bool lsi_held_ = false;
    bool stopped_ = false;

    struct ResetHook {
        ClockGate gate;
        std::function<void()> fn;
    };
    std::vector<ResetHook> reset_hooks_;
    struct ClockHook {
        ClockGate gate;
        std::function<void(bool)> fn;
        bool clocked;
    };
    std::vector<ClockHook> clock_hooks_;
    std::function<void()> hsi14_listener_;
};

}  // namespace ksim
