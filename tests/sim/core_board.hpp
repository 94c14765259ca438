#pragma once
// A bare board for core tests: flash, SRAM, the NVIC and SCB, nothing else. Code comes either as
// hand-encoded halfwords or from a test image ELF.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "bus/bus.hpp"
#include "core/cpu.hpp"
#include "diag/diagnostics.hpp"
#include "time/clocks.hpp"
#include "time/scheduler.hpp"

namespace ksim::test {

class CoreBoard {
public:
    static constexpr std::uint32_t kCode = memmap::kFlashBase + 0x200;     // hand-placed code
    static constexpr std::uint32_t kHardFaultHandler = memmap::kFlashBase + 0x100;  // B . there
    static constexpr std::uint32_t kStackTop = memmap::kSramBase + memmap::kSramSize;

    CoreBoard();

    // Vector table (SP, reset at kCode, HardFault spinning at kHardFaultHandler), `code` at kCode,
    // then reset.
    void load_code(std::initializer_list<std::uint16_t> code);
    void load_code(const std::vector<std::uint16_t>& code);
    // PT_LOAD segments of an image into flash and SRAM, then reset.
    void load_elf(const std::string& path);

    // Runs exactly one instruction (or one exception entry).
    Cpu::Stop step() { return cpu.run_until(cpu.now() + 1); }
    void steps(unsigned n) {
        for (unsigned i = 0; i < n; ++i) step();
    }
    Cpu::Stop run_for(Picos t) { return cpu.run_until(cpu.now() + t); }

    std::uint32_t sram_word(std::uint32_t address) const;
    void set_flash_halfword(std::uint32_t address, std::uint16_t value);
    void set_flash_word(std::uint32_t address, std::uint32_t value);

    Diagnostics diag;
    Scheduler scheduler;
    Clocks clocks;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(memmap::kFlashSize, 0xFF);
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(memmap::kSramSize, 0);
    Bus bus{diag};
    Cpu cpu{bus, scheduler, clocks, diag};
    std::string out;  // semihosting output, both streams
};

}  // namespace ksim::test
