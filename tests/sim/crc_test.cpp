// CRC unit: the polynomial 0x04C11DB7 over 8-, 16- and 32-bit writes, the manual's reversal
// examples, INIT and RESET, and the standard check value of "123456789".
#include "soc/crc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ksim {
namespace {

class CrcTest : public ::testing::Test {
protected:
    std::uint32_t rd(std::uint32_t offset) { return crc.read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t value) { crc.write(offset, 4, value); }
    std::uint32_t bytes(const std::string& text) {
        for (unsigned char c : text) crc.write(Crc::DR, 1, c);
        return rd(Crc::DR);
    }

    Diagnostics diag;
    Crc crc{diag};
};

TEST_F(CrcTest, ResetValues) {
    EXPECT_EQ(rd(Crc::DR), 0xFFFF'FFFFu);
    EXPECT_EQ(rd(Crc::IDR), 0u);
    EXPECT_EQ(rd(Crc::CR), 0u);
    EXPECT_EQ(rd(Crc::INIT), 0xFFFF'FFFFu);
}

TEST_F(CrcTest, CheckValuesOf123456789) {
    // CRC-32 as Ethernet and zip use it: input and output reflected, final XOR 0xFFFFFFFF.
    constexpr std::uint32_t kRevInByByte = 1u << 5;
    wr(Crc::CR, kRevInByByte | Crc::CR_REV_OUT | Crc::CR_RESET);
    EXPECT_EQ(bytes("123456789") ^ 0xFFFF'FFFFu, 0xCBF4'3926u);
    // The unit's own form: no reflection, no final XOR (CRC-32/MPEG-2).
    wr(Crc::CR, Crc::CR_RESET);
    EXPECT_EQ(bytes("123456789"), 0x0376'E6E7u);
}

TEST_F(CrcTest, DataGoesInMostSignificantBitFirstWhateverTheWidth) {
    const std::uint32_t by_bytes = bytes("1234");
    wr(Crc::CR, Crc::CR_RESET);
    crc.write(Crc::DR, 2, 0x3132);
    crc.write(Crc::DR, 2, 0x3334);
    EXPECT_EQ(rd(Crc::DR), by_bytes);
    wr(Crc::CR, Crc::CR_RESET);
    wr(Crc::DR, 0x3132'3334);
    EXPECT_EQ(rd(Crc::DR), by_bytes);
}

TEST_F(CrcTest, ReversalsAsTheManualShowsThem) {
    // "0x1A2B3C4D is used for CRC calculation as 0x58D43CB2 with bit-reversal done by byte,
    // 0xD458B23C by half-word, 0xB23CD458 on the full word."
    const struct {
        std::uint32_t rev_in, reversed;
    } cases[] = {{1, 0x58D4'3CB2}, {2, 0xD458'B23C}, {3, 0xB23C'D458}};
    for (const auto& c : cases) {
        wr(Crc::CR, Crc::CR_RESET);
        wr(Crc::DR, c.reversed);
        const std::uint32_t expected = rd(Crc::DR);
        wr(Crc::CR, (c.rev_in << 5) | Crc::CR_RESET);
        wr(Crc::DR, 0x1A2B'3C4D);
        EXPECT_EQ(rd(Crc::DR), expected) << "REV_IN " << c.rev_in;
    }
    // "Output data 0x11223344 is converted into 0x22CC4488."
    wr(Crc::CR, Crc::CR_REV_OUT);
    wr(Crc::INIT, 0x1122'3344);
    EXPECT_EQ(rd(Crc::DR), 0x22CC'4488u);
}

TEST_F(CrcTest, InitLoadsDataAndResetReloadsItButLeavesIdr) {
    wr(Crc::IDR, 0x1A5);
    EXPECT_EQ(rd(Crc::IDR), 0xA5u);  // 8 bits on the STM32F05x
    wr(Crc::INIT, 0x1234'5678);
    EXPECT_EQ(rd(Crc::DR), 0x1234'5678u);
    wr(Crc::DR, 0);
    EXPECT_NE(rd(Crc::DR), 0x1234'5678u);
    wr(Crc::CR, Crc::CR_RESET);
    EXPECT_EQ(rd(Crc::DR), 0x1234'5678u);
    EXPECT_EQ(rd(Crc::CR), 0u);  // RESET reads 0
    EXPECT_EQ(rd(Crc::IDR), 0xA5u);
}

}  // namespace
}  // namespace ksim
