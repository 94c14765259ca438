/* The CRC unit on the standard check input "123456789", written a byte at a time: CRC-32 (input
 * reversed by byte, output reversed, final XOR 0xFFFFFFFF) must be 0xCBF43926, and the unit's
 * plain form (no reversal, no final XOR) 0x0376E6E7. Prints both; exits 0 when both are right. */
#include "discovery.h"

VECTORS();

static uint32_t crc_of_check_input(uint32_t cr) {
    static const char input[] = "123456789";
    CRC_CR = cr | CRC_CR_RESET;
    for (const char *p = input; *p; ++p) CRC_DR8 = (uint8_t)*p;
    return CRC_DR;
}

void _start(void) {
    RCC_AHBENR |= RCC_AHBENR_CRCEN;
    const uint32_t crc32 = crc_of_check_input(CRC_CR_REV_IN_BYTE | CRC_CR_REV_OUT) ^ 0xFFFFFFFFu;
    const uint32_t plain = crc_of_check_input(0);
    print_hex("crc-32 ", crc32);
    print_hex("plain ", plain);
    exit_with(crc32 == 0xCBF43926u && plain == 0x0376E6E7u ? 0 : 1);
}
