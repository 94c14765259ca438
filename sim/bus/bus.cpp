#include "bus/bus.hpp"

#include <cstring>
#include <fmt/format.h>

namespace ksim {

void Bus::add_memory(std::string name, std::uint32_t base, std::span<std::uint8_t> bytes, bool writable) {
    memories_.push_back(MemoryRegion{std::move(name), base, bytes, writable});
}

void Bus::add_peripheral(std::uint32_t base, Peripheral& p, std::function<bool()> clocked) {
    peripherals_.push_back(PeripheralRegion{base, &p, std::move(clocked)});
    const auto index = static_cast<std::uint16_t>(peripherals_.size());
    const std::uint64_t end = std::uint64_t{base} + p.size();
    for (std::uint64_t a = base & ~((1u << kPageBits) - 1u); a < end; a += 1u << kPageBits) {
        auto& table = pages_[a >> 24];
        if (!table) table = std::make_unique<std::array<std::uint16_t, kPagesPerTable>>();
        std::uint16_t& page = (*table)[(a >> kPageBits) & (kPagesPerTable - 1)];
        page = page == 0 ? index : kSharedPage;
    }
}

void Bus::set_alias(std::uint32_t target_base) { alias_target_ = target_base; }

Bus::MemoryRegion* Bus::memory_for(std::uint32_t address, std::uint32_t len, std::uint32_t& offset) {
    for (auto& m : memories_) {
        // The alias at 0 shows the target region from its start.
        std::uint32_t base = m.base;
        if (address < m.bytes.size() && m.base == alias_target_) base = 0;
        if (address >= base && address - base < m.bytes.size() && len <= m.bytes.size() - (address - base)) {
            offset = address - base;
            return &m;
        }
    }
    return nullptr;
}

Bus::PeripheralRegion* Bus::peripheral_for(std::uint32_t address) {
    const auto& table = pages_[address >> 24];
    if (!table) return nullptr;
    const std::uint16_t page = (*table)[(address >> kPageBits) & (kPagesPerTable - 1)];
    if (page == 0) return nullptr;
    if (page == kSharedPage) return scan_peripherals(address);
    PeripheralRegion& r = peripherals_[page - 1];
    return address - r.base < r.p->size() ? &r : nullptr;
}

Bus::PeripheralRegion* Bus::scan_peripherals(std::uint32_t address) {
    for (auto& r : peripherals_)
        if (address >= r.base && address - r.base < r.p->size()) return &r;
    return nullptr;
}

Peripheral* Bus::peripheral_at(std::uint32_t address) {
    auto* r = peripheral_for(address);
    return r ? r->p : nullptr;
}

std::vector<MappedPeripheral> Bus::peripherals() const {
    std::vector<MappedPeripheral> out;
    for (const auto& r : peripherals_) out.push_back({r.base, r.p});
    return out;
}

bool Bus::poll_safe(std::uint32_t address, unsigned width) {
    if ((address & (width - 1)) != 0) return false;
    // Asked mostly of peripheral registers: their page table before the list of memories.
    if (const auto* r = peripheral_for(address)) {
        if (r->clocked && !r->clocked()) return false;
        const std::uint32_t off = address - r->base;
        return r->p->accepts(off, width) && r->p->bus_poll_safe(off, width);
    }
    std::uint32_t offset = 0;
    return memory_for(address, width, offset) != nullptr;
}

std::uint8_t* Bus::host(std::uint32_t address, std::uint32_t len) {
    std::uint32_t offset = 0;
    auto* m = memory_for(address, len, offset);
    return m ? m->bytes.data() + offset : nullptr;
}

std::optional<Bus::MemoryView> Bus::memory_at(std::uint32_t address) {
    std::uint32_t offset = 0;
    auto* m = memory_for(address, 1, offset);
    if (m == nullptr) return std::nullopt;
    return MemoryView{address - offset, m->bytes, m->writable};
}

bool Bus::is_writable_memory(std::uint32_t address) const {
    for (const auto& m : memories_) {
        std::uint32_t base = (address < m.bytes.size() && m.base == alias_target_) ? 0 : m.base;
        if (address >= base && address - base < m.bytes.size()) return m.writable;
    }
    return false;
}

void Bus::note(std::uint32_t address, unsigned width, bool write, Master m, std::uint32_t value) {
    records_.push_back(AccessRecord{now_ ? now_() : 0, address, static_cast<std::uint8_t>(width), write, m, value});
}

bool Bus::read(std::uint32_t address, unsigned width, std::uint32_t& value, Master m) {
    return access(address, width, value, false, m);
}

bool Bus::write(std::uint32_t address, unsigned width, std::uint32_t value, Master m) {
    return access(address, width, value, true, m);
}

bool Bus::access(std::uint32_t address, unsigned width, std::uint32_t& value, bool write, Master m) {
    const char* who = m == Master::Core ? "core" : "DMA";
    if (m == Master::Core) core_read_ = nullptr;
    if ((address & (width - 1)) != 0) {
        diag_.report(Finding::BusError, fmt::format("unaligned {}-byte {} by {} at 0x{:08X}", width,
                                                    write ? "write" : "read", who, address));
        return false;
    }
    // Each master tends to poll one block: try the one it reached last before the memories.
    PeripheralRegion* r = nullptr;
    std::size_t& last = last_peripheral_[static_cast<unsigned>(m)];
    if (last < peripherals_.size() && address - peripherals_[last].base < peripherals_[last].p->size())
        r = &peripherals_[last];
    std::uint32_t offset = 0;
    auto* mem = r != nullptr ? nullptr : memory_for(address, width, offset);
    if (mem != nullptr) {
        if (write && !mem->writable) {
            diag_.report(Finding::BusError, fmt::format("{} writes {} at 0x{:08X}", who, mem->name, address));
            return false;
        }
        std::uint8_t* p = mem->bytes.data() + offset;
        if (write) {
            for (unsigned i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
        } else {
            value = 0;
            for (unsigned i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(p[i]) << (8 * i);
        }
        if (recording_ && record_memory_) note(address, width, write, m, value);
        return true;
    }
    if (r == nullptr) r = peripheral_for(address);
    if (r == nullptr) {
        diag_.report(Finding::BusError, fmt::format("{} {}s nothing at 0x{:08X}", who, write ? "write" : "read", address));
        return false;
    }
    last = static_cast<std::size_t>(r - peripherals_.data());
    const std::uint32_t off = address - r->base;
    if (m == Master::Core && sync_) sync_(!write && r->p->bus_poll_safe(off, width));
    if (!r->p->accepts(off, width)) {
        diag_.report(Finding::BusError, fmt::format("{}-byte {} of {} at offset 0x{:02X} by {}", width,
                                                    write ? "write" : "read", r->p->name(), off, who));
        return false;
    }
    if (r->clocked && !r->clocked()) {
        // An unclocked block reads 0 and ignores writes.
        diag_.report(Finding::UnclockedAccess, fmt::format("{} {} {} at offset 0x{:02X} while its clock is off",
                                                           who, write ? "writes" : "reads", r->p->name(), off));
        if (!write) value = 0;
    } else if (write) {
        r->p->bus_write(diag_, off, width, value);
    } else {
        value = r->p->bus_read(diag_, off, width);
        if (m == Master::Core) {
            core_read_ = r;
            core_read_offset_ = off;
            core_read_width_ = width;
        }
    }
    if (recording_) note(address, width, write, m, value);
    return true;
}

}  // namespace ksim
