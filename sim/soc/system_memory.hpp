#pragma once
// Contents of the system memory (0x1FFF'EC00) when the board boots from it: a vector table and a
// few Thumb instructions of ours that start the flash image the way a bootloader hands over to
// it: SP from 0x0800'0000, then a jump to the reset vector at 0x0800'0004. SYSCFG is left alone,
// so the image's own start-up finds system memory still mapped at 0 and must remap it. At the top
// sit the factory calibration values the ADC's internal channels are read against.
#include <cstdint>
#include <vector>

namespace ksim {

namespace system_memory {
inline constexpr std::uint32_t kResetHandlerOffset = 0xC0;  // after the 48-word vector table
inline constexpr std::uint32_t kHangOffset = 0xCC;           // b . (every other vector)
inline constexpr std::uint32_t kLiteralOffset = 0xD0;        // .word 0x0800'0000
inline constexpr std::uint32_t kInitialSp = 0x2000'2000;     // top of SRAM

// Factory calibration (RM0091, "Temperature sensor and internal reference voltage"; datasheet
// "Embedded internal reference voltage" and "Temperature sensor characteristics"): ADC raw data at
// VDDA = 3.3 V. TS_CAL1 at 30 C: the typical 1.43 V; TS_CAL2 at 110 C: 80 C lower at the typical
// slope of 4.3 mV/C (the sensor's voltage falls as the die warms); VREFINT_CAL: the typical 1.23 V.
inline constexpr std::uint32_t kTsCal1Address = 0x1FFF'F7B8;
inline constexpr std::uint32_t kVrefintCalAddress = 0x1FFF'F7BA;
inline constexpr std::uint32_t kTsCal2Address = 0x1FFF'F7C2;
inline constexpr std::uint16_t kTsCal1 = 1775;      // round(1.43 / 3.3 * 4095)
inline constexpr std::uint16_t kTsCal2 = 1775 - 427;  // 80 C x 4.3 mV/C = 427 LSB at 3.3 V
inline constexpr std::uint16_t kVrefintCal = 1526;  // round(1.23 / 3.3 * 4095)
inline constexpr double kCalibrationVdda = 3.3;
inline constexpr double kTsCal1Celsius = 30.0, kTsCal2Celsius = 110.0;
}  // namespace system_memory

// The whole system memory: the loader, erased bytes (0xFF), the calibration values.
std::vector<std::uint8_t> system_memory_loader();

}  // namespace ksim
