#include "core_board.hpp"

#include <cstring>

#include "loader/elf_image.hpp"

namespace ksim::test {

CoreBoard::CoreBoard() {
    bus.add_memory("flash", memmap::kFlashBase, flash, false);
    bus.add_memory("SRAM", memmap::kSramBase, sram, true);
    cpu.set_semihosting_output([this](int, std::string_view text) { out += text; });
}

void CoreBoard::set_flash_halfword(std::uint32_t address, std::uint16_t value) {
    const std::uint32_t off = address - memmap::kFlashBase;
    flash.at(off) = static_cast<std::uint8_t>(value);
    flash.at(off + 1) = static_cast<std::uint8_t>(value >> 8);
}

void CoreBoard::set_flash_word(std::uint32_t address, std::uint32_t value) {
    set_flash_halfword(address, static_cast<std::uint16_t>(value));
    set_flash_halfword(address + 2, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t CoreBoard::sram_word(std::uint32_t address) const {
    std::uint32_t v;
    std::memcpy(&v, &sram.at(address - memmap::kSramBase), 4);
    return v;
}

void CoreBoard::load_code(std::initializer_list<std::uint16_t> code) { load_code(std::vector<std::uint16_t>(code)); }

void CoreBoard::load_code(const std::vector<std::uint16_t>& code) {
    set_flash_word(memmap::kFlashBase, kStackTop);
    set_flash_word(memmap::kFlashBase + 4, kCode | 1);
    set_flash_word(memmap::kFlashBase + 12, kHardFaultHandler | 1);
    set_flash_halfword(kHardFaultHandler, 0xE7FE);  // B .
    std::uint32_t a = kCode;
    for (auto hw : code) {
        set_flash_halfword(a, hw);
        a += 2;
    }
    cpu.reset();
}

void CoreBoard::load_elf(const std::string& path) {
    ElfImage::load(path).place(flash, sram);
    cpu.reset();
}

}  // namespace ksim::test
