/* Stop mode left by the user button: at 48 MHz with 1 ms SysTick interrupts, the image sets
 * SLEEPDEEP (PDDS clear: Stop, LPDS: regulator in low-power mode) and waits for an interrupt;
 * B1's rising edge on EXTI line 0 wakes it. It then prints the SysTick interrupts taken while
 * stopped, RCC_CFGR.SWS and RCC_CR's HSEON/PLLON bits, and exits. */
#include "discovery.h"

void systick_handler(void);
void exti0_1_handler(void);

VECTORS([15] = systick_handler, [16 + IRQ_EXTI0_1] = exti0_1_handler);

static volatile uint32_t ticks;
static volatile uint32_t woken;

void systick_handler(void) { ++ticks; }

void exti0_1_handler(void) {
    EXTI_PR = 1u << 0;
    woken = 1;
}

void _start(void) {
    ticks = woken = 0;
    clock_48mhz_from_hse();
    RCC_AHBENR |= RCC_AHBENR_IOPAEN;
    RCC_APB2ENR |= RCC_APB2ENR_SYSCFGEN;
    RCC_APB1ENR |= RCC_APB1ENR_PWREN;
    EXTI_RTSR |= 1u << 0;
    EXTI_IMR |= 1u << 0;
    NVIC_ISER = 1u << IRQ_EXTI0_1;
    SYST_RVR = 48000 - 1;
    SYST_CVR = 0;
    SYST_CSR = SYST_CSR_CLKSOURCE | SYST_CSR_TICKINT | SYST_CSR_ENABLE;
    while (ticks < 5) {
    }

    PWR_CR = PWR_CR_LPDS;
    SCB_SCR = SCB_SCR_SLEEPDEEP;
    print("stopping\n");
    const uint32_t before = ticks;
    while (!woken) __asm__ volatile("wfi");
    const uint32_t during = ticks - before;
    SCB_SCR = 0;
    print_hex("ticks while stopped ", during);
    print_hex("sws ", RCC_CFGR & RCC_CFGR_SWS);
    print_hex("hseon pllon ", RCC_CR & (RCC_CR_HSEON | RCC_CR_PLLON));
    exit_with(0);
}
