#pragma once
// The Cortex-M0's private peripheral bus: ACTLR, SysTick, the NVIC and the SCB. Only the core's data side
// (and a debugger through it) reaches it; the system bus, and so the DMA, does not. Accesses are
// recorded in the system bus's access record, so that one record shows the whole program order.
#include <cstdint>
#include <vector>

#include "bus/bus.hpp"
#include "bus/peripheral.hpp"
#include "diag/diagnostics.hpp"

namespace ksim {

class PrivateBus {
public:
    static constexpr std::uint32_t kBase = memmap::kPrivatePeripheralBase;
    static constexpr std::uint32_t kSize = memmap::kPrivatePeripheralSize;
    static bool contains(std::uint32_t address) { return address - kBase < kSize; }

    PrivateBus(Bus& record_to, Diagnostics& diag) : record_to_(record_to), diag_(diag) {}

    void add(std::uint32_t base, Peripheral& p) { blocks_.push_back({base, &p}); }
    std::vector<MappedPeripheral> peripherals() const {
        std::vector<MappedPeripheral> out;
        for (const auto& b : blocks_) out.push_back({b.base, b.p});
        return out;
    }

    // False on a bus error: nothing there, or a width the block does not take.
    bool read(std::uint32_t address, unsigned width, std::uint32_t& value);
    bool write(std::uint32_t address, unsigned width, std::uint32_t value);
    // Whether a read here can be repeated without consequence (Peripheral::poll_safe).
    bool poll_safe(std::uint32_t address, unsigned width) const;

private:
    struct Block {
        std::uint32_t base;
        Peripheral* p;
    };
    Block* block_for(std::uint32_t address, unsigned width, bool write);

    Bus& record_to_;
    Diagnostics& diag_;
    std::vector<Block> blocks_;
};

}  // namespace ksim
