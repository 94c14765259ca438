/* The ADC on its dedicated 14 MHz clock (CKMODE = 00) with HSI14ON never touched: the interface
 * switches HSI14 on by itself while it needs it (RCC_CR2.HSI14DIS clear). The image calibrates,
 * enables the ADC, converts ADC_IN1 (PA1) and VREFINT once each and switches the ADC off again,
 * printing RCC_CR2's HSI14ON and HSI14RDY at each step and the SysTick cycles (HCLK 8 MHz from the
 * HSI) from setting ADCAL to seeing it clear. */
#include "discovery.h"

VECTORS();

#define ADC_CR_ADDIS (1u << 1)

static uint32_t hsi14_bits(void) { return RCC_CR2 & (RCC_CR2_HSI14ON | RCC_CR2_HSI14RDY); }

static uint32_t convert(uint32_t channel) {
    ADC_CHSELR = 1u << channel;
    ADC_CR |= ADC_CR_ADSTART;
    while ((ADC_ISR & ADC_ISR_EOC) == 0) {
    }
    return ADC_DR;
}

void _start(void) {
    RCC_AHBENR |= RCC_AHBENR_IOPAEN;
    RCC_APB2ENR |= RCC_APB2ENR_ADCEN;
    GPIO_MODER(GPIOA_BASE) |= GPIO_MODE_ANALOG(1);
    SYST_RVR = 0xFFFFFF;
    SYST_CVR = 0;
    SYST_CSR = SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE;

    print_hex("before ", hsi14_bits());
    const uint32_t start = SYST_CVR;
    ADC_CR = ADC_CR_ADCAL; /* CFGR2 at reset: CKMODE = 00, HSI14 */
    while (ADC_CR & ADC_CR_ADCAL) {
    }
    const uint32_t end = SYST_CVR;
    print_hex("calibration cycles ", (start - end) & 0xFFFFFF);

    ADC_CR = ADC_CR_ADEN;
    while ((ADC_ISR & ADC_ISR_ADRDY) == 0) {
    }
    print_hex("enabled ", hsi14_bits());
    ADC_CCR = ADC_CCR_VREFEN;
    ADC_SMPR = ADC_SMPR_239_5;
    print_hex("in1 ", convert(1));
    print_hex("vrefint ", convert(ADC_CHANNEL_VREFINT));

    ADC_CR |= ADC_CR_ADDIS;
    while (ADC_CR & ADC_CR_ADEN) {
    }
    while (hsi14_bits() != 0) {
    }
    print_hex("disabled ", hsi14_bits());
    exit_with(0);
}
