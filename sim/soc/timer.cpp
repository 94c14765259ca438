#include "soc/timer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

using namespace tim;

namespace {

constexpr std::uint32_t kSrCompareFlags = 0x1Eu;  // CCxIF
constexpr std::uint32_t kSrChannelFlags = kSrCompareFlags | 0x1E00u;
constexpr std::uint32_t kDierChannelDma = 0x1E00u;  // CCxDE

bool match_mode(unsigned m) { return m == OCM_ACTIVE || m == OCM_INACTIVE || m == OCM_TOGGLE; }
bool pwm_mode(unsigned m) { return m == OCM_PWM1 || m == OCM_PWM2; }

void keep_earliest(std::optional<std::uint64_t>& best, std::optional<std::uint64_t> m) {
    if (m && (!best || *m < *best)) best = m;
}

}  // namespace

Timer::Timer(const TimerConfig& config, Scheduler& scheduler, Clocks& clocks, Diagnostics& diag,
             InterruptLines& irqs, DmaRequestLines& dma)
    : Peripheral(config.name, kSize),
      config_(config),
      scheduler_(scheduler),
      clocks_(clocks),
      diag_(diag),
      irqs_(irqs),
      dma_(dma) {
    clock_.reset(scheduler_.now(), kernel_clock_hz(), 1);
    clocks_.subscribe([this] { clock_changed(); });
    auto rethink = [this] {
        advance();
        update_outputs();
        schedule();
    };
    trgo_.on_interest_changed(rethink);
    for (auto& e : cc_event_) e.on_interest_changed(rethink);
    reset();
}

void Timer::reset() {
    event_.cancel();
    update_only_ = false;
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = 0;
    psc_ = psc_active_ = rcr_ = bdtr_ = dcr_ = or_ = 0;
    arr_ = arr_active_ = counter_mask();
    for (PendingEvent& e : dead_event_) e.cancel();
    for (auto& c : channels_) {
        Channel fresh;
        fresh.on_out = std::move(c.on_out);
        fresh.on_out_n = std::move(c.on_out_n);
        fresh.out = c.out;
        fresh.out_n = c.out_n;
        c = std::move(fresh);
    }
    // The gate and a freeze are the RCC's and the debugger's: the reset leaves them.
    clock_.set_divisor(scheduler_.now(), 1);
    restart_prescaler();
    anchor_state_ = {};
    rep_ = 0;
    rebuild_path();
    dma_pending_ = 0;
    update_outputs();
    update_lines();
}

std::uint64_t Timer::kernel_clock_hz() const {
    // RM0091 clock tree: the timers run at PCLK when the APB prescaler is 1, else at twice PCLK.
    const std::uint64_t pclk = clocks_.pclk_hz();
    return pclk == clocks_.hclk_hz() ? pclk : 2 * pclk;
}

// The prescaler counts kernel-clock cycles: across a change of clock, or a stop, the cycles
// already counted towards the next tick are kept (the prescaled counter's one rule). The ticks
// due at the old rate are taken first.
void Timer::set_clocked(bool clocked) {
    advance();
    clock_.set_gated(scheduler_.now(), !clocked);
    schedule();
}

void Timer::set_frozen(bool frozen) {
    advance();
    clock_.set_frozen(scheduler_.now(), frozen);
    schedule();
}

void Timer::clock_changed() {
    const std::uint64_t hz = kernel_clock_hz();
    if (hz == clock_.rate_hz()) return;
    advance();
    clock_.set_rate(scheduler_.now(), hz);
    schedule();
}

void Timer::set_output(unsigned channel, std::function<void(Drive)> fn) {
    Channel& c = channels_[channel - 1];
    c.on_out = std::move(fn);
    if (c.on_out) c.on_out(c.out);
}

void Timer::set_complementary_output(unsigned channel, std::function<void(Drive)> fn) {
    Channel& c = channels_[channel - 1];
    c.on_out_n = std::move(fn);
    if (c.on_out_n) c.on_out_n(c.out_n);
}

CountMode Timer::count_mode() const {
    if (!config_.up_down) return CountMode::Up;
    if (cr1_ & CR1_CMS) return CountMode::Center;
    return (cr1_ & CR1_DIR) ? CountMode::Down : CountMode::Up;
}

// Centre-aligned modes 1, 2, 3: output-compare flags while counting down, up, or both.
MatchMoves Timer::compare_moves() const {
    switch ((cr1_ & CR1_CMS) >> CR1_CMS_SHIFT) {
        case 1: return MatchMoves::Down;
        case 2: return MatchMoves::Up;
        default: return MatchMoves::Any;
    }
}

