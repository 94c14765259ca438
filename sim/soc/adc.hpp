#pragma once
// The STM32F051's ADC (RM0091, ADC chapter): 12-bit successive approximation over channels 0-15
// on pins, the temperature sensor (16), VREFINT (17) and VBAT/2 (18). Power-up (ADEN, ADRDY after
// the stabilisation time), calibration, the clock (HSI14, PCLK/2, PCLK/4), single, continuous,
// discontinuous and scan conversions in both directions, software and timer triggers, sample
// times and resolution giving each conversion's length, alignment, the flags with OVRMOD, the
// analog watchdog, DMA one-shot and circular, wait and auto-off. Each step of a conversion is a
// scheduler event; while a clock it needs is stopped the step stands still.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"
#include "diag/diagnostics.hpp"
#include "soc/interrupts.hpp"
#include "soc/trigger_signal.hpp"
#include "time/clocks.hpp"
#include "time/scheduler.hpp"

namespace ksim {

namespace adc {
// Register offsets (CCR is the common register, at 0x308 in the ADC's block).
inline constexpr std::uint32_t ISR = 0x00, IER = 0x04, CR = 0x08, CFGR1 = 0x0C, CFGR2 = 0x10, SMPR = 0x14,
                               TR = 0x20, CHSELR = 0x28, DR = 0x40, CCR = 0x308;

inline constexpr std::uint32_t ISR_ADRDY = 1u << 0, ISR_EOSMP = 1u << 1, ISR_EOC = 1u << 2, ISR_EOS = 1u << 3,
                               ISR_OVR = 1u << 4, ISR_AWD = 1u << 7;
inline constexpr std::uint32_t ISR_ALL = ISR_ADRDY | ISR_EOSMP | ISR_EOC | ISR_EOS | ISR_OVR | ISR_AWD;
// IER bits sit where their flags do.
inline constexpr std::uint32_t IER_ADRDYIE = ISR_ADRDY, IER_EOSMPIE = ISR_EOSMP, IER_EOCIE = ISR_EOC,
                               IER_EOSIE = ISR_EOS, IER_OVRIE = ISR_OVR, IER_AWDIE = ISR_AWD;

inline constexpr std::uint32_t CR_ADEN = 1u << 0, CR_ADDIS = 1u << 1, CR_ADSTART = 1u << 2, CR_ADSTP = 1u << 4,
                               CR_ADCAL = 1u << 31;

inline constexpr std::uint32_t CFGR1_DMAEN = 1u << 0, CFGR1_DMACFG = 1u << 1, CFGR1_SCANDIR = 1u << 2,
                               CFGR1_RES = 3u << 3, CFGR1_ALIGN = 1u << 5, CFGR1_EXTSEL = 7u << 6,
                               CFGR1_EXTEN = 3u << 10, CFGR1_OVRMOD = 1u << 12, CFGR1_CONT = 1u << 13,
                               CFGR1_WAIT = 1u << 14, CFGR1_AUTOFF = 1u << 15, CFGR1_DISCEN = 1u << 16,
                               CFGR1_AWDSGL = 1u << 22, CFGR1_AWDEN = 1u << 23, CFGR1_AWDCH = 0x1Fu << 26;
inline constexpr unsigned CFGR1_RES_SHIFT = 3, CFGR1_EXTSEL_SHIFT = 6, CFGR1_EXTEN_SHIFT = 10,
                          CFGR1_AWDCH_SHIFT = 26;

inline constexpr std::uint32_t CFGR2_CKMODE = 3u << 30;
inline constexpr unsigned CFGR2_CKMODE_SHIFT = 30;
inline constexpr std::uint32_t SMPR_SMP = 7u;
inline constexpr std::uint32_t TR_LT = 0xFFFu, TR_HT = 0xFFFu << 16;
inline constexpr std::uint32_t CHSELR_ALL = 0x7FFFFu;
inline constexpr std::uint32_t CCR_VREFEN = 1u << 22, CCR_TSEN = 1u << 23, CCR_VBATEN = 1u << 24;

inline constexpr unsigned kTempSensorChannel = 16, kVrefintChannel = 17, kVbatChannel = 18, kChannels = 19;
// EXTSEL on the STM32F05x: TRG0 TIM1_TRGO, TRG1 TIM1_CC4, TRG2 TIM2_TRGO, TRG3 TIM3_TRGO,
// TRG4 TIM15_TRGO (5-7 reserved).
inline constexpr unsigned kTriggers = 8;
}  // namespace adc

class Adc : public Peripheral {
public:
    static constexpr std::uint32_t kBase = memmap::kAdc;
    static constexpr std::uint32_t kSize = memmap::kBlockSize;
    // The registers are written as words: a narrower write is reported and reaches them with its
    // data on every lane, as the APB bridge makes it; a narrower read returns the addressed lanes.
    static constexpr AccessWidths kWidths{
        .impl_min = 4, .report_narrow_writes = true, .narrow_reason = "ADC registers are written as words"};
    static constexpr std::uint64_t kHsi14Hz = 14'000'000;
    // Datasheet, ADC characteristics (in ADC clock cycles): calibration 83, stabilisation after
    // ADEN or an auto-off wake-up 14 (taken as the same power-up time). Trigger latency: 5.5 PCLK
    // cycles at PCLK/2, 10.5 at PCLK/4; with HSI14 2.5 to 3.5 ADC cycles of resynchronisation, of
    // which this model takes the middle, 3.
    static constexpr unsigned kCalibrationCycles = 83;
    static constexpr unsigned kStabilizationCycles = 14;
    // The factor calibration leaves in DR[6:0] (chip-specific; a fixed value here).
    static constexpr std::uint32_t kCalibrationFactor = 0x12;
    // Typical internal references; the calibration values in system memory follow them.
    static constexpr double kDefaultVdda = 3.3, kDefaultVbat = 3.0, kDefaultDieCelsius = 25.0;

