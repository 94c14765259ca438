#pragma once
// The XML documents GDB reads with qXfer: the core's registers (GDB's Arm M-profile features)
// and a memory map (which regions are flash, so that `load` programs them).
#include <cstdint>
#include <span>
#include <string>

namespace ksim::gdb {

// ARMv6-M: org.gnu.gdb.arm.m-profile (r0-r12, sp, lr, pc, xpsr) and org.gnu.gdb.arm.m-system
// (msp, psp, primask, control), numbered in the order of the g packet.
const std::string& armv6m_target_xml();

struct MapRegion {
    enum class Type : std::uint8_t { Ram, Rom, Flash };
    Type type;
    std::uint32_t start;
    std::uint32_t length;
    std::uint32_t block_size = 0;  // flash: the erase unit
};
std::string memory_map_xml(std::span<const MapRegion> regions);

}  // namespace ksim::gdb