// ---------------------------------------------------------------------------------------------
// The counter in time

std::uint64_t Timer::ticks_until(Picos t) const {
    if (!ticking()) return 0;
    const std::uint64_t n = clock_.count_at(t);
    return n > anchor_tick_ ? n - anchor_tick_ : 0;
}

void Timer::rebuild_path() { path_ = CounterPath(count_mode(), arr_active_, counter_mask(), anchor_state_); }

bool Timer::update_waits() const {
    if (cr1_ & CR1_OPM) return true;
    if (arr_active_ != arr_ || psc_active_ != psc_) return true;
    if (config_.break_dead_time && (bdtr_ & BDTR_AOE) && !(bdtr_ & BDTR_MOE)) return true;
    for (unsigned ch = 1; ch <= config_.channels; ++ch) {
        const Channel& c = channels_[ch - 1];
        if (is_output(ch) && c.ccr != c.ccr_preload) return true;
    }
    return false;
}

std::optional<std::uint64_t> Timer::next_update_tick() const {
    if (cr1_ & CR1_UDIS) return std::nullopt;
    return path_.wrap_after(0, std::uint64_t{rep_} + 1);
}

bool Timer::advance() {
    if (!ticking()) return false;
    const Picos now = scheduler_.now();
    if (now < tick_time(1)) return false;  // no tick since the anchor
    bool moved = false;
    for (;;) {
        const std::uint64_t n = ticks_until(now);
        if (n == 0) return moved;
        // An update that changes the counting itself is taken on its own tick.
        if (update_waits()) {
            if (const auto u = next_update_tick(); u && *u < n) {
                apply_ticks(*u);
                moved = true;
                continue;
            }
        }
        apply_ticks(n);
        return true;
    }
}

// Ticks 1..m after the anchor: flags, references and the repetition counter; m becomes the anchor.
void Timer::apply_ticks(std::uint64_t m) {
    const std::uint64_t wraps = path_.wraps_between(0, m);
    const MatchMoves moves = compare_moves();
    for (unsigned ch = 1; ch <= config_.channels; ++ch) {
        if (!compare_matters(ch)) continue;
        const std::uint32_t ccr = channels_[ch - 1].ccr;
        const std::uint64_t hits = path_.hits_between(0, m, ccr, MatchMoves::Any);
        if (hits == 0) continue;
        const std::uint64_t flagged = moves == MatchMoves::Any ? hits : path_.hits_between(0, m, ccr, moves);
        compare_match(ch, hits);
        if (flagged != 0) {
            sr_ |= SR_CCIF(ch);
            if ((dier_ & DIER_CCDE(ch)) && !(cr2_ & CR2_CCDS)) dma_pending_ |= 1u << ch;
            cc_event_pulse(ch);
        }
    }
    std::uint64_t updates = 0;
    if (wraps != 0) {
        const std::uint64_t period = (config_.repetition ? std::uint64_t{rcr_} : 0) + 1;
        if (wraps > rep_) {
            updates = 1 + (wraps - rep_ - 1) / period;
            rep_ = static_cast<std::uint32_t>(period - 1 - (wraps - rep_ - 1) % period);
        } else {
            rep_ -= static_cast<std::uint32_t>(wraps);
        }
    }
    anchor_state_ = path_.at(m);
    anchor_tick_ += m;
    rebuild_path();
    if (updates != 0 && !(cr1_ & CR1_UDIS)) update_event(true);
}

// An update event: from an overflow/underflow (the repetition counter at 0) or from UG.
void Timer::update_event(bool from_counter) {
    // URS = 1: only counter overflows/underflows set UIF and request DMA.
    if (from_counter || !(cr1_ & CR1_URS)) flag_update();
    transfer_preloads();
    if (config_.break_dead_time && (bdtr_ & BDTR_AOE)) bdtr_ |= BDTR_MOE;
    if (mms() == MMS_UPDATE) trgo_.pulse();
    // One-pulse mode: the counter stops at the update event.
    if (from_counter && (cr1_ & CR1_OPM)) {
        cr1_ &= ~CR1_CEN;
        if (mms() == MMS_ENABLE) trgo_.set(false);
    }
}

// UIF and the DMA requests that come with it (the channels' too with CCDS).
void Timer::flag_update() {
    sr_ |= SR_UIF;
    if (dier_ & DIER_UDE) dma_pending_ |= 1u;
    if (cr2_ & CR2_CCDS) dma_pending_ |= (dier_ & kDierChannelDma) >> 8;
}

