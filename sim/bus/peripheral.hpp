#pragma once
// The shape every memory-mapped model shares: reset, read, write, and the access widths its
// registers take. Widths are in bytes (1, 2, 4) and offsets are from the block's base; the bus
// has already checked the block is clocked and the access aligned to its width.
#include <cstdint>
#include <string>
#include <string_view>

#include "diag/diagnostics.hpp"

namespace ksim {

// The access sizes a register block takes and those its model implements, after QEMU's
// MemoryRegionOps .valid and .impl. The block declares them once; the buses apply them.
struct AccessWidths {
    // Valid: the sizes the bus takes. Any other is a bus error that names the block.
    std::uint8_t min = 1, max = 4;
    // Implemented: the narrowest size the model's read() and write() take. A narrower access
    // reaches the model as one to the whole 32-bit register: a read returns the addressed lanes;
    // a write carries its data on every lane, as the APB bridge and an AHB slave without byte
    // strobes see it (0xB0 writes 0xB0B0B0B0), or, with drop_narrow_writes, is lost.
    std::uint8_t impl_min = 1;
    bool drop_narrow_writes = false;
    // Whether a narrower read or write breaks the manual's rule: a guest error giving the reason.
    bool report_narrow_reads = false, report_narrow_writes = false;
    const char* narrow_reason = "word access only";

    // Registers that take 32-bit accesses and nothing else (a narrower one is a bus error).
    static constexpr AccessWidths words() { return AccessWidths{.min = 4}; }
    // Word registers where a narrower access is UNPREDICTABLE (ARMv6-M's system control space):
    // reported; a read gets its lanes, a write is dropped.
    static constexpr AccessWidths words_narrow_unpredictable() {
        return AccessWidths{
            .impl_min = 4, .drop_narrow_writes = true, .report_narrow_reads = true, .report_narrow_writes = true};
    }
};

class Peripheral {
public:
    Peripheral(std::string name, std::uint32_t size, AccessWidths widths = {})
        : name_(std::move(name)), size_(size), widths_(widths) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    std::uint32_t size() const { return size_; }
    const AccessWidths& widths() const { return widths_; }

    virtual void reset() = 0;
    virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
    virtual void write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
    // Whether the block answers an access of this width here; others are bus errors.
    virtual bool accepts(std::uint32_t /*offset*/, unsigned width) const {
        return width >= widths_.min && width <= widths_.max;
    }
    // Whether a read of this register, at this width, may be repeated without consequence: it has
    // no side effect (no flag cleared, no finding reported) and its value changes only when an
    // event runs or a master writes the block, never with the mere passing of time. The core's
    // fast-forward skips a loop that polls only such registers. A model says so per register,
    // from the manual; anything it does not claim is not.
    virtual bool poll_safe(std::uint32_t /*offset*/, unsigned /*width*/) const { return false; }

    // The buses' way in: an accepted access as the block's widths shape it, reported when they
    // say so, then read() or write().
    std::uint32_t bus_read(Diagnostics& diag, std::uint32_t offset, unsigned width) {
        if (width >= widths_.impl_min) return read(offset, width);
        return narrow_read(diag, offset, width);
    }
    void bus_write(Diagnostics& diag, std::uint32_t offset, unsigned width, std::uint32_t value) {
        if (width >= widths_.impl_min) return write(offset, width, value);
        narrow_write(diag, offset, width, value);
    }
    // poll_safe() of the access the model sees; a read that is reported never is.
    bool bus_poll_safe(std::uint32_t offset, unsigned width) const {
        if (width >= widths_.impl_min) return poll_safe(offset, width);
        return !widths_.report_narrow_reads && poll_safe(offset & ~3u, 4);
    }

protected:
    // A guest error this block reports, its name first ("RCC: ...").
    void guest_error(Diagnostics& diag, std::string_view what) const;
    // The guest error of a write to an offset the block leaves reserved.
    void reserved_write(Diagnostics& diag, std::uint32_t offset, std::uint32_t value) const;

private:
    std::uint32_t narrow_read(Diagnostics& diag, std::uint32_t offset, unsigned width);
    void narrow_write(Diagnostics& diag, std::uint32_t offset, unsigned width, std::uint32_t value);
    void report_narrow(Diagnostics& diag, std::uint32_t offset, unsigned width, bool write) const;

    std::string name_;
    std::uint32_t size_;
    AccessWidths widths_;
};

// A block and the address it answers at, as a bus lists them.
struct MappedPeripheral {
    std::uint32_t base;
    Peripheral* peripheral;
};

}  // namespace ksim
