#pragma once
// The STM32F051R8: its memories, the Cortex-M0 core and the peripherals on one bus at the
// addresses of the memory map, the blocks it does not model named on first use, the interrupt,
// DMA, trigger, clock-gate and reset wiring between them, and a net for every pin of its LQFP64
// package with each pin's alternate functions. Voltages put on pins from outside (analog
// sources) are what the ADC samples there. What sits on the pins is a board's (DiscoveryBoard).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "board/pin_nets.hpp"
#include "bus/bus.hpp"
#include "core/cpu.hpp"
#include "diag/diagnostics.hpp"
#include "loader/elf_image.hpp"
#include "net/net.hpp"
#include "soc/adc.hpp"
#include "soc/crc.hpp"
#include "soc/dbgmcu.hpp"
#include "soc/dma.hpp"
#include "soc/exti.hpp"
#include "soc/flash_interface.hpp"
#include "soc/gpio.hpp"
#include "soc/iwdg.hpp"
#include "soc/pwr.hpp"
#include "soc/rcc.hpp"
#include "soc/syscfg.hpp"
#include "soc/timer.hpp"
#include "soc/unmodelled_block.hpp"
#include "soc/usart.hpp"
#include "soc/wwdg.hpp"
#include "time/scheduler.hpp"

namespace ksim {

struct ChipOptions {
    BootMode boot = BootMode::MainFlash;  // the BOOT0 pin and the nBOOT1 option bit
    bool hse_fails = false;               // the crystal on OSC_IN/OSC_OUT never starts
    Picos hse_fail_at = kNever;           // the crystal stops at this time
    bool strict = false;
    // Skip busy-poll loops to the next event (exact: nothing observable changes).
    bool fast_forward = true;
};

class Stm32f051 {
public:
    explicit Stm32f051(const ChipOptions& options = {});
    Stm32f051(const Stm32f051&) = delete;
    Stm32f051& operator=(const Stm32f051&) = delete;

    // Programs the image into flash (and SRAM, if it has segments there) and powers the chip on.
    void load(const ElfImage& image);
    // Power-on: every block back to its reset state, RCC_CSR showing PORRSTF and PINRSTF, the
    // debug unit and PWR's flags cleared. SRAM keeps what it holds.
    void power_on_reset();
    // A system reset now: the core and every peripheral back to their reset values, RCC_CSR's
    // flags set by `cause`, SRAM, the RTC domain, PWR's flags and the debug unit kept.
    void system_reset(ResetCause cause);
    // The same from inside a running block (a watchdog, a wake-up pin): taken at the core's next
    // instruction boundary.
    void request_reset(ResetCause cause);
    // The debugger's reset (OpenOCD resets an STM32F0 through AIRCR.SYSRESETREQ).
    void reset() { system_reset(ResetCause::Debugger); }

    // Runs until simulated time `until`, or until the image exits or the core locks up.
    Cpu::Stop run_until(Picos until);
    Cpu::Stop run_for(Picos duration) { return run_until(cpu.now() + duration); }
    Picos now() const { return cpu.now(); }

    // Little-endian reads of memory as the core sees it (for tests and tools).
    std::uint32_t peek(std::uint32_t address, unsigned width);

    // A debugger halts (true) or resumes the core: the watchdogs and timers DBGMCU_APB1_FZ and
    // DBGMCU_APB2_FZ name hold.
    void set_debug_halt(bool halted);

    // An analog source on a pin from now on: the ADC samples `volts` there while the pin does not
    // drive its net (0 V on every pin until set).
    void set_pin_volts(char port, unsigned pin, double volts);
    // The die temperature the ADC's sensor (channel 16) sees, constant or over chip time.
    void set_die_temperature(double celsius) { adc.set_die_temperature(celsius); }
    void set_die_temperature(std::function<double(Picos)> celsius_at) { adc.set_die_temperature(std::move(celsius_at)); }

    Scheduler scheduler;
    Clocks clocks;
    Diagnostics diag;
    Bus bus{diag};
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(memmap::kFlashSize, 0xFF);
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(memmap::kSramSize, 0);
    std::vector<std::uint8_t> system_memory;

    // Every pin's net: pins('C', 8) is PC8's.
    PinNets pins;

