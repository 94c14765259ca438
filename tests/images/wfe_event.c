/* EXTI line 0 as an event, not an interrupt (EMR set, IMR clear): the core waits in WFE and each
 * press of B1 wakes it to toggle LD4 (PC8) and count. No interrupt is ever taken. */
#include "discovery.h"

VECTORS();

volatile uint32_t wakes;

void _start(void) {
    wakes = 0;
    RCC_AHBENR |= RCC_AHBENR_IOPAEN | RCC_AHBENR_IOPCEN;
    RCC_APB2ENR |= RCC_APB2ENR_SYSCFGEN;
    GPIO_MODER(GPIOC_BASE) |= GPIO_MODE_OUTPUT(LD4_PIN);
    EXTI_RTSR |= 1u << 0;
    EXTI_EMR |= 1u << 0;
    for (;;) {
        __asm__ volatile("wfe");
        ++wakes;
        GPIO_ODR(GPIOC_BASE) ^= 1u << LD4_PIN;
    }
}