void Timer::transfer_preloads() {
    const bool arr_changes = arr_active_ != arr_;
    arr_active_ = arr_;
    // The update comes at a tick, with the prescaler empty: the new division starts there.
    if (psc_active_ != psc_) clock_.set_divisor_at_tick(anchor_tick_, std::uint64_t{psc_} + 1);
    psc_active_ = psc_;
    for (unsigned ch = 1; ch <= config_.channels; ++ch)
        if (is_output(ch)) channels_[ch - 1].ccr = channels_[ch - 1].ccr_preload;
    if (config_.repetition) rep_ = rcr_;
    if (arr_changes) rebuild_path();
}

// The prescaler counter restarts: the next tick is a whole prescaler period from now.
void Timer::restart_prescaler() {
    clock_.restart_prescaler(scheduler_.now());
    anchor_tick_ = clock_.count_at(scheduler_.now());
}

// UG: the counter restarts from 0 (up, centre-aligned) or from ARR (down).
void Timer::reload_counter() {
    anchor_state_.cnt = count_mode() == CountMode::Down ? arr_active_ : 0;
    anchor_state_.down = count_mode() == CountMode::Down;
    rebuild_path();
}

std::uint32_t Timer::counter() {
    advance();
    return anchor_state_.cnt;
}

// ---------------------------------------------------------------------------------------------
// Compare and capture

// A match changes something: the flag is clear, the reference moves, or a request or signal
// follows every match.
bool Timer::compare_matters(unsigned ch) const {
    if (!is_output(ch)) return false;
    return !(sr_ & SR_CCIF(ch)) || match_mode(ocm(ch)) || ((dier_ & DIER_CCDE(ch)) && !(cr2_ & CR2_CCDS)) ||
           cc_event_[ch - 1].wanted() || (ch == 1 && mms() == MMS_COMPARE_PULSE && trgo_.wanted());
}

bool Timer::pwm_ref(unsigned ch, CounterState s) const {
    const std::uint32_t ccr = channels_[ch - 1].ccr;
    // PWM mode 1: active while CNT < CCR counting up, while CNT <= CCR counting down.
    const bool active = s.down ? s.cnt <= ccr : s.cnt < ccr;
    return ocm(ch) == OCM_PWM1 ? active : !active;
}

void Timer::compare_match(unsigned ch, std::uint64_t hits) {
    Channel& c = channels_[ch - 1];
    switch (ocm(ch)) {
        case OCM_ACTIVE: c.ref = true; break;
        case OCM_INACTIVE: c.ref = false; break;
        case OCM_TOGGLE: c.ref = c.ref != ((hits & 1u) != 0); break;
        default: break;
    }
}

void Timer::cc_event_pulse(unsigned ch) {
    cc_event_[ch - 1].pulse();
    // Compare pulse: TRGO pulses whenever CC1IF is to be set, even if it already is.
    if (ch == 1 && mms() == MMS_COMPARE_PULSE) trgo_.pulse();
}

void Timer::capture(unsigned ch) {
    advance();
    channels_[ch - 1].ccr = anchor_state_.cnt;
    if (sr_ & SR_CCIF(ch)) sr_ |= SR_CCOF(ch);
    sr_ |= SR_CCIF(ch);
    if ((dier_ & DIER_CCDE(ch)) && !(cr2_ & CR2_CCDS)) dma_pending_ |= 1u << ch;
    cc_event_pulse(ch);
}

void Timer::channel_input(unsigned channel, bool high) {
    Channel& in = channels_[channel - 1];
    if (in.input == high) return;
    in.input = high;
    // CCxS = 01 captures TIx, CCxS = 10 the other input of the pair (TI2 for IC1, TI1 for IC2, ...).
    for (unsigned ch = 1; ch <= config_.channels; ++ch) {
        const unsigned source = ccs(ch) == 1 ? ch : ccs(ch) == 2 ? ((ch - 1) ^ 1u) + 1 : 0;
        if (source != channel || !(ccer_ & CCER_CCE(ch))) continue;
        const bool p = (ccer_ & CCER_CCP(ch)) != 0, np = (ccer_ & CCER_CCNP(ch)) != 0;
        const bool wanted = (p && np) || (high != p);  // 00 rising, 01 falling, 11 both edges
        if (!wanted) continue;
        Channel& c = channels_[ch - 1];
        const unsigned divider = 1u << ((ccmr(ch) & CCMR_ICPSC) >> CCMR_ICPSC_SHIFT);
        if (++c.ic_count % divider != 0) continue;
        c.ic_count = 0;
        capture(ch);
    }
    update_lines();
    schedule();
}

// ---------------------------------------------------------------------------------------------
// Outputs

