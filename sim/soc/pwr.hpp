#pragma once
// Power control: which low-power mode the core's sleep is (Sleep; with SCR.SLEEPDEEP, Stop or,
// with PDDS, Standby), the wake-up pins WKUP1 (PA0) and WKUP2 (PC13) that end Standby, and the
// flags that tell software afterwards (WUF, SBF). The board carries the modes out: Stop stops the
// clocks, Standby powers the core domain down until a wake-up pin rises or the IWDG resets it.
// The voltage detector (PVDE, PLS, PVDO) is kept as bits; the supply never dips on this board.
#include <cstdint>
#include <functional>

#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"
#include "diag/diagnostics.hpp"

namespace ksim {

class Pwr : public Peripheral {
public:
    static constexpr std::uint32_t kBase = memmap::kPwr;
    static constexpr std::uint32_t kSize = 0x400;

    // Register offsets.
    static constexpr std::uint32_t CR = 0x00;
    static constexpr std::uint32_t CSR = 0x04;

    static constexpr std::uint32_t CR_LPDS = 1u << 0;
    static constexpr std::uint32_t CR_PDDS = 1u << 1;
    static constexpr std::uint32_t CR_CWUF = 1u << 2;
    static constexpr std::uint32_t CR_CSBF = 1u << 3;
    static constexpr std::uint32_t CR_PVDE = 1u << 4;
    static constexpr std::uint32_t CR_PLS = 0x7u << 5;
    static constexpr std::uint32_t CR_DBP = 1u << 8;
    static constexpr std::uint32_t CSR_WUF = 1u << 0;
    static constexpr std::uint32_t CSR_SBF = 1u << 1;
    static constexpr std::uint32_t CSR_PVDO = 1u << 2;
    static constexpr std::uint32_t CSR_VREFINTRDYF = 1u << 3;
    static constexpr std::uint32_t CSR_EWUP1 = 1u << 8;
    static constexpr std::uint32_t CSR_EWUP2 = 1u << 9;
    static constexpr unsigned kWakeupPins = 2;

    enum class Mode { Run, Sleep, Stop, Standby };

    explicit Pwr(Diagnostics& diag);

    // Told of each change of mode.
    void set_mode_listener(std::function<void(Mode)> fn) { mode_listener_ = std::move(fn); }
    // A rising wake-up pin in Standby: the chip must reset.
    void set_standby_wakeup(std::function<void()> fn) { standby_wakeup_ = std::move(fn); }

    // The core went to sleep (`deep`: SCR.SLEEPDEEP) or woke up. "All EXTI line pending bits ...
    // must be reset. Otherwise, the Stop mode entry procedure is ignored": `exti_pending` makes a
    // deep sleep a plain Sleep.
    void core_sleep(bool asleep, bool deep, bool exti_pending);
    // Level of wake-up pin WKUPx (x = 1, 2).
    void wakeup_pin(unsigned x, bool high);
    Mode mode() const { return mode_; }

    // A system reset: CR and the wake-up pin enables back to 0, WUF and SBF kept (they tell
    // software what happened before the reset); a power-on reset clears them too.
    void reset() override;
    void power_on_reset();
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

private:
    void set_mode(Mode m);

    Diagnostics& diag_;
    std::function<void(Mode)> mode_listener_;
    std::function<void()> standby_wakeup_;
    Mode mode_ = Mode::Run;
    std::uint32_t cr_ = 0;
    std::uint32_t flags_ = 0;  // WUF, SBF
    std::uint32_t ewup_ = 0;
    bool pin_high_[kWakeupPins] = {};
};

}  // namespace ksim
