#include "core/private_bus.hpp"

#include <fmt/format.h>

namespace ksim {

PrivateBus::Block* PrivateBus::block_for(std::uint32_t address, unsigned width, bool write) {
    const char* what = write ? "write" : "read";
    if ((address & (width - 1)) != 0) {
        diag_.report(Finding::BusError, fmt::format("unaligned {}-byte {} by core at 0x{:08X}", width, what, address));
        return nullptr;
    }
    for (auto& b : blocks_) {
        if (address < b.base || address - b.base >= b.p->size()) continue;
        if (!b.p->accepts(address - b.base, width)) {
            diag_.report(Finding::BusError, fmt::format("{}-byte {} of {} at offset 0x{:02X} by core", width, what,
                                                        b.p->name(), address - b.base));
            return nullptr;
        }
        return &b;
    }
    diag_.report(Finding::BusError, fmt::format("core {}s nothing at 0x{:08X}", what, address));
    return nullptr;
}

bool PrivateBus::poll_safe(std::uint32_t address, unsigned width) const {
    if ((address & (width - 1)) != 0) return false;
    for (const auto& b : blocks_) {
        if (address < b.base || address - b.base >= b.p->size()) continue;
        const std::uint32_t offset = address - b.base;
        return b.p->accepts(offset, width) && b.p->bus_poll_safe(offset, width);
    }
    return false;
}

bool PrivateBus::read(std::uint32_t address, unsigned width, std::uint32_t& value) {
    Block* b = block_for(address, width, false);
    if (b == nullptr) return false;
    value = b->p->bus_read(diag_, address - b->base, width);
    record_to_.record_access(address, width, false, Master::Core, value);
    return true;
}

bool PrivateBus::write(std::uint32_t address, unsigned width, std::uint32_t value) {
    Block* b = block_for(address, width, true);
    if (b == nullptr) return false;
    b->p->bus_write(diag_, address - b->base, width, value);
    record_to_.record_access(address, width, true, Master::Core, value);
    return true;
}

}  // namespace ksim