Picos Timer::dead_time() const {
    const std::uint32_t dtg = bdtr_ & BDTR_DTG;
    const std::uint64_t dts = 1ull << ((cr1_ & CR1_CKD) >> CR1_CKD_SHIFT);  // tDTS in tCK_INT
    std::uint64_t steps = 0;
    if ((dtg & 0x80u) == 0) steps = dtg * dts;
    else if ((dtg & 0xC0u) == 0x80u) steps = (64 + (dtg & 0x3Fu)) * 2 * dts;
    else if ((dtg & 0xE0u) == 0xC0u) steps = (32 + (dtg & 0x1Fu)) * 8 * dts;
    else steps = (32 + (dtg & 0x1Fu)) * 16 * dts;
    return clock_.running() ? cycles_to_ps(steps, clock_.rate_hz()) : 0;
}

void Timer::drive(Channel& c, Drive d, bool complementary) {
    Drive& out = complementary ? c.out_n : c.out;
    if (out == d) return;
    out = d;
    auto& fn = complementary ? c.on_out_n : c.on_out;
    if (fn) fn(d);
}

void Timer::update_outputs() {
    const Picos now = scheduler_.now();
    const bool moe = (bdtr_ & BDTR_MOE) != 0;
    for (unsigned ch = 1; ch <= config_.channels; ++ch) {
        Channel& c = channels_[ch - 1];
        const bool output = is_output(ch);
        if (output) {
            const unsigned m = ocm(ch);
            if (pwm_mode(m)) c.ref = pwm_ref(ch, anchor_state_);
            else if (m == OCM_FORCE_LOW) c.ref = false;
            else if (m == OCM_FORCE_HIGH) c.ref = true;
        }
        if (c.ref != c.ref_seen) {
            c.ref_seen = c.ref;
            c.ref_time = now;
        }
        const bool e = output && (ccer_ & CCER_CCE(ch));
        const bool ne = output && ch <= config_.complementary && (ccer_ & CCER_CCNE(ch));
        const bool p = (ccer_ & CCER_CCP(ch)) != 0, np = (ccer_ & CCER_CCNP(ch)) != 0;
        // An output the timer does not enable is not driven (Hi-Z).
        auto level = [](bool high) { return high ? Drive::High : Drive::Low; };
        Drive oc = Drive::Release, ocn = Drive::Release;
        if (!config_.break_dead_time) {
            if (e) oc = level(c.ref != p);
        } else if (moe) {
            const bool ossr = (bdtr_ & BDTR_OSSR) != 0;
            if (e && ne) {
                // Complementary pair: the rising edge of each waits for the dead time.
                const Picos dt = dead_time();
                const bool settled = now >= c.ref_time + dt;
                oc = level((c.ref && settled) != p);
                ocn = level((!c.ref && settled) != np);
                PendingEvent& dead_event = dead_event_[ch - 1];
                dead_event.cancel();
                if (!settled)
                    dead_event.at(c.ref_time + dt, [this, &dead_event] {
                        dead_event.fired();
                        update_outputs();
                    });
            } else {
                // One side enabled: it follows OCxREF; the other shows its inactive level with
                // OSSR = 1.
                if (e) oc = level(c.ref != p);
                else if (ne && ossr) oc = level(p);
                if (ne) ocn = level(c.ref != np);
                else if (e && ossr && ch <= config_.complementary) ocn = level(np);
            }
        } else if ((bdtr_ & BDTR_OSSI) && (e || ne)) {
            // MOE = 0, OSSI = 1: the idle levels.
            oc = level((cr2_ & CR2_OIS(ch)) != 0);
            if (ch <= config_.complementary) ocn = level((cr2_ & CR2_OISN(ch)) != 0);
        }
        drive(c, oc, false);
        drive(c, ocn, true);
    }
    update_trgo_level();
}

void Timer::update_trgo_level() {
    const unsigned m = mms();
    if (m == MMS_ENABLE) trgo_.set(counting());
    else if (m >= MMS_OC1REF && m - MMS_OC1REF < config_.channels) trgo_.set(channels_[m - MMS_OC1REF].ref);
}

// ---------------------------------------------------------------------------------------------
// Lines and the event

