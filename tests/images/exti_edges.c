/* The user button through EXTI line 0 on both edges: the handler copies B1 (PA0) to LD4 (PC8)
 * and counts the rising and falling edges it was called for. SYSCLK stays on the 8 MHz HSI. */
#include "discovery.h"

void exti0_1_handler(void);

VECTORS([16 + IRQ_EXTI0_1] = exti0_1_handler);

volatile uint32_t rising_edges;
volatile uint32_t falling_edges;

void exti0_1_handler(void) {
    EXTI_PR = 1u << 0;
    const uint32_t pressed = GPIO_IDR(GPIOA_BASE) & 1u;
    GPIO_BSRR(GPIOC_BASE) = pressed ? 1u << LD4_PIN : 1u << (16 + LD4_PIN);
    if (pressed)
        ++rising_edges;
    else
        ++falling_edges;
}

void _start(void) {
    rising_edges = falling_edges = 0;
    RCC_AHBENR |= RCC_AHBENR_IOPAEN | RCC_AHBENR_IOPCEN;
    RCC_APB2ENR |= RCC_APB2ENR_SYSCFGEN;
    GPIO_MODER(GPIOC_BASE) |= GPIO_MODE_OUTPUT(LD4_PIN);
    EXTI_RTSR |= 1u << 0;
    EXTI_FTSR |= 1u << 0;
    EXTI_IMR |= 1u << 0;
    NVIC_ISER = 1u << IRQ_EXTI0_1;
    for (;;) __asm__ volatile("wfi");
}