    Adc(Scheduler& scheduler, Clocks& clocks, Diagnostics& diag, InterruptLines& irqs, DmaRequestLines& dma);

    // Outside world.
    void set_pin_volts(std::function<double(unsigned channel)> fn) { pin_volts_ = std::move(fn); }
    // Whether the pin of channel 0-15 is in analog mode (GPIO MODER = 11).
    void set_pin_analog(std::function<bool(unsigned channel)> fn) { pin_analog_ = std::move(fn); }
    // Whether HSI14 runs (RCC_CR2 HSI14ON/HSI14RDY); the dedicated clock stops the ADC otherwise.
    void set_hsi14_running(std::function<bool()> fn);
    // The interface's request for HSI14 while it needs its dedicated clock (CKMODE = 00 and
    // calibrating, or enabled and not asleep in auto-off), and whether HSI14 is on (running or
    // starting) once asked: RCC honours the request unless RCC_CR2.HSI14DIS is set.
    void set_hsi14_request(std::function<void(bool wanted)> request, std::function<bool()> switched_on);
    // RCC: the ADC's clock gate (APB2ENR.ADCEN set, its reset bit clear).
    void set_clocked(bool clocked);
    // Called when a clock the ADC may run on starts or stops (HSI14; PCLK is heard by itself).
    void clock_changed();
    void set_die_temperature(double celsius) {
        die_celsius_at_ = [celsius](Picos) { return celsius; };
    }
    void set_die_temperature(std::function<double(Picos)> celsius_at) { die_celsius_at_ = std::move(celsius_at); }
    void set_vdda(double volts) { vdda_ = volts; }
    void set_vbat(double volts) { vbat_ = volts; }
    // External trigger input `extsel` (0..7) is this signal.
    void connect_trigger(unsigned extsel, TriggerSignal& signal);
    // The DMA has moved one conversion; `end_of_transfer` when its channel is done (one-shot).
    void dma_acknowledged(bool end_of_transfer);

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    bool poll_safe(std::uint32_t offset, unsigned width) const override;

