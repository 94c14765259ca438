#pragma once
// The shape every memory-mapped model shares: reset, read, write. Widths are in bytes (1, 2, 4)
// and offsets are from the block's base; the bus has already checked the block is clocked.
#include <cstdint>
#include <string>
#include <string_view>

#include "diag/diagnostics.hpp"

namespace ksim {

class Peripheral {
public:
    Peripheral(std::string name, std::uint32_t size) : name_(std::move(name)), size_(size) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    std::uint32_t size() const { return size_; }

    virtual void reset() = 0;
    virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
    virtual void write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
    // Whether the block answers an access of this width here; others are bus errors.
    virtual bool accepts(std::uint32_t /*offset*/, unsigned /*width*/) const { return true; }
    // Whether a read of this register, at this width, may be repeated without consequence: it has
    // no side effect (no flag cleared, no finding reported) and its value changes only when an
    // event runs or a master writes the block, never with the mere passing of time. The core's
    // fast-forward skips a loop that polls only such registers. A model says so per register,
    // from the manual; anything it does not claim is not.
    virtual bool poll_safe(std::uint32_t /*offset*/, unsigned /*width*/) const { return false; }

protected:
    // A guest error this block reports, its name first ("RCC: ...").
    void guest_error(Diagnostics& diag, std::string_view what) const;
    // The guest error of a write to an offset the block leaves reserved.
    void reserved_write(Diagnostics& diag, std::uint32_t offset, std::uint32_t value) const;

private:
    std::string name_;
    std::uint32_t size_;
};

// A block and the address it answers at, as a bus lists them.
struct MappedPeripheral {
    std::uint32_t base;
    Peripheral* peripheral;
};

}  // namespace ksim
