#pragma once
// Extended interrupt and event controller of the STM32F05x: edge detectors on the configurable
// lines (0-15 from the pins through SYSCFG_EXTICR, 16 PVD, 17 RTC alarm, 19 RTC tamper and
// timestamp, 21-22 comparators), the interrupt mask (pending bits in PR, write 1 to clear), the
// event mask (a pulse to the core that wakes a WFE), and software triggers. The direct lines
// (23 I2C1, 25 USART1, 27 CEC) have no edge detector; nothing drives them on this board.
#include <cstdint>
#include <functional>

#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"
#include "core/interrupt_lines.hpp"
#include "diag/diagnostics.hpp"

namespace ksim {

class Exti : public Peripheral {
public:
    static constexpr std::uint32_t kBase = memmap::kExti;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr unsigned kLines = 32;

    // Register offsets.
    static constexpr std::uint32_t IMR = 0x00;
    static constexpr std::uint32_t EMR = 0x04;
    static constexpr std::uint32_t RTSR = 0x08;
    static constexpr std::uint32_t FTSR = 0x0C;
    static constexpr std::uint32_t SWIER = 0x10;
    static constexpr std::uint32_t PR = 0x14;

    // Lines with an edge detector (RTSR, FTSR, SWIER and PR bits exist for them).
    static constexpr std::uint32_t kConfigurable = 0x0003'FFFFu | (1u << 19) | (1u << 21) | (1u << 22);
    // Lines that exist on the STM32F05x: the configurable ones and the direct 23, 25, 27.
    static constexpr std::uint32_t kImplemented = kConfigurable | (1u << 23) | (1u << 25) | (1u << 27);
    // EXTI_IMR reset value (STM32F05x): the direct lines and 18/20/24/26 come out of reset unmasked.
    static constexpr std::uint32_t kImrReset = 0x0F94'0000;

    // Interrupt numbers the lines raise.
    static constexpr unsigned kIrqPvd = 1;        // line 16
    static constexpr unsigned kIrqRtc = 2;        // lines 17, 19
    static constexpr unsigned kIrqExti0_1 = 5;
    static constexpr unsigned kIrqExti2_3 = 6;
    static constexpr unsigned kIrqExti4_15 = 7;
    static constexpr unsigned kIrqAdcComp = 12;   // lines 21, 22

    Exti(InterruptLines& irqs, Diagnostics& diag);

    // An event pulse for the core (EMR): sets its event register.
    void set_event_output(std::function<void()> fn) { event_out_ = std::move(fn); }
    // Level of input line `line` (a pin through the EXTICR multiplexer, an internal source); an
    // edge the trigger registers select raises the line.
    void set_input(unsigned line, bool high);
    std::uint32_t pending() const { return pr_; }

    void reset() override;
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

private:
    std::uint32_t read_register(std::uint32_t reg) const;
    // An edge or a software trigger on the lines in `lines`.
    void trigger(std::uint32_t lines);
    // The one place that sets the interrupt lines from PR.
    void update_irqs();

    InterruptLines& irqs_;
    Diagnostics& diag_;
    std::function<void()> event_out_;
    std::uint32_t inputs_ = 0;
    std::uint32_t imr_ = kImrReset;
    std::uint32_t emr_ = 0;
    std::uint32_t rtsr_ = 0;
    std::uint32_t ftsr_ = 0;
    std::uint32_t swier_ = 0;
    std::uint32_t pr_ = 0;
};

}  // namespace ksim
