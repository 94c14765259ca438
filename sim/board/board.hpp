#pragma once
// The STM32F0DISCOVERY with our sensor: the STM32F051R8 (memories, core and peripherals on one
// bus, the blocks it does not model named on first use), a net for every pin of its LQFP64
// package, and what the board puts on them: LD4 (blue) on PC8 and LD3 (green) on PC9, the user
// button B1 on PA0 with its pull-down, the 8 MHz crystal on HSE, the DS18B20's 1-Wire line on PA2
// with its 4.7 kOhm pull-up, and the console's lines on PA9 and PA10.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "board/pin_nets.hpp"
#include "bus/bus.hpp"
#include "core/cpu.hpp"
#include "devices/led.hpp"
#include "devices/push_button.hpp"
#include "diag/diagnostics.hpp"
#include "loader/elf_image.hpp"
#include "net/net.hpp"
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
#include "soc/unmodelled_block.hpp"
#include "soc/usart.hpp"
#include "soc/wwdg.hpp"
#include "time/scheduler.hpp"

namespace ksim {

struct BoardOptions {
    BootMode boot = BootMode::MainFlash;
    bool hse_fails = false;             // the crystal never starts
    Picos hse_fail_at = kNever;         // the crystal stops at this time
    bool strict = false;
    // Skip busy-poll loops to the next event (exact: nothing observable changes).
    bool fast_forward = true;
};

class Board {
public:
    explicit Board(const BoardOptions& options = {});
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Programs the image into flash (and SRAM, if it has segments there) and powers the board on.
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

    // The user button B1: held down or let go now; or pressed at `at` for `duration`.
    void set_button(bool pressed) { button.set(pressed); }
    void press_button(Picos at, Picos duration) { button.press(at, duration); }
    // A debugger halts (true) or resumes the core: the watchdogs DBGMCU_APB1_FZ names hold.
    void set_debug_halt(bool halted);


    Scheduler scheduler;
    Clocks clocks;
    Diagnostics diag;
    Bus bus{diag};
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(memmap::kFlashSize, 0xFF);
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(memmap::kSramSize, 0);
    std::vector<std::uint8_t> system_memory;

    // The nets our firmware uses keep their names: the 1-Wire line is PA2's net.
    Net onewire{"onewire", scheduler};  // PA2, open drain with the external pull-up
    Net console_tx{"pa9", scheduler};   // PA9 to the terminal
    Net console_rx{"pa10", scheduler};  // PA10 from the terminal
    // Every pin's net: pins('C', 8) is PC8's.
    PinNets pins{scheduler, {{'A', 2, &onewire}, {'A', 9, &console_tx}, {'A', 10, &console_rx}}};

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
    std::vector<std::unique_ptr<UnmodelledBlock>> unmodelled;

    // The Discovery board's parts.
    Led ld3{"LD3 green", pins('C', 9)};
    Led ld4{"LD4 blue", pins('C', 8)};
    PushButton button{"B1", scheduler, pins('A', 0)};

private:
    struct Port {
        char letter;
        unsigned exti_code;  // SYSCFG_EXTICR value
        GpioPort* gpio;
        ClockGate gate;
    };

    void map_blocks();
    void wire_pins();
    void wire_exti();
    void wire_resets_and_power();
    // Every block a system reset puts back (RCC, PWR and DBGMCU have their own rules).
    void reset_peripherals();
    void low_power_mode(Pwr::Mode mode);
    // EXTI line `line` follows the pin SYSCFG selects for it.
    void refresh_exti_line(unsigned line);

    std::array<Port, 5> ports_;
    std::vector<Peripheral*> reset_blocks_;
    std::optional<ResetCause> requested_reset_;
};

}  // namespace ksim
