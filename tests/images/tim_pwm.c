/* The Discovery's LEDs dimmed by TIM3's PWM: LD4 (PC8) on channel 3 and LD3 (PC9) on channel 4,
 * both alternate function 0. 1 MHz ticks (48 MHz / 48), ARR 999: a 1 ms period; PWM mode 1 with
 * preloaded compare values, 250 (25 %) on PC8 and 750 (75 %) on PC9. */
#include "discovery.h"

VECTORS();

void _start(void) {
    clock_48mhz_from_hse();
    RCC_AHBENR |= RCC_AHBENR_IOPCEN;
    RCC_APB1ENR |= RCC_APB1ENR_TIM3EN;
    GPIO_AFRH(GPIOC_BASE) &= ~0xFFu; /* AF0 on PC8 and PC9 */
    GPIO_MODER(GPIOC_BASE) |= GPIO_MODE_AF(LD4_PIN) | GPIO_MODE_AF(LD3_PIN);

    TIM_PSC(TIM3_BASE) = 48 - 1;
    TIM_ARR(TIM3_BASE) = 1000 - 1;
    TIM_CCR(TIM3_BASE, 3) = 250;
    TIM_CCR(TIM3_BASE, 4) = 750;
    TIM_CCMR2(TIM3_BASE) = (TIM_CCMR_OCM_PWM1 | TIM_CCMR_OCPE) | (TIM_CCMR_OCM_PWM1 | TIM_CCMR_OCPE) << 8;
    TIM_CCER(TIM3_BASE) = TIM_CCER_CCE(3) | TIM_CCER_CCE(4);
    TIM_CR1(TIM3_BASE) = TIM_CR1_ARPE;
    TIM_EGR(TIM3_BASE) = TIM_EGR_UG; /* PSC, ARR and the compare values take effect */
    TIM_CR1(TIM3_BASE) |= TIM_CR1_CEN;

    print("pwm\n");
    for (;;) __asm__ volatile("wfi");
}
