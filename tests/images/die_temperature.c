/* The chip's own temperature next to the DS18B20's, once a second, three times. The sensor is read
 * by the GPIO alone on PA2 (open drain, the board's 4.7 kOhm pull-up), with the DS18B20 datasheet's
 * slot times counted on TIM2 (1 MHz ticks): reset and presence, Skip ROM, Convert T, then Read
 * Scratchpad. The die: the ADC's temperature sensor (channel 16) and VREFINT (17) on HSI14, 239.5
 * cycles of sampling (17.1 us, the sensor's minimum), converted with the factory values:
 *   VDDA = 3.3 V x VREFINT_CAL / VREFINT_DATA
 *   T = 30 C + (TS_DATA x VDDA / 3.3 V - TS_CAL1) x (110 C - 30 C) / (TS_CAL2 - TS_CAL1)
 * Each line: "ds18b20 23.50 C  die 23.45 C". */
#include "discovery.h"

VECTORS();

#define DQ_PIN 2

/* At least `us`: the first tick may come at once. */
static void wait_us(uint32_t us) {
    const uint32_t start = TIM_CNT(TIM2_BASE);
    while (TIM_CNT(TIM2_BASE) - start <= us) {
    }
}

static void dq_low(void) { GPIO_BSRR(GPIOA_BASE) = 1u << (16 + DQ_PIN); }
static void dq_release(void) { GPIO_BSRR(GPIOA_BASE) = 1u << DQ_PIN; }
static uint32_t dq_level(void) { return (GPIO_IDR(GPIOA_BASE) >> DQ_PIN) & 1u; }

/* tRSTL 480 us, then the presence pulse within tPDHIGH + tPDLOW; 1 when a sensor answered. */
static uint32_t ow_reset(void) {
    dq_low();
    wait_us(480);
    dq_release();
    wait_us(70);
    const uint32_t present = dq_level() == 0;
    wait_us(410);
    return present;
}

/* A slot of 70 us: a 1 (and a read) lets go after 6 us, a 0 holds the line for 60 us; a read
 * samples 9 us later, within tRDV (15 us from the falling edge). */
static uint32_t ow_slot(uint32_t bit) {
    dq_low();
    wait_us(bit ? 6 : 60);
    dq_release();
    wait_us(bit ? 9 : 10);
    const uint32_t level = dq_level();
    wait_us(bit ? 55 : 0);
    return level;
}

static uint32_t ow_byte(uint32_t out) {
    uint32_t in = 0;
    for (unsigned i = 0; i < 8; ++i) in |= ow_slot((out >> i) & 1u) << i;
    return in;
}

/* Hundredths of a degree, or -32768 (no sensor). */
static int32_t ds18b20_centi(void) {
    if (!ow_reset()) return -32768;
    ow_byte(0xCC); /* Skip ROM */
    ow_byte(0x44); /* Convert T */
    while (ow_slot(1) == 0) {
    } /* read slots give 0 until the conversion is done */
    ow_reset();
    ow_byte(0xCC);
    ow_byte(0xBE); /* Read Scratchpad: temperature LSB, MSB */
    const uint32_t lsb = ow_byte(0xFF), msb = ow_byte(0xFF);
    const int16_t sixteenths = (int16_t)(lsb | msb << 8);
    return sixteenths * 100 / 16;
}

static uint32_t adc_convert_next(void) {
    while ((ADC_ISR & ADC_ISR_EOC) == 0) {
    }
    return ADC_DR;
}

static int32_t die_centi(void) {
    ADC_CR |= ADC_CR_ADSTART; /* channels 16, then 17 */
    const int32_t ts = (int32_t)adc_convert_next();
    const int32_t vref = (int32_t)adc_convert_next();
    /* TS_DATA x VDDA / 3.3 V = TS_DATA x VREFINT_CAL / VREFINT_DATA; kept as a fraction. */
    const int64_t num = (int64_t)ts * VREFINT_CAL - (int64_t)TS_CAL1 * vref;
    const int64_t den = (int64_t)((int32_t)TS_CAL2 - (int32_t)TS_CAL1) * vref;
    return 3000 + (int32_t)(num * 8000 / den);
}

static void append_centi(char **at, int32_t centi) {
    char digits[12];
    unsigned n = 0;
    if (centi < 0) {
        *(*at)++ = '-';
        centi = -centi;
    }
    do {
        digits[n++] = (char)('0' + centi % 10);
        centi /= 10;
        if (n == 2) digits[n++] = '.';
    } while (centi != 0 || n < 4);
    while (n) *(*at)++ = digits[--n];
}

static void append(char **at, const char *text) {
    while (*text) *(*at)++ = *text++;
}

void _start(void) {
    clock_48mhz_from_hse();
    RCC_AHBENR |= RCC_AHBENR_IOPAEN;
    RCC_APB2ENR |= RCC_APB2ENR_ADCEN;
    RCC_APB1ENR |= RCC_APB1ENR_TIM2EN;

    /* PA2: open-drain output, released. */
    GPIO_OTYPER(GPIOA_BASE) |= 1u << DQ_PIN;
    dq_release();
    GPIO_MODER(GPIOA_BASE) |= GPIO_MODE_OUTPUT(DQ_PIN);

    TIM_PSC(TIM2_BASE) = 48 - 1;
    TIM_EGR(TIM2_BASE) = TIM_EGR_UG;
    TIM_CR1(TIM2_BASE) = TIM_CR1_CEN;

    /* ADC on HSI14: start the oscillator, calibrate, enable. */
    RCC_CR2 |= RCC_CR2_HSI14ON;
    while ((RCC_CR2 & RCC_CR2_HSI14RDY) == 0) {
    }
    ADC_CR = ADC_CR_ADCAL;
    while (ADC_CR & ADC_CR_ADCAL) {
    }
    ADC_CR = ADC_CR_ADEN;
    while ((ADC_ISR & ADC_ISR_ADRDY) == 0) {
    }
    ADC_CCR = ADC_CCR_TSEN | ADC_CCR_VREFEN;
    wait_us(10); /* the sensor's start-up time */
    ADC_SMPR = ADC_SMPR_239_5;
    ADC_CHSELR = (1u << ADC_CHANNEL_TEMPERATURE) | (1u << ADC_CHANNEL_VREFINT);

    for (unsigned i = 0; i < 3; ++i) {
        const uint32_t start = TIM_CNT(TIM2_BASE);
        char line[48];
        char *at = line;
        const int32_t sensor = ds18b20_centi();
        append(&at, "ds18b20 ");
        if (sensor == -32768) {
            append(&at, "none");
        } else {
            append_centi(&at, sensor);
            append(&at, " C");
        }
        append(&at, "  die ");
        append_centi(&at, die_centi());
        append(&at, " C\n");
        *at = 0;
        print(line);
        while (TIM_CNT(TIM2_BASE) - start < 1000000) {
        }
    }
    exit_with(0);
}
