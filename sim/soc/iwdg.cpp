#include "soc/iwdg.hpp"

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

Iwdg::Iwdg(Scheduler& scheduler, Diagnostics& diag, std::function<void()> expired, std::function<void()> started)
    : Peripheral("IWDG", kSize),
      scheduler_(scheduler),
      diag_(diag),
      expired_(std::move(expired)),
      started_(std::move(started)) {
    reset();
}

void Iwdg::reset() {
    expiry_.cancel();
    for (PendingEvent& u : updates_) u.cancel();
    running_ = unlocked_ = false;
    pr_ = prescaler_ = 0;
    rlr_ = reload_value_ = kCounterMax;
    winr_ = window_ = kCounterMax;
    sr_ = 0;
    clock_.reset(scheduler_.now(), kLsiHz, divisor());
    anchor_tick_ = 0;
    anchor_value_ = kCounterMax;
}

// PR 0..6 divide the LSI by 4 << PR; 7 divides by 256 as 6 does.
std::uint64_t Iwdg::divisor() const { return 4u << (prescaler_ < 6 ? prescaler_ : 6); }

std::uint32_t Iwdg::counter() const {
    if (!running_) return anchor_value_;
    const std::uint64_t ticks = clock_.count_at(scheduler_.now()) - anchor_tick_;
    return ticks >= anchor_value_ ? 0 : anchor_value_ - static_cast<std::uint32_t>(ticks);
}

void Iwdg::load(std::uint32_t value) {
    clock_.restart_prescaler(scheduler_.now());
    anchor_tick_ = clock_.count_at(scheduler_.now());
    anchor_value_ = value;
    schedule();
}

void Iwdg::schedule() {
    expiry_.cancel();
    if (!running_ || !clock_.running()) return;
    // The datasheet's timeouts are (RL + 1) prescaled periods: 0.1 ms for RL = 0 at /4, 409.6 ms
    // for 0xFFF. The reset comes when the counter would go below 0.
    expiry_.at(clock_.time_of(anchor_tick_ + anchor_value_ + 1), [this] {
        expiry_.fired();
        if (expired_) expired_();
    });
}

// The freeze holds the prescaler where it is, not only the counter.
void Iwdg::set_frozen(bool frozen) {
    clock_.set_frozen(scheduler_.now(), frozen);
    schedule();
}

void Iwdg::reload() {
    if (running_ && counter() > window_) {
        diag_.report(Finding::GuestError,
                     fmt::format("IWDG: reloaded at count 0x{:03X}, above the window 0x{:03X}: reset", counter(),
                                 window_));
        if (expired_) expired_();
        return;
    }
    load(reload_value_);
}

void Iwdg::start_update(std::uint32_t flag, std::function<void()> done) {
    const unsigned index = flag == SR_PVU ? 0 : flag == SR_RVU ? 1 : 2;
    PendingEvent& event = updates_[index];
    sr_ |= flag;
    event.after(cycles_to_ps(kUpdateCycles, kLsiHz), [this, flag, index, done = std::move(done)] {
        updates_[index].fired();
        sr_ &= ~flag;
        done();
    });
}

std::uint32_t Iwdg::read(std::uint32_t offset, unsigned width) {
    std::uint32_t v = 0;
    switch (lanes::word_offset(offset)) {
        case PR: v = pr_; break;
        case RLR: v = rlr_; break;
        case SR: v = sr_; break;
        case WINR: v = winr_; break;
        default: break;  // KR is write-only
    }
    return lanes::from_word(offset, width, v);
}

void Iwdg::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    const std::uint32_t reg = lanes::word_offset(offset);
    const std::uint32_t v = lanes::to_word(offset, width, value);
    if (reg == KR) {
        const std::uint32_t key = v & 0xFFFFu;
        // Any key but 0x5555 protects PR, RLR and WINR again.
        unlocked_ = key == KEY_ENABLE;
        if (key == KEY_RELOAD) reload();
        if (key == KEY_START && !running_) {
            // "The counter starts counting down from the reset value of 0xFFF", not from RLR.
            running_ = true;
            if (started_) started_();
            load(kCounterMax);
        }
        return;
    }
    if (reg != PR && reg != RLR && reg != WINR) {
        diag_.report(Finding::GuestError, fmt::format("IWDG: write of 0x{:08X} to offset 0x{:02X}", value, offset));
        return;
    }
    if (!unlocked_) {
        diag_.report(Finding::GuestError,
                     fmt::format("IWDG: write of 0x{:08X} to offset 0x{:02X} without the key 0x5555: ignored", value,
                                 offset));
        return;
    }
    switch (reg) {
        case PR:
            pr_ = v & 0x7u;
            // The counter goes on at the new division; the LSI cycles counted towards its next
            // tick are kept.
            start_update(SR_PVU, [this] {
                prescaler_ = pr_;
                clock_.set_divisor(scheduler_.now(), divisor());
                schedule();
            });
            break;
        case RLR:
            rlr_ = v & kCounterMax;
            start_update(SR_RVU, [this] { reload_value_ = rlr_; });
            break;
        case WINR:
            winr_ = v & kCounterMax;
            // Writing the window also reloads the counter with RLR.
            start_update(SR_WVU, [this] {
                window_ = winr_;
                if (running_) load(reload_value_);
            });
            break;
    }
}

}  // namespace ksim
