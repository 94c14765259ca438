// The peripherals: register reads and writes of every width at any address of every block the
// buses carry, time advancing between them, the sensor and the terminal acting on their lines;
// the board keeps its invariants and a read never returns more bits than its width.
//
// The input is a sequence of operations, each a byte of kind and width, then its fields:
//   read   address:u32                     write  address:u32 value:u32
//   set    address:u32 bits:u32            clear  address:u32 bits:u32  (read, then write)
//   wait   shift:u8 count:u8  ((count + 1) << shift ns of board time)
//   type   byte:u8  (the terminal sends it)          sensor  action:u8  (plug, unplug, hold low, ...)
//   fill   offset:u16 count:u8 byte:u8  (bytes in the first half of SRAM, for DMA to move)
// An address inside a block is taken as it is; any other is folded into one, so that an input
// keeps its meaning as blocks are added to the board.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "fuzz_board.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace ksim;

// Vector table with every handler at `bx lr`, and a reset handler that waits for interrupts for
// ever: the core idles while the input drives the peripherals, and returns from what they raise.
std::vector<std::uint8_t> idle_program() {
    constexpr unsigned kVectors = 48;
    constexpr std::uint32_t kReset = kVectors * 4;
    constexpr std::uint32_t kHandler = kReset + 4;
    std::vector<std::uint8_t> image;
    auto put16 = [&](std::uint32_t v) {
        image.push_back(static_cast<std::uint8_t>(v));
        image.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&](std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    put32(memmap::kSramBase + memmap::kSramSize);
    put32(memmap::kFlashBase + kReset + 1);
    for (unsigned i = 2; i < kVectors; ++i) put32(memmap::kFlashBase + kHandler + 1);
    put16(0xBF30);  // wfi
    put16(0xE7FD);  // b (back to the wfi)
    put16(0x4770);  // bx lr
    return image;
}

struct Block {
    std::uint32_t base;
    std::uint32_t size;
};

class Driver {
public:
    explicit Driver(fuzz::FuzzBoard& rig) : rig_(rig) {
        for (const auto& list : {rig.board.bus.peripherals(), rig.board.cpu.private_peripherals()})
            for (const auto& m : list) blocks_.push_back({m.base, m.peripheral->size()});
        FUZZ_CHECK(!blocks_.empty(), "no peripheral on the buses");
    }

    void step(fuzz::FuzzInput& in) {
        const std::uint8_t op = in.u8();
        constexpr std::array<unsigned, 4> kWidths{1, 2, 4, 4};
        const unsigned width = kWidths[(op >> 4) & 3];
        switch (op & 7) {
            case 0: read(address(in.u32(), width, op), width); break;
            case 1: {
                const std::uint32_t a = address(in.u32(), width, op);
                rig_.board.cpu.write_memory(a, width, in.u32());
                break;
            }
            case 2:
            case 3: {
                const std::uint32_t a = address(in.u32(), width, op);
                const std::uint32_t bits = in.u32();
                const std::uint32_t v = read(a, width);
                rig_.board.cpu.write_memory(a, width, (op & 7) == 2 ? v | bits : v & ~bits);
                break;
            }
            case 4: {
                const unsigned shift = in.u8() % 28;
                const Picos ns = Picos{in.u8()} + 1;
                rig_.run_until(rig_.board.now() + (ns << shift) * 1000);
                break;
            }
            case 5: rig_.terminal.send({in.u8()}); break;
            case 6: sensor(in.u8()); break;
            case 7: {
                // The lower half: the idle program's exception frames live at the top.
                const std::size_t offset = in.u16() % (memmap::kSramSize / 2);
                const std::size_t count = std::min<std::size_t>(in.u8(), memmap::kSramSize / 2 - offset);
                std::fill_n(rig_.board.sram.begin() + static_cast<std::ptrdiff_t>(offset), count, in.u8());
                break;
            }
        }
        rig_.check();
    }

private:
    std::uint32_t address(std::uint32_t raw, unsigned width, std::uint8_t op) const {
        std::uint32_t a = raw;
        if (!inside(a)) {
            const Block& b = blocks_[(raw >> 16) % blocks_.size()];
            a = b.base + (raw & 0xFFFF) % b.size;
        }
        // Mostly aligned; the rest shows the buses refusing the access.
        return (op & 0x80) ? a : a & ~(width - 1);
    }

    bool inside(std::uint32_t a) const {
        for (const Block& b : blocks_)
            if (a - b.base < b.size) return true;
        return false;
    }

    std::uint32_t read(std::uint32_t a, unsigned width) {
        std::uint32_t v = 0;
        if (rig_.board.cpu.read_memory(a, width, v) && width < 4)
            FUZZ_CHECK(v >> (8 * width) == 0, "{}-byte read at 0x{:08X} returned 0x{:X}", width, a, v);
        return v;
    }

    void sensor(std::uint8_t action) {
        const Picos now = rig_.board.now();
        switch (action % 6) {
            case 0: rig_.sensor.disconnect_at(now); break;
            case 1: rig_.sensor.connect_at(now); break;
            case 2: rig_.sensor.hold_line_low(true); break;
            case 3: rig_.sensor.hold_line_low(false); break;
            case 4: rig_.sensor.set_read_bit_error_rate(action / 255.0, action); break;
            case 5: rig_.sensor.set_temperature(Ds18b20::kMinCelsius + action * (Ds18b20::kMaxCelsius - Ds18b20::kMinCelsius) / 255); break;
        }
    }

    fuzz::FuzzBoard& rig_;
    std::vector<Block> blocks_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> kIdle = idle_program();
    fuzz::FuzzBoard rig({.time = 2 * kPsPerSecond, .work = 30'000});
    rig.flash(kIdle);
    Driver driver(rig);
    fuzz::FuzzInput in(data, size);
    while (!in.empty() && rig.budget_left()) driver.step(in);
    return 0;
}