void Timer::update_lines() {
    // Each interrupt enable sits at its flag's bit (UIE 0, CCxIE x, COMIE 5, TIE 6, BIE 7), and
    // DIER holds only the enables the timer has.
    const std::uint32_t raised = sr_ & dier_;
    const bool up = (raised & (SR_UIF | SR_COMIF | SR_TIF | SR_BIF)) != 0;
    const bool cc = (raised & kSrCompareFlags) != 0;
    const std::array<bool, 2> levels = config_.cc_irq == config_.irq ? std::array<bool, 2>{up || cc, false}
                                                                     : std::array<bool, 2>{up, cc};
    const std::array<unsigned, 2> lines{config_.irq, config_.cc_irq};
    for (unsigned i = 0; i < 2; ++i) {
        if (levels[i] == irq_level_[i]) continue;
        irq_level_[i] = levels[i];
        irqs_.set_irq_line(lines[i], levels[i]);
    }

    // UDE and CCxDE sit 8 bits above their requests' bits in dma_pending_; DIER holds them only
    // for the requests the timer has.
    const std::uint32_t level = dma_pending_ & (dier_ >> 8) & 0x1Fu;
    const std::uint32_t changed = level ^ dma_level_;
    dma_level_ = level;
    if (changed & 1u) dma_.set_dma_request(*config_.up_request, level & 1u);
    for (unsigned ch = 1; ch <= config_.channels; ++ch)
        if (changed & (1u << ch)) dma_.set_dma_request(*config_.cc_request[ch - 1], (level >> ch) & 1u);
}

void Timer::dma_acknowledged(DmaRequest request) {
    if (config_.up_request == request) dma_pending_ &= ~1u;
    for (unsigned ch = 1; ch <= config_.channels; ++ch)
        if (config_.cc_request[ch - 1] == request) dma_pending_ &= ~(1u << ch);
    update_lines();
}

void Timer::schedule() {
    update_only_ = update_only();
    const std::optional<std::uint64_t> m = next_event_tick();
    if (!m) {
        event_.cancel();
        return;
    }
    post_event(anchor_tick_ + *m);
}

void Timer::post_event(std::uint64_t tick) {
    const Picos when = clock_.time_of(tick);
    event_tick_ = tick;
    if (event_ && when == event_time_) return;  // already posted there
    event_time_ = when;
    event_.at(when, [this] {
        event_.fired();
        if (update_only_) take_update_only();
        else take_event();
    });
}

void Timer::take_event() {
    advance();
    clock_.keep_near(tick_time(0));
    update_outputs();
    update_lines();
    schedule();
}

// ---------------------------------------------------------------------------------------------
// The update-only path

// Every tick but the update changes only CNT, which is computed when read; the update changes
// the flags, the requests and TRGO, never the pins (no channel is enabled, none is in a mode
// whose reference moves).
bool Timer::update_only() const {
    if (!ticking() || path_.blocked() || update_waits()) return false;
    if (cr1_ & (CR1_OPM | CR1_UDIS | CR1_CMS)) return false;
    if (config_.repetition && (rcr_ != 0 || rep_ != 0)) return false;
    if (config_.slave && (smcr_ & SMCR_SMS)) return false;
    for (unsigned ch = 1; ch <= config_.channels; ++ch) {
        if (dier_ & (DIER_CCIE(ch) | DIER_CCDE(ch))) return false;
        if (ccer_ & (CCER_CCE(ch) | CCER_CCNE(ch))) return false;
        if (is_output(ch) && (compare_matters(ch) || pwm_mode(ocm(ch)))) return false;
    }
    return true;
}

// The counter just after an overflow (up) or underflow (down).
CounterState Timer::wrapped_state() const {
    return count_mode() == CountMode::Down ? CounterState{arr_active_, true} : CounterState{0, false};
}

bool Timer::anchor_wrapped() const {
    const CounterState wrapped = wrapped_state();
    return anchor_state_.cnt == wrapped.cnt && anchor_state_.down == wrapped.down;
}

void Timer::take_update_only() {
    // A read at this very instant may have taken the update already.
    if (anchor_tick_ < event_tick_) {
        anchor_tick_ = event_tick_;
        if (!anchor_wrapped()) {
            anchor_state_ = wrapped_state();
            rebuild_path();
        }
        // The update event with nothing waiting for it: no preload to transfer, no one-pulse stop.
        flag_update();
        if (mms() == MMS_UPDATE) trgo_.pulse();
        update_lines();
        clock_.keep_near(tick_time(0));
    }
    if (update_signals()) post_event(anchor_tick_ + period());
}

// An SR write that clears UIF and no other flag, while the next update is still ahead: what the
// write changes is the line, and the next update's event when UIF held it back.
bool Timer::clear_update_flag_only(std::uint32_t value) {
    if (!update_only_) return false;
    const std::uint32_t cleared = sr_ & ~value & (SR_UIF | SR_COMIF | SR_TIF | SR_BIF | kSrChannelFlags);
    if ((cleared & ~SR_UIF) != 0) return false;
    if (!anchor_wrapped() || tick_time(period()) <= scheduler_.now()) return false;
    sr_ &= ~cleared;
    update_lines();
    if (!event_ && update_signals()) post_event(anchor_tick_ + period());
    return true;
}