    Cpu cpu{bus, scheduler, clocks, diag};
    Rcc rcc{scheduler, clocks, diag};
    FlashInterface flash_interface{diag};
    Syscfg syscfg;
    Exti exti{cpu.interrupts(), diag};
    GpioPort gpioa{"GPIOA", scheduler, diag};
    GpioPort gpiob{"GPIOB", scheduler, diag, GpioPort::kOtherPortReset};
    GpioPort gpioc{"GPIOC", scheduler, diag, GpioPort::kOtherPortReset};
    GpioPort gpiod{"GPIOD", scheduler, diag, GpioPort::kOtherPortReset};
    GpioPort gpiof{"GPIOF", scheduler, diag, GpioPort::kOtherPortReset};
    Dma dma{scheduler, clocks, bus, diag, cpu.interrupts()};
    Usart usart1;
    Usart usart2;
    Crc crc{diag};
    Pwr pwr{diag};
    Iwdg iwdg{scheduler, diag, [this] { request_reset(ResetCause::Iwdg); }, [this] { rcc.hold_lsi_on(); }};
    Wwdg wwdg{scheduler, clocks, cpu.interrupts(), diag, [this] { request_reset(ResetCause::Wwdg); }};
    Dbgmcu dbgmcu{diag};
    Timer tim1{timers::kTim1, scheduler, clocks, diag, cpu.interrupts(), dma};
    Timer tim2{timers::kTim2, scheduler, clocks, diag, cpu.interrupts(), dma};
    Timer tim3{timers::kTim3, scheduler, clocks, diag, cpu.interrupts(), dma};
    Timer tim6{timers::kTim6, scheduler, clocks, diag, cpu.interrupts(), dma};
    Timer tim14{timers::kTim14, scheduler, clocks, diag, cpu.interrupts(), dma};
    Timer tim15{timers::kTim15, scheduler, clocks, diag, cpu.interrupts(), dma};
    Timer tim16{timers::kTim16, scheduler, clocks, diag, cpu.interrupts(), dma};
    Timer tim17{timers::kTim17, scheduler, clocks, diag, cpu.interrupts(), dma};
    Adc adc{scheduler, clocks, diag, cpu.interrupts(), dma};
    std::vector<std::unique_ptr<UnmodelledBlock>> unmodelled;

protected:
    // For a board around the chip: `board_nets` are the pins the board names (its lines), and the
    // board attaches its devices to the pins before it calls connect(), so that they are on their
    // nets ahead of the chip's pins, as when they are soldered before power comes.
    struct Unconnected {};
    Stm32f051(const ChipOptions& options, std::span<const PinNets::Given> board_nets, Unconnected);
    // Maps the blocks, wires them to each other and to the pins, and powers the chip on.
    void connect(const ChipOptions& options);

private:
    struct Port {
        char letter;
        unsigned exti_code;  // SYSCFG_EXTICR value
        GpioPort* gpio;
        ClockGate gate;
    };

    // A timer with what the chip needs to know of it.
    struct TimerSlot {
        Timer* timer;
        ClockGate gate;
        std::uint32_t freeze;  // DBG_TIMx_STOP, in APB2_FZ for a timer on APB2, else APB1_FZ
    };

    GpioPort& gpio(char port);
    void map_blocks();
    template <class Block>
    void map_gated(std::uint32_t base, Block& block, ClockGate gate);
    void wire_pins();
    void wire_timers();
    void wire_adc();
    void wire_exti();
    void wire_resets_and_power();
    // Every block a system reset puts back (RCC, PWR and DBGMCU have their own rules).
    void reset_peripherals();
    void low_power_mode(Pwr::Mode mode);
    // EXTI line `line` follows the pin SYSCFG selects for it.
    void refresh_exti_line(unsigned line);

    std::array<Port, 5> ports_;
    std::array<TimerSlot, 8> timers_;
    // Volts of the analog source on each pin, by port (A..F) and pin.
    std::array<std::array<double, GpioPort::kPins>, 6> pin_volts_{};
    std::vector<Peripheral*> reset_blocks_;
    std::optional<ResetCause> requested_reset_;
};

}  // namespace ksim
