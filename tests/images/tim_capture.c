/* Input capture of the user button B1 on PA0 (TIM2_CH1, alternate function 2): TIM2 counts 1 MHz
 * ticks from the 48 MHz clock; channel 1 captures TI1's rising edges, channel 2 the same input's
 * falling edges (CC2S = 10: IC2 on TI1, falling polarity). Each capture's interrupt stores the
 * captured count. */
#include "discovery.h"

void tim2_handler(void);

VECTORS([16 + IRQ_TIM2] = tim2_handler);

#define EDGES 8
volatile uint32_t rises[EDGES], falls[EDGES];
volatile uint32_t rise_count, fall_count;

void tim2_handler(void) {
    const uint32_t sr = TIM_SR(TIM2_BASE);
    /* Reading CCRx clears its CCxIF. */
    if (sr & TIM_SR_CCIF(1)) {
        const uint32_t at = TIM_CCR(TIM2_BASE, 1);
        if (rise_count < EDGES) rises[rise_count++] = at;
    }
    if (sr & TIM_SR_CCIF(2)) {
        const uint32_t at = TIM_CCR(TIM2_BASE, 2);
        if (fall_count < EDGES) falls[fall_count++] = at;
    }
}

void _start(void) {
    clock_48mhz_from_hse();
    RCC_AHBENR |= RCC_AHBENR_IOPAEN;
    RCC_APB1ENR |= RCC_APB1ENR_TIM2EN;
    GPIO_AFRL(GPIOA_BASE) = (GPIO_AFRL(GPIOA_BASE) & ~0xFu) | 2u; /* PA0: AF2 */
    GPIO_MODER(GPIOA_BASE) |= GPIO_MODE_AF(0);

    TIM_PSC(TIM2_BASE) = 48 - 1;
    TIM_EGR(TIM2_BASE) = TIM_EGR_UG;
    TIM_CCMR1(TIM2_BASE) = TIM_CCMR_CCS_TI_OWN | TIM_CCMR_CCS_TI_PAIR << 8;
    TIM_CCER(TIM2_BASE) = TIM_CCER_CCE(1) | TIM_CCER_CCE(2) | TIM_CCER_CCP(2);
    TIM_DIER(TIM2_BASE) = TIM_DIER_CCIE(1) | TIM_DIER_CCIE(2);
    NVIC_ISER = 1u << IRQ_TIM2;
    TIM_CR1(TIM2_BASE) = TIM_CR1_CEN;

    print("capturing\n");
    for (;;) __asm__ volatile("wfi");
}
