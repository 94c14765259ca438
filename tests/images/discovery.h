/* What the C test images share: the STM32F051's registers they use (addresses and bits from
 * RM0091 and the ARMv6-M manual), semihosting output and exit, and the 48 MHz clock set-up.
 * Each image brings its own vector table and _start; nothing here initialises memory. */
#ifndef KELVANE_TEST_DISCOVERY_H
#define KELVANE_TEST_DISCOVERY_H

#include <stdint.h>

#define REG(address) (*(volatile uint32_t *)(address))

/* Core */
#define SYST_CSR REG(0xE000E010)
#define SYST_RVR REG(0xE000E014)
#define SYST_CVR REG(0xE000E018)
#define SYST_CSR_ENABLE (1u << 0)
#define SYST_CSR_TICKINT (1u << 1)
#define SYST_CSR_CLKSOURCE (1u << 2)
#define NVIC_ISER REG(0xE000E100)
#define SCB_AIRCR REG(0xE000ED0C)
#define SCB_SCR REG(0xE000ED10)
#define SCB_AIRCR_SYSRESETREQ ((0x05FAu << 16) | (1u << 2))
#define SCB_SCR_SLEEPDEEP (1u << 2)

/* RCC */
#define RCC_CR REG(0x40021000)
#define RCC_CFGR REG(0x40021004)
#define RCC_AHBENR REG(0x40021014)
#define RCC_CR2 REG(0x40021034)
#define RCC_APB2ENR REG(0x40021018)
#define RCC_APB1ENR REG(0x4002101C)
#define RCC_CSR REG(0x40021024)
#define RCC_CR_HSEON (1u << 16)
#define RCC_CR_HSERDY (1u << 17)
#define RCC_CR_PLLON (1u << 24)
#define RCC_CR_PLLRDY (1u << 25)
#define RCC_CFGR_SW_PLL 2u
#define RCC_CFGR_SWS (3u << 2)
#define RCC_CFGR_SWS_PLL (2u << 2)
#define RCC_CFGR_PLLSRC_HSE (1u << 16)
#define RCC_CFGR_PLLMUL6 (4u << 18)
#define RCC_CR2_HSI14ON (1u << 0)
#define RCC_CR2_HSI14RDY (1u << 1)
#define RCC_AHBENR_DMAEN (1u << 0)
#define RCC_AHBENR_CRCEN (1u << 6)
#define RCC_AHBENR_IOPAEN (1u << 17)
#define RCC_AHBENR_IOPCEN (1u << 19)
#define RCC_APB2ENR_SYSCFGEN (1u << 0)
#define RCC_APB2ENR_ADCEN (1u << 9)
#define RCC_APB1ENR_TIM2EN (1u << 0)
#define RCC_APB1ENR_TIM3EN (1u << 1)
#define RCC_APB1ENR_WWDGEN (1u << 11)
#define RCC_APB1ENR_PWREN (1u << 28)
#define RCC_CSR_RMVF (1u << 24)
#define RCC_CSR_FLAGS 0xFE000000u

#define FLASH_ACR REG(0x40022000)
#define FLASH_ACR_LATENCY1_PRFTBE 0x11u

/* GPIO: PA0 the user button B1, PC8 LD4 (blue), PC9 LD3 (green) */
#define GPIOA_BASE 0x48000000u
#define GPIOC_BASE 0x48000800u
#define GPIO_MODER(port) REG((port) + 0x00)
#define GPIO_OTYPER(port) REG((port) + 0x04)
#define GPIO_IDR(port) REG((port) + 0x10)
#define GPIO_ODR(port) REG((port) + 0x14)
#define GPIO_BSRR(port) REG((port) + 0x18)
#define GPIO_AFRL(port) REG((port) + 0x20)
#define GPIO_AFRH(port) REG((port) + 0x24)
#define GPIO_MODE_OUTPUT(pin) (1u << (2 * (pin)))
#define GPIO_MODE_AF(pin) (2u << (2 * (pin)))
#define GPIO_MODE_ANALOG(pin) (3u << (2 * (pin)))
#define LD4_PIN 8
#define LD3_PIN 9