// The next update event changes something: a preload or mode waits for it, or it raises a
// request, an interrupt or a trigger someone listens to.
bool Timer::update_matters() const { return update_waits() || update_signals(); }

bool Timer::update_signals() const {
    return ((dier_ & DIER_UIE) && !(sr_ & SR_UIF)) || (dier_ & DIER_UDE) || (mms() == MMS_UPDATE && trgo_.wanted()) ||
           ((cr2_ & CR2_CCDS) && (dier_ & kDierChannelDma));
}

// A compare match of an output channel raises an interrupt, a request or a signal someone wants.
bool Timer::flag_matters(unsigned ch) const {
    return ((dier_ & DIER_CCIE(ch)) && !(sr_ & SR_CCIF(ch))) || ((dier_ & DIER_CCDE(ch)) && !(cr2_ & CR2_CCDS)) ||
           cc_event_[ch - 1].wanted() || (ch == 1 && mms() == MMS_COMPARE_PULSE && trgo_.wanted());
}

// A compare match of an output channel moves a reference that a pin or TRGO shows.
bool Timer::ref_matters(unsigned ch) const {
    const unsigned m = ocm(ch);
    const bool moe = !config_.break_dead_time || (bdtr_ & BDTR_MOE);
    return (match_mode(m) || pwm_mode(m)) && ((moe && (ccer_ & (CCER_CCE(ch) | CCER_CCNE(ch)))) ||
                                              (mms() == MMS_OC1REF + ch - 1 && trgo_.wanted()));
}

std::optional<std::uint64_t> Timer::next_event_tick() const {
    if (!ticking() || path_.blocked()) return std::nullopt;
    std::optional<std::uint64_t> best;
    if (update_matters()) keep_earliest(best, next_update_tick());
    for (unsigned ch = 1; ch <= config_.channels; ++ch) {
        if (!is_output(ch)) continue;
        const std::uint32_t ccr = channels_[ch - 1].ccr;
        if (flag_matters(ch)) keep_earliest(best, path_.hit_after(0, ccr, compare_moves()));
        if (ref_matters(ch)) {
            keep_earliest(best, path_.hit_after(0, ccr, MatchMoves::Any));
            if (pwm_mode(ocm(ch)) && count_mode() != CountMode::Center) keep_earliest(best, path_.wrap_after(0));
        }
    }
    return best;
}

// SR changes with time only through counting: UIF at an update, CCxIF at an output channel's
// match. Both happen at one of the timer's own events when the update or the match matters (or a
// match moves a reference), or the flag is already set; otherwise SR is brought up to date only
// when read, and a poll of it follows time.
bool Timer::flags_follow_events() const {
    if (!ticking() || path_.blocked()) return true;
    if (!(sr_ & SR_UIF) && !(cr1_ & CR1_UDIS) && !update_matters()) return false;
    for (unsigned ch = 1; ch <= config_.channels; ++ch)
        if (is_output(ch) && !(sr_ & SR_CCIF(ch)) && !flag_matters(ch) && !ref_matters(ch)) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Registers

bool Timer::accepts(std::uint32_t /*offset*/, unsigned width) const { return width != 1; }

// CNT follows time, and so does DIR while centre-aligned; reading a captured CCRx clears its flag;
// DMAR and the reserved offsets report a finding.
bool Timer::poll_safe(std::uint32_t offset, unsigned /*width*/) const {
    const std::uint32_t reg = lanes::word_offset(offset);
    switch (reg) {
        case CNT:
        case DMAR: return false;
        case CR1: return count_mode() != CountMode::Center;
        case SR: return flags_follow_events();
        case CCR1:
        case CCR2:
        case CCR3:
        case CCR4: {
            const unsigned ch = (reg - CCR1) / 4 + 1;
            return ch > config_.channels || is_output(ch);
        }
        default: return reg <= OR;
    }
}

std::uint32_t Timer::read(std::uint32_t offset, unsigned width) {
    return lanes::from_word(offset, width, read_register(lanes::word_offset(offset)));
}

void Timer::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    write_register(lanes::word_offset(offset), lanes::replicated(value, width));
}

