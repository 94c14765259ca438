/* A chain of resets, each boot printing RCC_CSR's reset flags and clearing them with RMVF: the
 * power-on, then AIRCR.SYSRESETREQ, then an IWDG that is never reloaded, then a WWDG that is
 * never refreshed; the fourth boot exits. The stage lives in SRAM, which a system reset keeps;
 * the power-on flag starts the chain afresh. */
#include "discovery.h"

VECTORS();

#define PORRSTF (1u << 27)

volatile uint32_t stage;

void _start(void) {
    const uint32_t flags = RCC_CSR & RCC_CSR_FLAGS;
    if (flags & PORRSTF) stage = 0;
    print_hex("flags ", flags);
    RCC_CSR |= RCC_CSR_RMVF;
    switch (stage++) {
        case 0:
            SCB_AIRCR = SCB_AIRCR_SYSRESETREQ;
            break;
        case 1:
            iwdg_start(0, 63); /* LSI / 4, 64 counts: 6.4 ms after the reload */
            print("iwdg started\n");
            break;
        case 2:
            /* WWDG: PCLK (8 MHz) / 4096, from 0x7F down to 0x3F: 64 counts, 32.768 ms. */
            RCC_APB1ENR |= RCC_APB1ENR_WWDGEN;
            WWDG_CFR = 0x7F;
            WWDG_CR = 0x80 | 0x7F;
            print("wwdg started\n");
            break;
        default:
            exit_with(0);
    }
    for (;;) {
    }
}
