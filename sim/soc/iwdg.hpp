#pragma once
// Independent watchdog: a 12-bit down-counter clocked by the LSI (40 kHz) through a prescaler,
// started by the key 0xCCCC, reloaded by 0xAAAA, its PR, RLR and WINR writable only after the
// key 0x5555. A reload while the counter is above the window, or the counter running out,
// resets the chip. The count is derived from time (the prescaled LSI, whose phase a debug freeze
// holds); the only event is the expiry.
#include <cstdint>
#include <functional>
#include <optional>

#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"
#include "diag/diagnostics.hpp"
#include "time/prescaled_counter.hpp"
#include "time/scheduler.hpp"

namespace ksim {

class Iwdg : public Peripheral {
public:
    static constexpr std::uint32_t kBase = memmap::kIwdg;
    static constexpr std::uint32_t kSize = 0x400;

    // Register offsets.
    static constexpr std::uint32_t KR = 0x00;
    static constexpr std::uint32_t PR = 0x04;
    static constexpr std::uint32_t RLR = 0x08;
    static constexpr std::uint32_t SR = 0x0C;
    static constexpr std::uint32_t WINR = 0x10;

    static constexpr std::uint32_t KEY_ENABLE = 0x5555;
    static constexpr std::uint32_t KEY_RELOAD = 0xAAAA;
    static constexpr std::uint32_t KEY_START = 0xCCCC;
    static constexpr std::uint32_t SR_PVU = 1u << 0;
    static constexpr std::uint32_t SR_RVU = 1u << 1;
    static constexpr std::uint32_t SR_WVU = 1u << 2;
    static constexpr std::uint32_t kCounterMax = 0xFFF;

    // The LSI's typical frequency (datasheet: 30 to 50 kHz, 40 kHz typical); the board takes it
    // exact. A write to PR, RLR or WINR reaches the LSI domain "after up to 5 RC 40 kHz cycles",
    // with PVU, RVU or WVU set meanwhile.
    static constexpr std::uint64_t kLsiHz = 40'000;
    static constexpr std::uint64_t kUpdateCycles = 5;

    // `expired` resets the chip; `started` keeps the LSI on.
    Iwdg(Scheduler& scheduler, Diagnostics& diag, std::function<void()> expired, std::function<void()> started = {});

    bool running() const { return running_; }
    // The counter now (0xFFF before the start).
    std::uint32_t counter() const;
    // DBG_IWDG_STOP with the core halted by a debugger: the counter holds.
    void set_frozen(bool frozen);

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

private:
    std::uint64_t divisor() const;
    // The counter starts again from `value` now, its prescaler cleared.
    void load(std::uint32_t value);
    // The one place that (re)posts the expiry.
    void schedule();
    void reload();
    // A register update that lands in the LSI domain after kUpdateCycles.
    void start_update(std::uint32_t flag, std::function<void()> done);

    Scheduler& scheduler_;
    Diagnostics& diag_;
    std::function<void()> expired_;
    std::function<void()> started_;

    bool running_ = false;
    bool unlocked_ = false;
    // As written, and as in effect in the LSI domain once the update is through.
    std::uint32_t pr_ = 0, prescaler_ = 0;
    std::uint32_t rlr_ = kCounterMax, reload_value_ = kCounterMax;
    std::uint32_t winr_ = kCounterMax, window_ = kCounterMax;
    std::uint32_t sr_ = 0;
    // The prescaled LSI, and its count when the counter held anchor_value_.
    PrescaledCounter clock_;
    std::uint64_t anchor_tick_ = 0;
    std::uint32_t anchor_value_ = kCounterMax;
    PendingEvent expiry_{scheduler_};
    PendingEvent updates_[3]{PendingEvent{scheduler_}, PendingEvent{scheduler_}, PendingEvent{scheduler_}};
};

}  // namespace ksim
