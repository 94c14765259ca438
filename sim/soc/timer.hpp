#pragma once
// The STM32F051's timers (RM0091: advanced-control TIM1, general-purpose TIM2/TIM3, basic TIM6,
// TIM14, TIM15/16/17) as one model with a configuration per timer: the features a timer lacks
// read as 0 and ignore writes. The counter is computed from board time (CounterPath); the only
// scheduler event is the next update or compare that something depends on: an interrupt or DMA
// request that is enabled, an enabled output, a trigger output someone listens to, a preload
// waiting for the update. A timer that counts with nothing enabled schedules nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"
#include "diag/diagnostics.hpp"
#include "net/net.hpp"
#include "soc/interrupts.hpp"
#include "soc/timer_counter.hpp"
#include "soc/trigger_signal.hpp"
#include "time/clocks.hpp"
#include "time/prescaled_counter.hpp"
#include "time/scheduler.hpp"

namespace ksim {

namespace tim {
// Register offsets.
inline constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14,
                               CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C,
                               RCR = 0x30, CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, CCR4 = 0x40, BDTR = 0x44,
                               DCR = 0x48, DMAR = 0x4C, OR = 0x50;
constexpr std::uint32_t CCR(unsigned ch) { return CCR1 + 4 * (ch - 1); }

inline constexpr std::uint32_t CR1_CEN = 1u << 0, CR1_UDIS = 1u << 1, CR1_URS = 1u << 2, CR1_OPM = 1u << 3,
                               CR1_DIR = 1u << 4, CR1_CMS = 3u << 5, CR1_ARPE = 1u << 7, CR1_CKD = 3u << 8;
inline constexpr unsigned CR1_CMS_SHIFT = 5, CR1_CKD_SHIFT = 8;

inline constexpr std::uint32_t CR2_CCPC = 1u << 0, CR2_CCUS = 1u << 2, CR2_CCDS = 1u << 3, CR2_MMS = 7u << 4,
                               CR2_TI1S = 1u << 7;
inline constexpr unsigned CR2_MMS_SHIFT = 4;
constexpr std::uint32_t CR2_OIS(unsigned ch) { return 1u << (8 + 2 * (ch - 1)); }
constexpr std::uint32_t CR2_OISN(unsigned ch) { return 1u << (9 + 2 * (ch - 1)); }
// MMS values.
inline constexpr unsigned MMS_RESET = 0, MMS_ENABLE = 1, MMS_UPDATE = 2, MMS_COMPARE_PULSE = 3, MMS_OC1REF = 4;

inline constexpr std::uint32_t SMCR_SMS = 7u << 0, SMCR_ECE = 1u << 14;

inline constexpr std::uint32_t DIER_UIE = 1u << 0, DIER_COMIE = 1u << 5, DIER_TIE = 1u << 6, DIER_BIE = 1u << 7,
                               DIER_UDE = 1u << 8, DIER_COMDE = 1u << 13, DIER_TDE = 1u << 14;
constexpr std::uint32_t DIER_CCIE(unsigned ch) { return 1u << ch; }
constexpr std::uint32_t DIER_CCDE(unsigned ch) { return 1u << (8 + ch); }

inline constexpr std::uint32_t SR_UIF = 1u << 0, SR_COMIF = 1u << 5, SR_TIF = 1u << 6, SR_BIF = 1u << 7;
constexpr std::uint32_t SR_CCIF(unsigned ch) { return 1u << ch; }
constexpr std::uint32_t SR_CCOF(unsigned ch) { return 1u << (8 + ch); }

inline constexpr std::uint32_t EGR_UG = 1u << 0, EGR_COMG = 1u << 5, EGR_TG = 1u << 6, EGR_BG = 1u << 7;
constexpr std::uint32_t EGR_CCG(unsigned ch) { return 1u << ch; }

// CCMRx: each register holds two channels, the second 8 bits up.
inline constexpr std::uint32_t CCMR_CCS = 3u << 0, CCMR_OCFE = 1u << 2, CCMR_OCPE = 1u << 3, CCMR_OCM = 7u << 4,
                               CCMR_OCCE = 1u << 7, CCMR_ICPSC = 3u << 2, CCMR_ICF = 0xFu << 4;
inline constexpr unsigned CCMR_OCM_SHIFT = 4, CCMR_ICPSC_SHIFT = 2;
// OCxM values.
inline constexpr unsigned OCM_FROZEN = 0, OCM_ACTIVE = 1, OCM_INACTIVE = 2, OCM_TOGGLE = 3, OCM_FORCE_LOW = 4,
                          OCM_FORCE_HIGH = 5, OCM_PWM1 = 6, OCM_PWM2 = 7;

constexpr std::uint32_t CCER_CCE(unsigned ch) { return 1u << (4 * (ch - 1)); }
constexpr std::uint32_t CCER_CCP(unsigned ch) { return 2u << (4 * (ch - 1)); }
constexpr std::uint32_t CCER_CCNE(unsigned ch) { return 4u << (4 * (ch - 1)); }
constexpr std::uint32_t CCER_CCNP(unsigned ch) { return 8u << (4 * (ch - 1)); }

inline constexpr std::uint32_t BDTR_DTG = 0xFFu, BDTR_LOCK = 3u << 8, BDTR_OSSI = 1u << 10, BDTR_OSSR = 1u << 11,
                               BDTR_BKE = 1u << 12, BDTR_BKP = 1u << 13, BDTR_AOE = 1u << 14,
                               BDTR_MOE = 1u << 15;
}  // namespace tim

// What distinguishes one timer from another.
struct TimerConfig {
    const char* name;
    std::uint32_t base;
    unsigned channels;       // capture/compare channels: 0, 1, 2 or 4
    unsigned complementary;  // channels 1..n with a CHxN output
    bool counter32;          // TIM2
    bool up_down;            // DIR and the centre-aligned modes
    bool repetition;         // RCR
    bool break_dead_time;    // BDTR: MOE, dead time, off-state levels
    bool master;             // MMS and TRGO
    bool slave;              // SMCR
    unsigned irq;            // update (and everything on timers with one line)
    unsigned cc_irq;         // capture/compare (TIM1's own line; else the same as irq)
    std::optional<DmaRequest> up_request;
    std::array<std::optional<DmaRequest>, 4> cc_request;
    bool apb2;               // the APB the timer hangs on (both run at PCLK on this chip)
};

namespace timers {
inline constexpr TimerConfig kTim1{"TIM1", memmap::kTim1, 4, 3, false, true, true, true, true, true,
                                   irq::kTim1BrkUpTrgCom, irq::kTim1Cc, DmaRequest::Tim1Up,
                                   {DmaRequest::Tim1Ch1, DmaRequest::Tim1Ch2, DmaRequest::Tim1Ch3, DmaRequest::Tim1Ch4},
                                   true};
inline constexpr TimerConfig kTim2{"TIM2", memmap::kTim2, 4, 0, true, true, false, false, true, true, irq::kTim2,
                                   irq::kTim2, DmaRequest::Tim2Up,
                                   {DmaRequest::Tim2Ch1, DmaRequest::Tim2Ch2, DmaRequest::Tim2Ch3, DmaRequest::Tim2Ch4},
                                   false};
inline constexpr TimerConfig kTim3{"TIM3", memmap::kTim3, 4, 0, false, true, false, false, true, true, irq::kTim3,
                                   irq::kTim3, DmaRequest::Tim3Up,
                                   {DmaRequest::Tim3Ch1, std::nullopt, DmaRequest::Tim3Ch3, DmaRequest::Tim3Ch4},
                                   false};
inline constexpr TimerConfig kTim6{"TIM6", memmap::kTim6, 0, 0, false, false, false, false, true, false,
                                   irq::kTim6Dac, irq::kTim6Dac, DmaRequest::Tim6Up, {}, false};
inline constexpr TimerConfig kTim14{"TIM14", memmap::kTim14, 1, 0, false, false, false, false, false, false, irq::kTim14,
                                    irq::kTim14, std::nullopt, {}, false};
inline constexpr TimerConfig kTim15{"TIM15", memmap::kTim15, 2, 1, false, false, true, true, true, true, irq::kTim15,
                                    irq::kTim15, DmaRequest::Tim15Up, {DmaRequest::Tim15Ch1}, true};
inline constexpr TimerConfig kTim16{"TIM16", memmap::kTim16, 1, 1, false, false, true, true, false, false, irq::kTim16,
                                    irq::kTim16, DmaRequest::Tim16Up, {DmaRequest::Tim16Ch1}, true};
inline constexpr TimerConfig kTim17{"TIM17", memmap::kTim17, 1, 1, false, false, true, true, false, false, irq::kTim17,
                                    irq::kTim17, DmaRequest::Tim17Up, {DmaRequest::Tim17Ch1}, true};
}  // namespace timers

class Timer : public Peripheral {
public:
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr unsigned kMaxChannels = 4;