std::uint32_t Timer::read_register(std::uint32_t reg) {
    const unsigned n = config_.channels;
    switch (reg) {
        case CR1: {
            std::uint32_t v = cr1_;
            if (count_mode() == CountMode::Center) {
                advance();
                v = (v & ~CR1_DIR) | (anchor_state_.down ? CR1_DIR : 0);
            }
            return v;
        }
        case CR2: return cr2_;
        case SMCR: return smcr_;
        case DIER: return dier_;
        case SR: advance(); return sr_;
        case EGR: return 0;
        case CCMR1: return n >= 1 ? ccmr1_ : 0;
        case CCMR2: return n >= 3 ? ccmr2_ : 0;
        case CCER: return ccer_;
        case CNT: return counter();
        case PSC: return psc_;
        case ARR: return arr_;
        case RCR: return rcr_;
        case CCR1:
        case CCR2:
        case CCR3:
        case CCR4: {
            const unsigned ch = (reg - CCR1) / 4 + 1;
            if (ch > n) return 0;
            Channel& c = channels_[ch - 1];
            if (is_output(ch)) return c.ccr_preload;
            // Reading a captured value clears CCxIF.
            advance();
            sr_ &= ~SR_CCIF(ch);
            update_lines();
            schedule();
            return c.ccr;
        }
        case BDTR: return bdtr_;
        case DCR: return dcr_;
        case DMAR: guest_error(diag_, "DMAR (DMA burst) is not modelled; it reads 0"); return 0;
        case OR: return or_;
    }
    guest_error(diag_, fmt::format("read of reserved offset 0x{:02X}", reg));
    return 0;
}

void Timer::write_register(std::uint32_t reg, std::uint32_t value) {
    if (reg == SR && clear_update_flag_only(value)) return;
    const unsigned n = config_.channels;
    const bool cc = n > 0;
    const bool bdt = config_.break_dead_time;
    const bool moved = advance();
    switch (reg) {
        case CR1: write_cr1(value); break;
        case CR2: {
            std::uint32_t mask = 0;
            if (config_.master) mask |= CR2_MMS;
            if (cc) mask |= CR2_CCDS;
            if (config_.slave && n >= 2) mask |= CR2_TI1S;
            if (bdt) {
                mask |= CR2_CCPC | CR2_CCUS;
                for (unsigned ch = 1; ch <= n; ++ch) mask |= CR2_OIS(ch) | (ch <= config_.complementary ? CR2_OISN(ch) : 0);
            }
            cr2_ = value & mask;
            if (cr2_ & (CR2_CCPC | CR2_TI1S)) guest_error(diag_, "CCPC and TI1S are not modelled");
            break;
        }
        case SMCR:
            if (!config_.slave) break;
            smcr_ = value & 0xFFFFu;
            if (smcr_ & (SMCR_SMS | SMCR_ECE)) guest_error(diag_, "the slave mode controller and external clock are not modelled");
            break;
        case DIER: {
            std::uint32_t mask = DIER_UIE | (config_.up_request ? DIER_UDE : 0);
            for (unsigned ch = 1; ch <= n; ++ch) mask |= DIER_CCIE(ch) | (config_.cc_request[ch - 1] ? DIER_CCDE(ch) : 0);
            if (config_.slave) mask |= DIER_TIE;
            if (bdt) mask |= DIER_BIE | DIER_COMIE;
            dier_ = value & mask;
            break;
        }
        case SR:
            // rc_w0: writing 0 clears a flag, 1 leaves it.
            sr_ &= value | ~(SR_UIF | SR_COMIF | SR_TIF | SR_BIF | kSrChannelFlags);
            break;
        case EGR: write_egr(value); break;
        case CCMR1:
        case CCMR2: {
            if ((reg == CCMR1 && n < 1) || (reg == CCMR2 && n < 3)) break;
            const std::uint32_t mask = (reg == CCMR1 && n < 2) ? 0xFFu : 0xFFFFu;
            (reg == CCMR1 ? ccmr1_ : ccmr2_) = value & mask;
            const unsigned first = reg == CCMR1 ? 1 : 3;
            for (unsigned ch = first; ch < first + 2 && ch <= n; ++ch) {
                if (is_output(ch) && (ccmr(ch) & (CCMR_OCCE | CCMR_OCFE))) guest_error(diag_, fmt::format("OC{}CE and OC{}FE are not modelled", ch, ch));
                if (!is_output(ch) && (ccmr(ch) & CCMR_ICF)) guest_error(diag_, fmt::format("the IC{} input filter is not modelled", ch));
                if (ccs(ch) == 3) guest_error(diag_, fmt::format("IC{} on TRC is not modelled", ch));
                // An output channel without preload takes CCR at once.
                Channel& c = channels_[ch - 1];
                if (is_output(ch) && !(ccmr(ch) & CCMR_OCPE)) c.ccr = c.ccr_preload;
            }
            break;
        }
        case CCER: {
            std::uint32_t mask = 0;
            for (unsigned ch = 1; ch <= n; ++ch) {
                mask |= CCER_CCE(ch) | CCER_CCP(ch) | CCER_CCNP(ch);
                if (ch <= config_.complementary) mask |= CCER_CCNE(ch);
            }
            const std::uint32_t old = ccer_;
            ccer_ = value & mask;
            // The capture prescaler restarts when the capture is disabled.
            for (unsigned ch = 1; ch <= n; ++ch)
                if ((old & CCER_CCE(ch)) && !(ccer_ & CCER_CCE(ch))) channels_[ch - 1].ic_count = 0;
            break;
        }
        case CNT:
            anchor_state_.cnt = value & counter_mask();
            rebuild_path();
            break;
        case PSC: psc_ = value & 0xFFFFu; break;  // taken at the next update event
        case ARR:
            arr_ = value & counter_mask();
            if (!(cr1_ & CR1_ARPE)) {
                arr_active_ = arr_;
                rebuild_path();
            }
            break;
        case RCR:
            if (config_.repetition) rcr_ = value & 0xFFu;
            break;
        case CCR1:
        case CCR2:
        case CCR3:
        case CCR4: {
            const unsigned ch = (reg - CCR1) / 4 + 1;
            if (ch > n) break;
            if (!is_output(ch)) {
                guest_error(diag_, fmt::format("CCR{} written while channel {} is an input; it is read-only then", ch, ch));
                break;
            }
            Channel& c = channels_[ch - 1];
            c.ccr_preload = value & counter_mask();
            if (!(ccmr(ch) & CCMR_OCPE)) c.ccr = c.ccr_preload;
            break;
        }
        case BDTR:
            if (!bdt) break;
            bdtr_ = value & 0xFFFFu;
            if (bdtr_ & BDTR_BKE) guest_error(diag_, "the break input is not modelled");
            break;
        case DCR: dcr_ = value & 0x1F1Fu; break;
        case DMAR: guest_error(diag_, "DMAR (DMA burst) is not modelled; the write is dropped"); break;
        case OR:
            if (config_.name == std::string_view("TIM14")) or_ = value & 3u;
            break;
        default: reserved_write(diag_, reg, value); break;
    }
    // The flags, the interrupt enables and what waits for the update leave the pins as they are.
    const bool pins_untouched = reg == SR || reg == DIER || reg == PSC || reg == RCR || reg == DCR || reg == OR;
    if (moved || !pins_untouched) update_outputs();
    update_lines();
    schedule();
}