/* SYSCFG and EXTI */
#define SYSCFG_EXTICR1 REG(0x40010008)
#define EXTI_IMR REG(0x40010400)
#define EXTI_EMR REG(0x40010404)
#define EXTI_RTSR REG(0x40010408)
#define EXTI_FTSR REG(0x4001040C)
#define EXTI_PR REG(0x40010414)
#define IRQ_WWDG 0
#define IRQ_EXTI0_1 5
#define IRQ_DMA1_CH1 9
#define IRQ_TIM2 15

/* Watchdogs, PWR, CRC */
#define IWDG_KR REG(0x40003000)
#define IWDG_PR REG(0x40003004)
#define IWDG_RLR REG(0x40003008)
#define IWDG_SR REG(0x4000300C)
#define WWDG_CR REG(0x40002C00)
#define WWDG_CFR REG(0x40002C04)
#define PWR_CR REG(0x40007000)
#define PWR_CR_LPDS (1u << 0)
#define CRC_DR REG(0x40023000)
#define CRC_DR8 (*(volatile uint8_t *)0x40023000)
#define CRC_CR REG(0x40023008)
#define CRC_CR_RESET (1u << 0)
#define CRC_CR_REV_IN_BYTE (1u << 5)
#define CRC_CR_REV_OUT (1u << 7)

/* Timers: the same register offsets on every timer */
#define TIM2_BASE 0x40000000u
#define TIM3_BASE 0x40000400u
#define TIM_CR1(t) REG((t) + 0x00)
#define TIM_CR2(t) REG((t) + 0x04)
#define TIM_DIER(t) REG((t) + 0x0C)
#define TIM_SR(t) REG((t) + 0x10)
#define TIM_EGR(t) REG((t) + 0x14)
#define TIM_CCMR1(t) REG((t) + 0x18)
#define TIM_CCMR2(t) REG((t) + 0x1C)
#define TIM_CCER(t) REG((t) + 0x20)
#define TIM_CNT(t) REG((t) + 0x24)
#define TIM_PSC(t) REG((t) + 0x28)
#define TIM_ARR(t) REG((t) + 0x2C)
#define TIM_CCR(t, ch) REG((t) + 0x30 + 4 * (ch))
#define TIM_CR1_CEN (1u << 0)
#define TIM_CR1_ARPE (1u << 7)
#define TIM_CR2_MMS_UPDATE (2u << 4)
#define TIM_DIER_UIE (1u << 0)
#define TIM_DIER_CCIE(ch) (1u << (ch))
#define TIM_SR_UIF (1u << 0)
#define TIM_SR_CCIF(ch) (1u << (ch))
#define TIM_EGR_UG (1u << 0)
/* CCMRx fields of a channel (the second channel of a register 8 bits up) */
#define TIM_CCMR_CCS_TI_OWN 1u   /* input capture from the channel's own input */
#define TIM_CCMR_CCS_TI_PAIR 2u  /* input capture from the other input of the pair */
#define TIM_CCMR_OCPE (1u << 3)
#define TIM_CCMR_OCM_PWM1 (6u << 4)
#define TIM_CCER_CCE(ch) (1u << (4 * ((ch) - 1)))
#define TIM_CCER_CCP(ch) (2u << (4 * ((ch) - 1)))

/* ADC, its common register and the factory calibration values in system memory */
#define ADC_ISR REG(0x40012400)
#define ADC_IER REG(0x40012404)
#define ADC_CR REG(0x40012408)
#define ADC_CFGR1 REG(0x4001240C)
#define ADC_CFGR2 REG(0x40012410)
#define ADC_SMPR REG(0x40012414)
#define ADC_CHSELR REG(0x40012428)
#define ADC_DR REG(0x40012440)
#define ADC_CCR REG(0x40012708)
#define ADC_ISR_ADRDY (1u << 0)
#define ADC_ISR_EOC (1u << 2)
#define ADC_CR_ADEN (1u << 0)
#define ADC_CR_ADSTART (1u << 2)
#define ADC_CR_ADCAL (1u << 31)
#define ADC_CFGR1_DMAEN (1u << 0)
#define ADC_CFGR1_DMACFG (1u << 1)
#define ADC_CFGR1_EXTSEL_TRG3 (3u << 6) /* TIM3_TRGO */
#define ADC_CFGR1_EXTEN_RISING (1u << 10)
#define ADC_CFGR2_CKMODE_PCLK_DIV4 (2u << 30)
#define ADC_SMPR_239_5 7u
#define ADC_CCR_VREFEN (1u << 22)
#define ADC_CCR_TSEN (1u << 23)
#define ADC_CHANNEL_TEMPERATURE 16
#define ADC_CHANNEL_VREFINT 17
#define TS_CAL1 (*(const volatile uint16_t *)0x1FFFF7B8)     /* 30 C, VDDA 3.3 V */
#define VREFINT_CAL (*(const volatile uint16_t *)0x1FFFF7BA) /* VDDA 3.3 V */
#define TS_CAL2 (*(const volatile uint16_t *)0x1FFFF7C2)     /* 110 C, VDDA 3.3 V */

