#pragma once
// The STM32F051x8's memory map (RM0091, "Memory map" and "Register boundary addresses"), in one
// place: its memories, the peripheral and private-peripheral regions, and the base of every
// block on the system bus. The models take their base from here, the chip maps them by it, the
// loader places images by it and the debugger describes it to GDB.
#include <cstdint>

namespace ksim::memmap {

// Memories.
inline constexpr std::uint32_t kFlashBase = 0x0800'0000;
inline constexpr std::uint32_t kFlashSize = 64 * 1024;
inline constexpr std::uint32_t kFlashPageSize = 1024;  // 1 KiB pages on the STM32F051x8
inline constexpr std::uint32_t kSramBase = 0x2000'0000;
inline constexpr std::uint32_t kSramSize = 8 * 1024;
inline constexpr std::uint32_t kSystemMemoryBase = 0x1FFF'EC00;
inline constexpr std::uint32_t kSystemMemorySize = 3 * 1024;

// Regions: every block on the APB and AHB buses, and the core's private peripheral bus.
inline constexpr std::uint32_t kPeripheralBase = 0x4000'0000;
inline constexpr std::uint32_t kPeripheralSize = 0x2000'0000;
inline constexpr std::uint32_t kPrivatePeripheralBase = 0xE000'0000;
inline constexpr std::uint32_t kPrivatePeripheralSize = 0x10'0000;

// Blocks, by address. Each APB block takes 1 KiB.
inline constexpr std::uint32_t kBlockSize = 0x400;
inline constexpr std::uint32_t kTim2 = 0x4000'0000;
inline constexpr std::uint32_t kTim3 = 0x4000'0400;
inline constexpr std::uint32_t kTim6 = 0x4000'1000;
inline constexpr std::uint32_t kTim14 = 0x4000'2000;
inline constexpr std::uint32_t kRtc = 0x4000'2800;
inline constexpr std::uint32_t kWwdg = 0x4000'2C00;
inline constexpr std::uint32_t kIwdg = 0x4000'3000;
inline constexpr std::uint32_t kSpi2 = 0x4000'3800;
inline constexpr std::uint32_t kI2c1 = 0x4000'5400;
inline constexpr std::uint32_t kI2c2 = 0x4000'5800;
inline constexpr std::uint32_t kUsart2 = 0x4000'4400;
inline constexpr std::uint32_t kPwr = 0x4000'7000;
inline constexpr std::uint32_t kDac = 0x4000'7400;
inline constexpr std::uint32_t kCec = 0x4000'7800;
inline constexpr std::uint32_t kSyscfg = 0x4001'0000;
inline constexpr std::uint32_t kExti = 0x4001'0400;
inline constexpr std::uint32_t kAdc = 0x4001'2400;
inline constexpr std::uint32_t kTim1 = 0x4001'2C00;
inline constexpr std::uint32_t kSpi1 = 0x4001'3000;
inline constexpr std::uint32_t kUsart1 = 0x4001'3800;
inline constexpr std::uint32_t kTim15 = 0x4001'4000;
inline constexpr std::uint32_t kTim16 = 0x4001'4400;
inline constexpr std::uint32_t kTim17 = 0x4001'4800;
inline constexpr std::uint32_t kDbgmcu = 0x4001'5800;
inline constexpr std::uint32_t kDma = 0x4002'0000;
inline constexpr std::uint32_t kRcc = 0x4002'1000;
inline constexpr std::uint32_t kFlashInterface = 0x4002'2000;
inline constexpr std::uint32_t kCrc = 0x4002'3000;
inline constexpr std::uint32_t kTsc = 0x4002'4000;
// GPIO ports A..F on the AHB2 bus, one every kGpioStride.
inline constexpr std::uint32_t kGpioA = 0x4800'0000;
inline constexpr std::uint32_t kGpioStride = 0x400;
constexpr std::uint32_t gpio(char port) { return kGpioA + kGpioStride * static_cast<std::uint32_t>(port - 'A'); }

// Blocks of the chip the simulator does not model: they answer, name themselves on their first
// access and read as zero. COMP_CSR, inside SYSCFG, is SYSCFG's.
struct NamedBlock {
    const char* name;
    std::uint32_t base;
};
inline constexpr NamedBlock kUnmodelledBlocks[] = {
    {"RTC", kRtc}, {"SPI2", kSpi2}, {"I2C1", kI2c1}, {"I2C2", kI2c2},
    {"DAC", kDac}, {"CEC", kCec},   {"SPI1", kSpi1}, {"TSC", kTsc},
};

}  // namespace ksim::memmap
