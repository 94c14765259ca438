#pragma once
// The STM32F051 board: memories, core and peripherals on one bus, and the three nets the
// firmware's pins reach (the 1-Wire line on PA2, the console's PA9 transmit and PA10 receive).
#include <cstdint>
#include <vector>

#include "bus/bus.hpp"
#include "core/cpu.hpp"
#include "diag/diagnostics.hpp"
#include "loader/elf_image.hpp"
#include "net/net.hpp"
#include "soc/dma.hpp"
#include "soc/flash_interface.hpp"
#include "soc/gpio.hpp"
#include "soc/rcc.hpp"
#include "soc/syscfg.hpp"
#include "soc/usart.hpp"
#include "time/scheduler.hpp"

namespace ksim {

struct BoardOptions {
    BootMode boot = BootMode::MainFlash;
    bool hse_fails = false;
    bool strict = false;
    // Skip busy-poll loops to the next event (exact: nothing observable changes).
    bool fast_forward = true;
};

class Board {
public:
    explicit Board(const BoardOptions& options = {});
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Programs the image into flash (and SRAM, if it has segments there) and resets the core.
    void load(const ElfImage& image);
    void reset();

    // Runs until simulated time `until`, or until the image exits or the core locks up.
    Cpu::Stop run_until(Picos until);
    Cpu::Stop run_for(Picos duration) { return run_until(cpu.now() + duration); }
    Picos now() const { return cpu.now(); }

    // Little-endian reads of memory as the core sees it (for tests and tools).
    std::uint32_t peek(std::uint32_t address, unsigned width);

    Scheduler scheduler;
    Clocks clocks;
    Diagnostics diag;
    Bus bus{diag};
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(memmap::kFlashSize, 0xFF);
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(memmap::kSramSize, 0);
    std::vector<std::uint8_t> system_memory;

    Net onewire{"onewire", scheduler};       // PA2, open drain with the external pull-up
    Net console_tx{"pa9", scheduler};  // PA9 to the terminal
    Net console_rx{"pa10", scheduler};  // PA10 from the terminal

    Cpu cpu{bus, scheduler, clocks, diag};
    Rcc rcc{scheduler, clocks, diag};
    FlashInterface flash_interface{diag};
    Syscfg syscfg;
    GpioPort gpioa{"GPIOA", scheduler, diag};
    Dma dma{scheduler, clocks, bus, diag, cpu.interrupts()};
    Usart usart1;
    Usart usart2;

private:
    void wire_up();
};

}  // namespace ksim