    Timer(const TimerConfig& config, Scheduler& scheduler, Clocks& clocks, Diagnostics& diag, InterruptLines& irqs,
          DmaRequestLines& dma);

    // Pins: the OCx (and OCxN) signals towards the pin mux, released (Hi-Z) while the timer does
    // not drive them, and the TIx inputs from it.
    void set_output(unsigned channel, std::function<void(Drive)> fn);
    void set_complementary_output(unsigned channel, std::function<void(Drive)> fn);
    void channel_input(unsigned channel, bool high);
    // The DMA has served one of this timer's requests.
    void dma_acknowledged(DmaRequest request);
    // RCC: the timer's clock gate (enable bit set, reset bit clear). Without its clock the
    // counter and its prescaler stand still and go on from there when the clock comes back.
    void set_clocked(bool clocked);
    // A debugger halt with the timer's DBG_TIMx_STOP set: the same standstill.
    void set_frozen(bool frozen);

    // Internal signals: TRGO (MMS) and the compare/capture event of a channel (TIM1_CC4 for the
    // ADC). Listeners that say they want them make the timer schedule what they need.
    TriggerSignal& trgo() { return trgo_; }
    TriggerSignal& cc_event(unsigned channel) { return cc_event_[channel - 1]; }

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // 16-bit registers take half-word and word accesses; byte accesses are bus errors.
    bool accepts(std::uint32_t offset, unsigned width) const override;
    bool poll_safe(std::uint32_t offset, unsigned width) const override;