/* DMA channel 1 (the ADC's request) */
#define DMA_ISR REG(0x40020000)
#define DMA_IFCR REG(0x40020004)
#define DMA_CCR1 REG(0x40020008)
#define DMA_CNDTR1 REG(0x4002000C)
#define DMA_CPAR1 REG(0x40020010)
#define DMA_CMAR1 REG(0x40020014)
#define DMA_CCR_EN (1u << 0)
#define DMA_CCR_TCIE (1u << 1)
#define DMA_CCR_HTIE (1u << 2)
#define DMA_CCR_CIRC (1u << 5)
#define DMA_CCR_MINC (1u << 7)
#define DMA_CCR_PSIZE_16 (1u << 8)
#define DMA_CCR_MSIZE_16 (1u << 10)
#define DMA_ISR_HTIF1 (1u << 2)
#define DMA_ISR_TCIF1 (1u << 1)
#define DMA_IFCR_CGIF1 (1u << 0)

#define STACK_TOP ((void *)0x20002000)

/* The vector table: the stack top, _start, and every other exception stopping in `unexpected`
 * unless the image names its handler: VECTORS([15] = systick_handler). */
void _start(void);
static void unexpected(void) {
    for (;;) {
    }
}
#define VECTORS(...)                                                                                  \
    __attribute__((section(".vectors"), used)) static void (*const vectors[48])(void) = {            \
        [0] = (void (*)(void))STACK_TOP, [1] = _start, [2 ... 47] = unexpected, __VA_ARGS__}

/* Semihosting (BKPT 0xAB): SYS_WRITE0 and SYS_EXIT_EXTENDED. */
static inline void semihost(uint32_t op, const void *arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
}

static inline void print(const char *text) { semihost(0x04, text); }

static inline void print_hex(const char *label, uint32_t value) {
    char line[40];
    unsigned n = 0;
    while (*label) line[n++] = *label++;
    line[n++] = '0';
    line[n++] = 'x';
    for (int shift = 28; shift >= 0; shift -= 4) line[n++] = "0123456789ABCDEF"[(value >> shift) & 0xFu];
    line[n++] = '\n';
    line[n] = 0;
    print(line);
}

static inline void exit_with(uint32_t status) {
    const uint32_t block[2] = {0x20026u, status}; /* ApplicationExit */
    semihost(0x20, block);
    for (;;) {
    }
}

/* The IWDG as RM0091 starts it: start (the count begins at 0xFFF), unlock, prescaler and reload
 * value, wait for both updates to reach the LSI domain, reload. */
static inline void iwdg_start(uint32_t prescaler, uint32_t reload) {
    IWDG_KR = 0xCCCC;
    IWDG_KR = 0x5555;
    IWDG_PR = prescaler;
    IWDG_RLR = reload;
    while (IWDG_SR != 0) {
    }
    IWDG_KR = 0xAAAA;
}

/* SYSCLK 48 MHz: the 8 MHz crystal times 6 through the PLL, one flash wait state. */
static inline void clock_48mhz_from_hse(void) {
    RCC_CR |= RCC_CR_HSEON;
    while ((RCC_CR & RCC_CR_HSERDY) == 0) {
    }
    FLASH_ACR = FLASH_ACR_LATENCY1_PRFTBE;
    RCC_CFGR = RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMUL6;
    RCC_CR |= RCC_CR_PLLON;
    while ((RCC_CR & RCC_CR_PLLRDY) == 0) {
    }
    RCC_CFGR |= RCC_CFGR_SW_PLL;
    while ((RCC_CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
}

#endif
