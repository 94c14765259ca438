/* Timer-triggered ADC scans into a circular DMA buffer. TIM3's update event (TRGO, MMS = 010)
 * every millisecond starts a scan (EXTSEL = TRG3, rising edge) of ADC_IN1 (PA1), ADC_IN4 (PA4),
 * the temperature sensor and VREFINT; DMA channel 1 moves each result into `samples`, eight scans
 * deep, circular (DMACFG = 1). The half- and full-transfer interrupts count the halves filled and
 * toggle LD3 (PC9); after 24 halves the first scan is printed. The ADC runs on PCLK / 4 (12 MHz)
 * with 239.5 cycles of sampling, 20 us, above the sensor's 17.1 us. */
#include "discovery.h"

void dma1_ch1_handler(void);

VECTORS([16 + IRQ_DMA1_CH1] = dma1_ch1_handler);

#define CHANNELS 4
#define SCANS 8
volatile uint16_t samples[SCANS * CHANNELS];
volatile uint32_t halves;

void dma1_ch1_handler(void) {
    DMA_IFCR = DMA_IFCR_CGIF1;
    ++halves;
    GPIO_ODR(GPIOC_BASE) ^= 1u << LD3_PIN;
}

void _start(void) {
    clock_48mhz_from_hse();
    RCC_AHBENR |= RCC_AHBENR_IOPAEN | RCC_AHBENR_IOPCEN | RCC_AHBENR_DMAEN;
    RCC_APB2ENR |= RCC_APB2ENR_ADCEN;
    RCC_APB1ENR |= RCC_APB1ENR_TIM3EN;
    GPIO_MODER(GPIOA_BASE) |= GPIO_MODE_ANALOG(1) | GPIO_MODE_ANALOG(4);
    GPIO_MODER(GPIOC_BASE) |= GPIO_MODE_OUTPUT(LD3_PIN);

    /* Calibrate, then enable (RM0091: calibration with ADEN = 0). */
    ADC_CFGR2 = ADC_CFGR2_CKMODE_PCLK_DIV4;
    ADC_CR = ADC_CR_ADCAL;
    while (ADC_CR & ADC_CR_ADCAL) {
    }
    ADC_CR = ADC_CR_ADEN;
    while ((ADC_ISR & ADC_ISR_ADRDY) == 0) {
    }
    ADC_CCR = ADC_CCR_TSEN | ADC_CCR_VREFEN;
    ADC_SMPR = ADC_SMPR_239_5;
    ADC_CHSELR = (1u << 1) | (1u << 4) | (1u << ADC_CHANNEL_TEMPERATURE) | (1u << ADC_CHANNEL_VREFINT);
    ADC_CFGR1 = ADC_CFGR1_DMAEN | ADC_CFGR1_DMACFG | ADC_CFGR1_EXTSEL_TRG3 | ADC_CFGR1_EXTEN_RISING;

    DMA_CPAR1 = (uint32_t)&ADC_DR;
    DMA_CMAR1 = (uint32_t)samples;
    DMA_CNDTR1 = SCANS * CHANNELS;
    DMA_CCR1 = DMA_CCR_MSIZE_16 | DMA_CCR_PSIZE_16 | DMA_CCR_MINC | DMA_CCR_CIRC | DMA_CCR_HTIE | DMA_CCR_TCIE;
    DMA_CCR1 |= DMA_CCR_EN;
    NVIC_ISER = 1u << IRQ_DMA1_CH1;

    /* TIM3: 1 MHz ticks, an update every 1000; the ADC waits for its trigger once ADSTART is set. */
    TIM_PSC(TIM3_BASE) = 48 - 1;
    TIM_ARR(TIM3_BASE) = 1000 - 1;
    TIM_EGR(TIM3_BASE) = TIM_EGR_UG;
    TIM_CR2(TIM3_BASE) = TIM_CR2_MMS_UPDATE;
    ADC_CR |= ADC_CR_ADSTART;
    TIM_CR1(TIM3_BASE) = TIM_CR1_CEN;

    print("scanning\n");
    while (halves < 24) __asm__ volatile("wfi");
    /* Twelve turns of the buffer: its first scan, as the DMA left it. */
    print_hex("in1 ", samples[0]);
    print_hex("in4 ", samples[1]);
    print_hex("temperature ", samples[2]);
    print_hex("vrefint ", samples[3]);
    exit_with(0);
}