void Timer::write_cr1(std::uint32_t value) {
    std::uint32_t mask = CR1_CEN | CR1_UDIS | CR1_URS | CR1_OPM | CR1_ARPE;
    if (config_.up_down) mask |= CR1_DIR | CR1_CMS;
    if (config_.channels > 0) mask |= CR1_CKD;
    value &= mask;
    const bool was_counting = counting();
    const std::uint32_t old_cms = cr1_ & CR1_CMS;
    if (was_counting && old_cms == 0 && (value & CR1_CMS))
        guest_error(diag_, "CMS changed from edge-aligned to centre-aligned while CEN=1; the manual forbids it");
    // DIR is read-only in centre-aligned mode.
    if (value & CR1_CMS) value = (value & ~CR1_DIR) | (cr1_ & CR1_DIR);
    cr1_ = value;
    if (count_mode() != CountMode::Center) anchor_state_.down = count_mode() == CountMode::Down;
    if (!was_counting && counting()) restart_prescaler();
    rebuild_path();
}

void Timer::write_egr(std::uint32_t value) {
    if (value & EGR_UG) {
        if (mms() == MMS_RESET) trgo_.pulse();
        restart_prescaler();
        if (!(cr1_ & CR1_UDIS)) update_event(false);
        if (config_.repetition) rep_ = rcr_;
        reload_counter();
    }
    for (unsigned ch = 1; ch <= config_.channels; ++ch) {
        if (!(value & EGR_CCG(ch))) continue;
        if (!is_output(ch)) {
            capture(ch);
            continue;
        }
        sr_ |= SR_CCIF(ch);
        if ((dier_ & DIER_CCDE(ch)) && !(cr2_ & CR2_CCDS)) dma_pending_ |= 1u << ch;
        cc_event_pulse(ch);
    }
    if ((value & EGR_TG) && config_.slave) sr_ |= SR_TIF;
    if (config_.break_dead_time) {
        if (value & EGR_COMG) sr_ |= SR_COMIF;
        // A software break: MOE drops, BIF rises.
        if (value & EGR_BG) {
            bdtr_ &= ~BDTR_MOE;
            sr_ |= SR_BIF;
        }
    }
}

}  // namespace ksim
