#pragma once
// A block of the chip the virtual board does not model (I2C, SPI, DAC, TSC, CEC, RTC, ...): its
// first access names it, once, as a finding; it reads as zero and ignores writes, so a firmware
// that only sets such a block up runs on.
#include <cstdint>
#include <string>

#include "bus/peripheral.hpp"
#include "diag/diagnostics.hpp"

namespace ksim {

class UnmodelledBlock : public Peripheral {
public:
    UnmodelledBlock(std::string name, std::uint32_t base, std::uint32_t size, Diagnostics& diag)
        : Peripheral(std::move(name), size), base_(base), diag_(diag) {}

    std::uint32_t base() const { return base_; }

    void reset() override {}
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

private:
    void note(std::uint32_t offset, bool write);

    std::uint32_t base_;
    Diagnostics& diag_;
    bool reported_ = false;
};

}  // namespace ksim
