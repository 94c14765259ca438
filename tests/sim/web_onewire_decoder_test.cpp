// The page's 1-Wire decoder, fed the line a master and a DS18B20 make: reset and presence, bytes
// from slot lengths, the commands named and the scratchpad's CRC checked.
#include <gtest/gtest.h>

#include <vector>

#include "devices/onewire_crc.hpp"
#include "web/onewire_decoder.hpp"

namespace {

using namespace ksim;
using web::OneWireDecoder;

// Drives the decoder as the line would change: lows of given lengths, each in its own slot.
class Line {
public:
    explicit Line(OneWireDecoder& decoder) : decoder_(decoder) {}
    void low(Picos length, Picos slot) {
        decoder_.edge(now_, false);
        decoder_.edge(now_ + length, true);
        now_ += slot;
    }
    void reset(bool presence) {
        low(480 * kPsPerUs, 480 * kPsPerUs + 30 * kPsPerUs);
        if (presence) low(120 * kPsPerUs, 410 * kPsPerUs);
        else now_ += 410 * kPsPerUs;
    }
    // Bit slots at 115200 Bd as the firmware's USART makes them: a 1 is the start bit alone, a 0
    // the whole frame low (written) or the slave's 30 us hold (read).
    void byte(std::uint8_t value, bool read = false) {
        for (int bit = 0; bit < 8; ++bit)
            low(value >> bit & 1 ? 8'680 * kPsPerUs / 1000 : (read ? 30 : 78) * kPsPerUs, 87 * kPsPerUs);
    }
    Picos now() const { return now_; }

private:
    OneWireDecoder& decoder_;
    Picos now_ = 1 * kPsPerMs;
};

std::vector<std::uint8_t> scratchpad(bool good_crc) {
    std::vector<std::uint8_t> bytes = {0x5E, 0xFF, 0x4B, 0x46, 0x7F, 0xFF, 0x02, 0x10};
    bytes.push_back(static_cast<std::uint8_t>(onewire_crc8(bytes) ^ (good_crc ? 0 : 1)));
    return bytes;
}

TEST(WebOneWireDecoder, ReadScratchpadWithItsCrc) {
    for (const bool good : {true, false}) {
        OneWireDecoder decoder;
        Line line(decoder);
        line.reset(true);
        line.byte(0xCC);
        line.byte(0xBE);
        for (std::uint8_t b : scratchpad(good)) line.byte(b, true);
        decoder.idle(line.now() + 1 * kPsPerMs);
        EXPECT_FALSE(decoder.last()) << "ended before 2 ms of idle line";
        decoder.idle(line.now() + 3 * kPsPerMs);
        ASSERT_TRUE(decoder.last());
        const auto& t = *decoder.last();
        EXPECT_TRUE(t.reset);
        EXPECT_TRUE(t.presence);
        std::vector<std::uint8_t> expected = {0xCC, 0xBE};
        for (std::uint8_t b : scratchpad(good)) expected.push_back(b);
        EXPECT_EQ(t.bytes, expected);
        EXPECT_EQ(t.extra_bits, 0u);
        EXPECT_EQ(t.commands, (std::vector<std::string>{"Skip ROM", "Read Scratchpad"}));
        ASSERT_TRUE(t.crc_ok);
        EXPECT_EQ(*t.crc_ok, good);
        EXPECT_EQ(t.start, 1 * kPsPerMs);
        EXPECT_EQ(decoder.finished(), 1u);
    }
}

TEST(WebOneWireDecoder, EachResetStartsTheNextTransaction) {
    OneWireDecoder decoder;
    Line line(decoder);
    line.reset(false);  // nobody on the line
    line.byte(0xCC);
    line.byte(0x44);
    line.low(8 * kPsPerUs, 87 * kPsPerUs);  // a slot short of a byte
    line.reset(true);
    ASSERT_TRUE(decoder.last());
    const auto first = *decoder.last();
    EXPECT_FALSE(first.presence);
    EXPECT_EQ(first.bytes, (std::vector<std::uint8_t>{0xCC, 0x44}));
    EXPECT_EQ(first.extra_bits, 1u);
    EXPECT_EQ(first.commands, (std::vector<std::string>{"Skip ROM", "Convert T"}));
    EXPECT_FALSE(first.crc_ok) << "no CRC-carrying block was read";
    line.byte(0x33);
    decoder.idle(line.now() + 2 * kPsPerMs);
    EXPECT_EQ(decoder.finished(), 2u);
    EXPECT_TRUE(decoder.last()->presence);
    EXPECT_EQ(decoder.last()->commands, (std::vector<std::string>{"Read ROM"}));
    EXPECT_FALSE(decoder.last()->crc_ok) << "the ROM code was not read";
}

}  // namespace
