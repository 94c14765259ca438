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
#define RCC_AHBENR_CRCEN (1u << 6)
#define RCC_AHBENR_IOPAEN (1u << 17)
#define RCC_AHBENR_IOPCEN (1u << 19)
#define RCC_APB2ENR_SYSCFGEN (1u << 0)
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
#define GPIO_IDR(port) REG((port) + 0x10)
#define GPIO_ODR(port) REG((port) + 0x14)
#define GPIO_BSRR(port) REG((port) + 0x18)
#define GPIO_MODE_OUTPUT(pin) (1u << (2 * (pin)))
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
