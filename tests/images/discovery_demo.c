/* The Discovery board demonstration: LD3 (green, PC9) blinks at 2 Hz paced by SysTick, each
 * press of the user button B1 (PA0, rising edge on EXTI line 0) toggles LD4 (blue, PC8), and the
 * SysTick handler keeps the independent watchdog (100 ms) fed. Runs at 48 MHz from the crystal. */
#include "discovery.h"

void systick_handler(void);
void exti0_1_handler(void);

VECTORS([15] = systick_handler, [16 + IRQ_EXTI0_1] = exti0_1_handler);

static volatile uint32_t ticks;

void systick_handler(void) {
    IWDG_KR = 0xAAAA;
    if (++ticks % 250 == 0) GPIO_ODR(GPIOC_BASE) ^= 1u << LD3_PIN;
}

void exti0_1_handler(void) {
    EXTI_PR = 1u << 0;
    GPIO_ODR(GPIOC_BASE) ^= 1u << LD4_PIN;
}

void _start(void) {
    clock_48mhz_from_hse();
    RCC_AHBENR |= RCC_AHBENR_IOPAEN | RCC_AHBENR_IOPCEN;
    RCC_APB2ENR |= RCC_APB2ENR_SYSCFGEN;
    GPIO_MODER(GPIOC_BASE) |= GPIO_MODE_OUTPUT(LD4_PIN) | GPIO_MODE_OUTPUT(LD3_PIN);

    /* B1 on EXTI line 0: PA0 is EXTICR1's reset selection. */
    SYSCFG_EXTICR1 &= ~0xFu;
    EXTI_RTSR |= 1u << 0;
    EXTI_IMR |= 1u << 0;
    NVIC_ISER = 1u << IRQ_EXTI0_1;

    iwdg_start(0, 999); /* LSI / 4 (0.1 ms a count), 1000 counts */

    /* 1 ms ticks from the 48 MHz core clock. */
    SYST_RVR = 48000 - 1;
    SYST_CVR = 0;
    SYST_CSR = SYST_CSR_CLKSOURCE | SYST_CSR_TICKINT | SYST_CSR_ENABLE;

    print("discovery demo\n");
    for (;;) __asm__ volatile("wfi");
}