    // Derived state.
    const TimerConfig& config() const { return config_; }
    bool counting() const { return (cr1_ & tim::CR1_CEN) != 0; }
    std::uint32_t counter();                 // CNT now
    std::uint64_t kernel_clock_hz() const;   // TIMxCLK: PCLK, or 2 x PCLK when the APB is divided
    bool output(unsigned channel) const { return channels_[channel - 1].out == Drive::High; }
    bool complementary_output(unsigned channel) const { return channels_[channel - 1].out_n == Drive::High; }
    bool scheduled() const { return static_cast<bool>(event_); }

private:
    struct Channel {
        std::uint32_t ccr = 0;          // the active (shadow) compare/capture register
        std::uint32_t ccr_preload = 0;  // what software wrote (OCxPE)
        bool ref = false;               // OCxREF
        bool input = true;              // TIx level
        unsigned ic_count = 0;          // edges towards the capture prescaler
        bool ref_seen = false;          // OCxREF as the outputs last saw it, and since when
        Picos ref_time = 0;
        Drive out = Drive::Release, out_n = Drive::Release;
        std::function<void(Drive)> on_out, on_out_n;
    };

    // Register helpers.
    std::uint32_t read_register(std::uint32_t reg);
    void write_register(std::uint32_t reg, std::uint32_t value);
    void write_cr1(std::uint32_t value);
    void write_egr(std::uint32_t value);
    std::uint32_t counter_mask() const { return config_.counter32 ? 0xFFFF'FFFFu : 0xFFFFu; }
    std::uint32_t ccmr(unsigned ch) const { return (ch <= 2 ? ccmr1_ : ccmr2_) >> (8 * ((ch - 1) & 1)); }
    unsigned ccs(unsigned ch) const { return ccmr(ch) & tim::CCMR_CCS; }
    unsigned ocm(unsigned ch) const { return (ccmr(ch) & tim::CCMR_OCM) >> tim::CCMR_OCM_SHIFT; }
    bool is_output(unsigned ch) const { return ccs(ch) == 0; }
    unsigned mms() const { return config_.master ? (cr2_ & tim::CR2_MMS) >> tim::CR2_MMS_SHIFT : 0; }
    CountMode count_mode() const;
    MatchMoves compare_moves() const;

    // Counting in time.
    void clock_changed();
    bool ticking() const { return counting() && clock_.running(); }
    Picos tick_time(std::uint64_t m) const { return clock_.time_of(anchor_tick_ + m); }
    std::uint64_t ticks_until(Picos t) const;
    void rebuild_path();
    // Brings the counter, the flags and the references up to now; false when no tick was due.
    bool advance();
    void apply_ticks(std::uint64_t m);
    bool update_waits() const;  // something that changes at the next update event
    std::optional<std::uint64_t> next_update_tick() const;
    void update_event(bool from_counter);
    void flag_update();
    void transfer_preloads();
    void restart_prescaler();
    void reload_counter();

    // Compare and capture.
    bool compare_matters(unsigned ch) const;
    bool pwm_ref(unsigned ch, CounterState s) const;
    void compare_match(unsigned ch, std::uint64_t hits);
    void capture(unsigned ch);
    void cc_event_pulse(unsigned ch);

    // Outputs: the one place that turns references and enables into pin levels.
    void update_outputs();
    void drive(Channel& c, Drive d, bool complementary);
    Picos dead_time() const;
    void update_trgo_level();

    // The one place that recomputes the IRQ lines and DMA requests from the flags.
    void update_lines();
    void request_dma(std::optional<DmaRequest> request);
    // The one place that (re)posts the counter's event, at the tick the next one gives.
    void schedule();
    std::optional<std::uint64_t> next_event_tick() const;  // after the anchor
    void post_event(std::uint64_t tick);                    // tick of clock_
    void take_event();

    // The update-only path: while only the update event matters (the counter running up or
    // down, no channel enabled or flagging, no slave mode, repetition or one-pulse mode, nothing
    // waiting for the update), the event takes the update tick itself and posts the next, one
    // period on, and an SR write that clears only UIF just lowers the line.
    bool update_only() const;
    std::uint64_t period() const { return std::uint64_t{arr_active_} + 1; }
    CounterState wrapped_state() const;
    bool anchor_wrapped() const;
    void take_update_only();
    bool clear_update_flag_only(std::uint32_t value);
    bool update_matters() const;
    bool update_signals() const;  // the update raises something someone wants
    bool flag_matters(unsigned ch) const;
    bool ref_matters(unsigned ch) const;
    bool flags_follow_events() const;

    const TimerConfig config_;
    Scheduler& scheduler_;
    Clocks& clocks_;
    Diagnostics& diag_;
    InterruptLines& irqs_;
    DmaRequestLines& dma_;

    std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0;
    std::uint32_t psc_ = 0, psc_active_ = 0, arr_ = 0, arr_active_ = 0, rcr_ = 0, bdtr_ = 0, dcr_ = 0, or_ = 0;
    std::array<Channel, kMaxChannels> channels_{};

    // Time base: the prescaler's ticks of the kernel clock (held by the RCC gate and a debug
    // freeze); the anchor is the last counter tick processed, tick anchor_tick_ of clock_.
    PrescaledCounter clock_;
    std::uint64_t anchor_tick_ = 0;
    CounterState anchor_state_{};
    std::uint32_t rep_ = 0;  // repetition down-counter at the anchor
    CounterPath path_;

    TriggerSignal trgo_;
    std::array<TriggerSignal, kMaxChannels> cc_event_{};
    std::array<bool, 2> irq_level_{};
    std::uint32_t dma_pending_ = 0;  // bit 0 update, bits 1..4 channels
    std::uint32_t dma_level_ = 0;
    PendingEvent event_{scheduler_};
    Picos event_time_ = 0;
    std::uint64_t event_tick_ = 0;  // the tick of clock_ the event is posted for
    bool update_only_ = false;      // as schedule() last found it
    // Dead time: a rising output waits, and is dropped if the reference falls back first.
    std::array<PendingEvent, kMaxChannels> dead_event_{PendingEvent{scheduler_}, PendingEvent{scheduler_},
                                                        PendingEvent{scheduler_}, PendingEvent{scheduler_}};
};

}  // namespace ksim
