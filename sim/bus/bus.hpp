#pragma once
// The system bus: maps an address to memory or a peripheral, checks the clock gate and the width
// the block takes (shaping the access as it implements it: Peripheral::bus_read), records
// accesses when asked, and turns an access to nothing into a bus error. The core and the
// DMA controller both go through it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diag/diagnostics.hpp"
#include "bus/memory_map.hpp"
#include "bus/peripheral.hpp"
#include "time/scheduler.hpp"

namespace ksim {

enum class Master : std::uint8_t { Core, Dma };

struct AccessRecord {
    Picos time;
    std::uint32_t address;
    std::uint8_t width;  // bytes
    bool write;
    Master master;
    std::uint32_t value;
};

class Bus {
public:
    explicit Bus(Diagnostics& diag) : diag_(diag) {}

    // Memory regions; `writable` false makes a write a bus error (flash is programmed through
    // the flash interface, never by a plain store).
    void add_memory(std::string name, std::uint32_t base, std::span<std::uint8_t> bytes, bool writable);
    // A peripheral at `base`; `clocked` tells whether its RCC enable bit is set (none: always).
    void add_peripheral(std::uint32_t base, Peripheral& p, std::function<bool()> clocked = {});
    // What appears at address 0: the memory region whose base is given (flash, system memory, SRAM).
    void set_alias(std::uint32_t target_base);
    std::uint32_t alias_target() const { return alias_target_; }

    // Called before every core access to a peripheral, so that its state is at the core's time.
    // `timeless` tells that the access is a read whose value does not follow time
    // (Peripheral::poll_safe): it needs the events due by now to have run, no more.
    void set_sync(std::function<void(bool timeless)> sync) { sync_ = std::move(sync); }
    void set_clock(std::function<Picos()> now) { now_ = std::move(now); }

    // Returns false on a bus error (nothing there, wrong width, flash write).
    bool read(std::uint32_t address, unsigned width, std::uint32_t& value, Master m = Master::Core);
    bool write(std::uint32_t address, unsigned width, std::uint32_t value, Master m = Master::Core);

    // Host memory behind [address, address+len) when it lies in one memory region (after the
    // alias at 0 is resolved), else nullptr. The core's fast path.
    std::uint8_t* host(std::uint32_t address, std::uint32_t len);
    bool is_writable_memory(std::uint32_t address) const;

    // The memory region holding `address` as seen from the core: base is 0 for the alias. Lets the
    // core cache decoded code per region and read or write memory without a call per access.
    struct MemoryView {
        std::uint32_t base;
        std::span<std::uint8_t> bytes;
        bool writable;
    };
    std::optional<MemoryView> memory_at(std::uint32_t address);

    // Records peripheral accesses (and memory accesses too when `memory` is set).
    void record(bool on, bool memory = false) {
        recording_ = on;
        record_memory_ = memory;
    }
    bool recording() const { return recording_; }
    bool recording_memory() const { return recording_ && record_memory_; }
    const std::vector<AccessRecord>& records() const { return records_; }
    // Adds an access made elsewhere (the core's private peripheral bus) to the record, when on.
    void record_access(std::uint32_t address, unsigned width, bool write, Master m, std::uint32_t value) {
        if (recording_) note(address, width, write, m, value);
    }
    // Adds an access with its own time (one the core's fast-forward did not make), when on.
    void add_record(const AccessRecord& record) {
        if (recording_) records_.push_back(record);
    }
    void clear_records() { records_.clear(); }

    // Peripheral that owns `address`, or nullptr.
    Peripheral* peripheral_at(std::uint32_t address);
    // Every peripheral on the bus, in the order they were added.
    std::vector<MappedPeripheral> peripherals() const;
    // Whether a core read here can be repeated without consequence: memory, or a clocked
    // peripheral register that says so (Peripheral::poll_safe). An access the bus would refuse or
    // report is not.
    bool poll_safe(std::uint32_t address, unsigned width);
    // The same question of the core's latest access, asked right after it: true only when it read
    // a clocked peripheral register that says so. Spares the core a second lookup on every poll.
    bool last_core_read_poll_safe() const {
        return core_read_ != nullptr && core_read_->p->bus_poll_safe(core_read_offset_, core_read_width_);
    }

private:
    struct MemoryRegion {
        std::string name;
        std::uint32_t base;
        std::span<std::uint8_t> bytes;
        bool writable;
    };
    struct PeripheralRegion {
        std::uint32_t base;
        Peripheral* p;
        std::function<bool()> clocked;
    };
    MemoryRegion* memory_for(std::uint32_t address, std::uint32_t len, std::uint32_t& offset);
    PeripheralRegion* peripheral_for(std::uint32_t address);
    PeripheralRegion* scan_peripherals(std::uint32_t address);
    bool access(std::uint32_t address, unsigned width, std::uint32_t& value, bool write, Master m);
    void note(std::uint32_t address, unsigned width, bool write, Master m, std::uint32_t value);

    Diagnostics& diag_;
    std::vector<MemoryRegion> memories_;
    std::vector<PeripheralRegion> peripherals_;
    // Peripherals by 1 KiB page, one table per 16 MiB the peripherals use (the APB/AHB1 blocks at
    // 0x40xx_xxxx, the GPIO ports at 0x48xx_xxxx): index + 1 into peripherals_, 0 for none,
    // kSharedPage where several small blocks share a page and a scan decides.
    static constexpr unsigned kPageBits = 10;
    static constexpr unsigned kPagesPerTable = 1u << (24 - kPageBits);
    static constexpr std::uint16_t kSharedPage = 0xFFFF;
    std::array<std::unique_ptr<std::array<std::uint16_t, kPagesPerTable>>, 256> pages_;
    std::size_t last_peripheral_[2] = {SIZE_MAX, SIZE_MAX};  // per master (Core, Dma)
    std::uint32_t alias_target_ = memmap::kFlashBase;
    std::function<void(bool)> sync_;
    std::function<Picos()> now_;
    std::vector<AccessRecord> records_;
    bool recording_ = false;
    bool record_memory_ = false;
    const PeripheralRegion* core_read_ = nullptr;
    std::uint32_t core_read_offset_ = 0;
    unsigned core_read_width_ = 0;
};

}  // namespace ksim
