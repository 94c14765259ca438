/* A blinky as vendor examples and tutorials write it: LD3 (PC9) toggles after a software delay
 * of nop loops, with no timer and no interrupt, at the 8 MHz of the HSI after reset. The delay is
 * the kind a compiler leaves as a counting loop: a counter compared with a bound (`delay`) and
 * a countdown with SUBS/BNE (`delay_down`), and a counter kept in memory (`delay_volatile`, a
 * volatile counter). LD4 (PC8) toggles between the first two. */
#include "discovery.h"

VECTORS();

static void __attribute__((noinline)) delay(uint32_t n) {
    for (uint32_t i = 0; i < n; i++) __asm__ volatile("nop");
}

static void __attribute__((noinline)) delay_volatile(uint32_t n) {
    for (volatile uint32_t i = 0; i < n; i++) __asm__ volatile("nop");
}

static void __attribute__((noinline)) delay_down(uint32_t n) {
    __asm__ volatile(
        ".syntax unified\n"
        "1: subs %0, %0, #1\n"
        "   bne 1b\n"
        : "+l"(n)
        :
        : "cc");
}

void _start(void) {
    RCC_AHBENR |= RCC_AHBENR_IOPCEN;
    GPIO_MODER(GPIOC_BASE) |= GPIO_MODE_OUTPUT(LD4_PIN) | GPIO_MODE_OUTPUT(LD3_PIN);
    for (;;) {
        GPIO_ODR(GPIOC_BASE) ^= 1u << LD3_PIN;
        delay(200000);
        GPIO_ODR(GPIOC_BASE) ^= 1u << LD4_PIN;
        delay_down(400000);
        delay_volatile(50000);
    }
}
