// The bus finds a peripheral by its 1 KiB page: blocks of a page or more, small blocks sharing a
// page, the first and last byte of each, and the gaps between them.
#include "bus/bus.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "bus/register_lanes.hpp"

namespace ksim {
namespace {

class Marker : public Peripheral {
public:
    Marker(std::uint32_t id, std::uint32_t size) : Peripheral("marker", size), id_(id) {}
    void reset() override {}
    std::uint32_t read(std::uint32_t offset, unsigned) override { return (id_ << 16) | offset; }
    void write(std::uint32_t, unsigned, std::uint32_t) override {}

private:
    std::uint32_t id_;
};

TEST(Bus, FindsEachBlockByAddress) {
    Diagnostics diag;
    Bus bus{diag};
    Marker gpio{1, 0x400}, big{2, 0x1000}, small_a{3, 0x10}, small_b{4, 0x10}, other_top{5, 0x400};
    bus.add_peripheral(0x4800'0800, gpio);
    bus.add_peripheral(0x4002'0000, big);  // four pages
    bus.add_peripheral(0x4000'2C00, small_a);
    bus.add_peripheral(0x4000'2C20, small_b);  // the same page
    bus.add_peripheral(0x5000'0000, other_top);
    const struct {
        std::uint32_t address;
        bool found;
        std::uint32_t value;
    } cases[] = {
        {0x4800'0800, true, 0x1'0000}, {0x4800'0BFC, true, 0x1'03FC}, {0x4800'0C00, false, 0},
        {0x4800'07FC, false, 0},       {0x4002'0000, true, 0x2'0000}, {0x4002'0FFC, true, 0x2'0FFC},
        {0x4002'1000, false, 0},       {0x4000'2C0C, true, 0x3'000C}, {0x4000'2C10, false, 0},
        {0x4000'2C24, true, 0x4'0004}, {0x4000'2C30, false, 0},       {0x5000'0004, true, 0x5'0004},
        {0x4100'0000, false, 0},       {0x0400'0000, false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t value = 0;
        EXPECT_EQ(bus.read(c.address, 4, value), c.found) << std::hex << c.address;
        EXPECT_EQ(bus.peripheral_at(c.address) != nullptr, c.found) << std::hex << c.address;
        if (c.found) {
            EXPECT_EQ(value, c.value) << std::hex << c.address;
        }
    }
}


// What a core loop may read without an event in between: memory, and the registers a model
// declares plain, while its block is clocked and the access is one it takes.
TEST(Bus, PollSafeReads) {
    struct Status : Marker {
        Status() : Marker(7, 0x400) {}
        bool accepts(std::uint32_t, unsigned width) const override { return width == 4; }
        bool poll_safe(std::uint32_t offset, unsigned) const override { return offset == 0x10; }
    };
    Diagnostics diag;
    Bus bus{diag};
    std::vector<std::uint8_t> sram(0x2000);
    Status status;
    Marker plain{8, 0x400};
    bool clocked = true;
    bus.add_memory("SRAM", 0x2000'0000, sram, true);
    bus.add_peripheral(0x4001'3800, status, [&] { return clocked; });
    bus.add_peripheral(0x4001'3C00, plain);
    const struct {
        std::uint32_t address;
        unsigned width;
        bool clocked, safe;
    } cases[] = {
        {0x2000'0100, 4, true, true},   {0x2000'1FFE, 2, true, true},   {0x2000'1FFE, 4, true, false},
        {0x2000'0101, 2, true, false},  {0x4001'3810, 4, true, true},   {0x4001'3810, 4, false, false},
        {0x4001'3810, 2, true, false},  {0x4001'3814, 4, true, false},  {0x4001'3C10, 4, true, false},
        {0x4001'4000, 4, true, false},
    };
    for (const auto& c : cases) {
        clocked = c.clocked;
        EXPECT_EQ(bus.poll_safe(c.address, c.width), c.safe) << std::hex << c.address << " " << c.width;
    }
}

// A block's declared widths, applied by the bus: sizes it refuses (a bus error, the model never
// sees the access), narrower accesses it widens to the whole register (a read returns the
// addressed lanes, a write carries its data on every lane or is dropped), and the guest error
// when the manual's rule is broken. What a core loop may poll follows what the model sees.
TEST(Bus, AppliesEachBlocksAccessWidths) {
    static constexpr std::uint32_t kWord = 0xDDCC'BBAA;
    struct Probe : Peripheral {
        explicit Probe(AccessWidths widths) : Peripheral("probe", 0x400, widths) {}
        void reset() override {}
        std::uint32_t read(std::uint32_t offset, unsigned width) override {
            seen = {offset, width, 0};
            return lanes::from_word(offset, width, kWord);
        }
        void write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
            seen = {offset, width, value};
        }
        bool poll_safe(std::uint32_t, unsigned width) const override { return width == 4; }
        struct Access {
            std::uint32_t offset;
            unsigned width;
            std::uint32_t value;
            bool operator==(const Access&) const = default;
        };
        std::optional<Access> seen;
    };
    constexpr AccessWidths kAny{}, kWords = AccessWidths::words(), kHalves{.min = 2};
    constexpr AccessWidths kUnpredictable = AccessWidths::words_narrow_unpredictable();
    constexpr AccessWidths kReported{.impl_min = 4, .report_narrow_reads = true, .report_narrow_writes = true};
    constexpr AccessWidths kWritesReported{.impl_min = 4, .report_narrow_writes = true};
    using Access = Probe::Access;
    const struct {
        const char* name;
        AccessWidths widths;
        std::uint32_t offset;
        unsigned width;
        bool write;
        std::uint32_t value;  // written
        bool ok;
        std::optional<Access> seen;  // by the model
        std::optional<Finding> finding;
        bool poll_safe;  // a read
    } cases[] = {
        {"byte read, any size", kAny, 0x11, 1, false, 0, true, Access{0x11, 1, 0}, {}, false},
        {"word write, any size", kAny, 0x10, 4, true, 0x1234'5678, true, Access{0x10, 4, 0x1234'5678}, {}, false},
        {"word read, words only", kWords, 0x10, 4, false, 0, true, Access{0x10, 4, 0}, {}, true},
        {"half-word read, words only", kWords, 0x12, 2, false, 0, false, {}, Finding::BusError, false},
        {"byte write, words only", kWords, 0x13, 1, true, 0xB0, false, {}, Finding::BusError, false},
        {"byte read, half-words up", kHalves, 0x11, 1, false, 0, false, {}, Finding::BusError, false},
        {"half-word write, half-words up", kHalves, 0x12, 2, true, 0xB1B0, true, Access{0x12, 2, 0xB1B0}, {}, false},
        {"byte write, reported", kReported, 0x12, 1, true, 0xB0, true, Access{0x10, 4, 0xB0B0'B0B0},
         Finding::GuestError, false},
        {"half-word read, reported", kReported, 0x12, 2, false, 0, true, Access{0x10, 4, 0}, Finding::GuestError,
         false},
        {"half-word read, writes reported", kWritesReported, 0x12, 2, false, 0, true, Access{0x10, 4, 0}, {}, true},
        {"half-word write, writes reported", kWritesReported, 0x10, 2, true, 0xB1B0, true,
         Access{0x10, 4, 0xB1B0'B1B0}, Finding::GuestError, false},
        {"word write, writes reported", kWritesReported, 0x10, 4, true, 0xB0, true, Access{0x10, 4, 0xB0}, {}, false},
        {"byte read, unpredictable", kUnpredictable, 0x13, 1, false, 0, true, Access{0x10, 4, 0}, Finding::GuestError,
         false},
        {"byte write, unpredictable", kUnpredictable, 0x13, 1, true, 0xB0, true, {}, Finding::GuestError, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Diagnostics diag;
        Bus bus{diag};
        Probe probe{c.widths};
        bus.add_peripheral(0x4001'0000, probe);
        if (!c.write) {
            EXPECT_EQ(bus.poll_safe(0x4001'0000 + c.offset, c.width), c.poll_safe);
        }
        std::uint32_t value = c.value;
        const bool ok = c.write ? bus.write(0x4001'0000 + c.offset, c.width, value)
                                : bus.read(0x4001'0000 + c.offset, c.width, value);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(probe.seen, c.seen);
        if (c.ok && !c.write) {
            EXPECT_EQ(value, lanes::from_word(c.offset, c.width, kWord));
        }
        EXPECT_EQ(diag.reports().size(), c.finding ? 1u : 0u);
        if (c.finding && !diag.reports().empty()) {
            EXPECT_EQ(diag.reports()[0].kind, *c.finding);
        }
    }
}

}  // namespace
}  // namespace ksim
