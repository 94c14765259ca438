#include "soc/crc.hpp"

#include <fmt/format.h>

#include "bus/register_lanes.hpp"

namespace ksim {

namespace {

std::uint32_t reverse_bits(std::uint32_t v, unsigned bits) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
    return r;
}

// Reverses the bits inside each `unit`-bit group of the `bits`-bit value.
std::uint32_t reverse_in_units(std::uint32_t v, unsigned bits, unsigned unit) {
    std::uint32_t r = 0;
    const std::uint32_t mask = unit == 32 ? 0xFFFF'FFFFu : (1u << unit) - 1u;
    for (unsigned shift = 0; shift < bits; shift += unit) r |= reverse_bits((v >> shift) & mask, unit) << shift;
    return r;
}

}  // namespace

Crc::Crc(Diagnostics& diag) : Peripheral("CRC", kSize), diag_(diag) { reset(); }

void Crc::reset() {
    init_ = kInitReset;
    crc_ = init_;
    idr_ = 0;
    cr_ = 0;
}

void Crc::feed(std::uint32_t data, unsigned width) {
    const unsigned bits = 8 * width;
    // REV_IN: 01 by byte, 10 by half-word, 11 by word (never wider than the data written).
    static constexpr unsigned kUnit[4] = {0, 8, 16, 32};
    const unsigned unit = kUnit[(cr_ & CR_REV_IN) >> 5];
    if (unit != 0) data = reverse_in_units(data, bits, unit < bits ? unit : bits);
    crc_ ^= data << (32 - bits);
    for (unsigned i = 0; i < bits; ++i) crc_ = (crc_ & 0x8000'0000u) ? (crc_ << 1) ^ kPolynomial : crc_ << 1;
}

std::uint32_t Crc::output() const { return (cr_ & CR_REV_OUT) ? reverse_bits(crc_, 32) : crc_; }

std::uint32_t Crc::read(std::uint32_t offset, unsigned width) {
    std::uint32_t v = 0;
    switch (lanes::word_offset(offset)) {
        case DR: v = output(); break;
        case IDR: v = idr_; break;
        case CR: v = cr_; break;  // RESET always reads 0
        case INIT: v = init_; break;
        default: break;
    }
    return lanes::from_word(offset, width, v);
}

void Crc::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    const std::uint32_t reg = lanes::word_offset(offset);
    switch (reg) {
        case DR:
            // The data written, whatever its size, is what goes in: a byte write feeds 8 bits.
            if (offset != DR) {
                diag_.report(Finding::GuestError,
                             fmt::format("CRC: {}-byte write to DR at offset 0x{:02X}: data goes in at offset 0", width,
                                         offset));
                return;
            }
            feed(width == 4 ? value : value & ((1u << (8 * width)) - 1u), width);
            return;
        case IDR: idr_ = lanes::merge(idr_, offset, width, value) & 0xFFu; return;
        case CR: {
            const std::uint32_t v = lanes::merge(cr_, offset, width, value);
            cr_ = v & (CR_REV_IN | CR_REV_OUT);
            if (v & CR_RESET) crc_ = init_;
            return;
        }
        case INIT:
            // "The CRC_DR register is automatically initialized upon CRC_INIT register write access."
            init_ = lanes::merge(init_, offset, width, value);
            crc_ = init_;
            return;
    }
    diag_.report(Finding::GuestError, fmt::format("CRC: write of 0x{:08X} to reserved offset 0x{:02X}", value, offset));
}

}  // namespace ksim