    // Derived state.
    std::uint64_t adc_clock_hz() const;  // 0 when the selected clock does not run
    unsigned resolution_bits() const;
    // Sampling plus conversion, in half ADC clock cycles (SMP + 12.5, 11.5, 9.5 or 7.5 cycles).
    unsigned conversion_half_cycles() const;
    // The volts a channel presents to the sampling capacitor now.
    double channel_volts(unsigned channel);
    bool converting() const { return phase_ == Phase::Sampling || phase_ == Phase::Converting; }
    std::uint32_t isr() const { return isr_; }

private:
    enum class Phase : std::uint8_t { Off, Calibrating, PoweringUp, Ready, Starting, Sampling, Converting, Waiting };

    void write_cr(std::uint32_t value);
    bool check_idle(const char* reg);
    // Whether the ADC clock runs now or is on its way (HSI14 starting for the interface's request).
    bool clock_coming() const;
    bool needs_hsi14() const;

    // Sequencing.
    std::vector<unsigned> sequence() const;
    void start_calibration();
    void finish_calibration();
    void enable();
    void finish_power_up();
    void disable();
    void start_sequence();
    void begin_conversion();
    void end_sampling();
    void end_conversion();
    void stop();
    void trigger_edge(unsigned extsel, bool level);
    void update_trigger_interest();
    // The time of `half_cycles` of the ADC clock.
    Picos adc_time(std::uint64_t half_cycles) const;
    Picos latency() const;
    static bool timed(Phase phase);
    Picos phase_time() const;
    void enter(Phase phase);
    void post(Picos when);
    std::uint32_t convert(double volts) const;
    bool watchdog_fires(unsigned channel, std::uint32_t code12) const;

    // The one place that recomputes the lines out: the IRQ, the DMA request and the HSI14 request.
    void update_lines();

    Scheduler& scheduler_;
    Clocks& clocks_;
    Diagnostics& diag_;
    InterruptLines& irqs_;
    DmaRequestLines& dma_;
    std::function<double(unsigned)> pin_volts_;
    std::function<bool(unsigned)> pin_analog_;
    std::function<bool()> hsi14_running_;
    std::function<void(bool)> request_hsi14_;
    std::function<bool()> hsi14_on_;
    std::function<double(Picos)> die_celsius_at_ = [](Picos) { return kDefaultDieCelsius; };
    double vdda_ = kDefaultVdda;
    double vbat_ = kDefaultVbat;

    std::uint32_t isr_ = 0, ier_ = 0, cr_ = 0, cfgr1_ = 0, cfgr2_ = 0, smpr_ = 0, tr_ = 0, chselr_ = 0, dr_ = 0,
                  ccr_ = 0;

    Phase phase_ = Phase::Off;
    PendingEvent event_{scheduler_};
    Picos event_due_ = 0;
    std::optional<Picos> left_;  // what a timed phase had left when the clocks stopped
    bool clocked_ = true;
    bool running_ = true;
    std::vector<unsigned> seq_;   // the sequence being converted
    std::size_t seq_pos_ = 0;     // next channel in it (discontinuous mode keeps it between triggers)
    std::uint32_t sample_ = 0;    // the code taken at the end of sampling
    bool dma_done_ = false;       // one-shot DMA has finished: no more requests
    bool powered_ = false;        // auto-off: the converter is awake

    struct TriggerInput {
        TriggerSignal* signal = nullptr;
        std::size_t listener = 0;
    };
    std::array<TriggerInput, adc::kTriggers> triggers_{};
    bool irq_level_ = false;
    bool dma_level_ = false;
    bool hsi14_wanted_ = false;
};

}  // namespace ksim
