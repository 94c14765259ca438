// The Discovery board as a whole: a system reset puts every block back and sets RCC_CSR's flags
// by its cause, SRAM kept; blocks the board does not model name themselves; the button, the LEDs
// and the wake-up from Standby; the debugger's halt freezing the watchdogs and timers DBGMCU names;
// the timers and the ADC at their addresses behind their RCC gates and reset bits, on their
// interrupt lines and their pins (datasheet alternate functions), the ADC's inputs on its pins and
// its HSI14 clock from RCC_CR2.
#include "board/board.hpp"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

namespace ksim {
namespace {

namespace reg {
constexpr std::uint32_t RCC_CFGR = 0x4002'1004, RCC_AHBENR = 0x4002'1014, RCC_APB2ENR = 0x4002'1018;
constexpr std::uint32_t RCC_APB1ENR = 0x4002'101C, RCC_CSR = 0x4002'1024;
constexpr std::uint32_t SCB_AIRCR = 0xE000'ED0C, SCB_SCR = 0xE000'ED10;
constexpr std::uint32_t GPIOA = 0x4800'0000, GPIOC = 0x4800'0800, MODER = 0x00, IDR = 0x10, ODR = 0x14;
constexpr std::uint32_t PWR_CR = 0x4000'7000, PWR_CSR = 0x4000'7004;
constexpr std::uint32_t IWDG_KR = 0x4000'3000;
constexpr std::uint32_t DBGMCU_IDCODE = 0x4001'5800, DBGMCU_CR = 0x4001'5804, DBGMCU_APB1_FZ = 0x4001'5808;
constexpr std::uint32_t RCC_APB2RSTR = 0x4002'100C, RCC_APB1RSTR = 0x4002'1010, RCC_CR2 = 0x4002'1034;
constexpr std::uint32_t NVIC_ISPR = 0xE000'E200, NVIC_ICPR = 0xE000'E280;
// Every clock gate the board models: DMA, CRC, GPIOA-F; SYSCFG, ADC, TIM1, USART1, TIM15-17;
// TIM2, TIM3, TIM6, TIM14, WWDG, USART2, PWR.
constexpr std::uint32_t kAllAhb = 0x005E'0041, kAllApb2 = 0x0007'4A01, kAllApb1 = 0x1002'0913;
// Timer registers.
constexpr std::uint32_t CR1 = 0x00, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCER = 0x20, CNT = 0x24,
                        PSC = 0x28, ARR = 0x2C, CCR1 = 0x34, BDTR = 0x44;
// ADC registers (CCR is the common one).
constexpr std::uint32_t ADC = 0x4001'2400, ADC_ISR = ADC + 0x00, ADC_CR = ADC + 0x08, ADC_CFGR2 = ADC + 0x10,
                        ADC_SMPR = ADC + 0x14, ADC_CHSELR = ADC + 0x28, ADC_DR = ADC + 0x40, ADC_CCR = ADC + 0x308;
}  // namespace reg

constexpr std::uint16_t kBranchToSelf = 0xE7FE;
constexpr std::uint16_t kWfi = 0xBF30;

class BoardTest : public ::testing::Test {
protected:
    BoardTest() { place({kBranchToSelf}); }

    // A vector table (stack top, reset) and `code` at 0x0800'0100, then power-on.
    void place(std::initializer_list<std::uint16_t> code) {
        const std::uint32_t words[2] = {memmap::kSramBase + memmap::kSramSize, memmap::kFlashBase + 0x101};
        for (unsigned i = 0; i < 8; ++i) board.flash[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
        std::uint32_t at = 0x100;
        for (std::uint16_t half : code) {
            board.flash[at++] = static_cast<std::uint8_t>(half);
            board.flash[at++] = static_cast<std::uint8_t>(half >> 8);
        }
        board.power_on_reset();
    }
    std::uint32_t rd(std::uint32_t address) {
        std::uint32_t v = 0;
        EXPECT_TRUE(board.cpu.read_memory(address, 4, v)) << std::hex << address;
        return v;
    }
    void wr(std::uint32_t address, std::uint32_t value) {
        EXPECT_TRUE(board.cpu.write_memory(address, 4, value)) << std::hex << address;
    }
    void clock_everything() {
        wr(reg::RCC_AHBENR, reg::kAllAhb);
        wr(reg::RCC_APB2ENR, reg::kAllApb2);
        wr(reg::RCC_APB1ENR, reg::kAllApb1);
    }
    std::size_t findings(Finding kind) const {
        std::size_t n = 0;
        for (const auto& r : board.diag.reports()) n += r.kind == kind;
        return n;
    }

    Board board;
};

TEST_F(BoardTest, SysresetreqPutsEveryBlockBackAndKeepsSram) {
    const struct {
        const char* what;
        std::uint32_t address, written, reset;
    } cases[] = {
        {"GPIOA_MODER", reg::GPIOA + reg::MODER, 0x2800'0001, 0x2800'0000},
        {"GPIOC_MODER", reg::GPIOC + reg::MODER, 0x0005'0000, 0},
        {"GPIOF_ODR", 0x4800'1414, 0x0003, 0},
        {"EXTI_IMR", 0x4001'0400, 0x0000'0001, 0x0F94'0000},
        {"SYSCFG_EXTICR1", 0x4001'0008, 0x0002, 0},
        {"CRC_INIT", 0x4002'3010, 0x1234'5678, 0xFFFF'FFFF},
        {"USART1_BRR", 0x4001'380C, 417, 0},
        {"DMA_CCR1", 0x4002'0008, 0x0080, 0},
        {"PWR_CR", reg::PWR_CR, 0x0100, 0},
        {"WWDG_CFR", 0x4000'2C04, 0x0050, 0x007F},
        {"FLASH_ACR", 0x4002'2000, 0x0001, 0},
        {"RCC_CFGR", reg::RCC_CFGR, 0x0000'0080, 0},
        {"SYST_RVR", 0xE000'E014, 1000, 0},
        {"TIM3_ARR", 0x4000'0400 + reg::ARR, 0x0123, 0xFFFF},
        {"TIM1_PSC", 0x4001'2C00 + reg::PSC, 7, 0},
        {"ADC_SMPR", reg::ADC_SMPR, 5, 0},
        {"NVIC_ISER", 0xE000'E100, 0x0000'0020, 0},
    };
    clock_everything();
    for (const auto& c : cases) wr(c.address, c.written);
    for (const auto& c : cases) ASSERT_EQ(rd(c.address), c.written) << c.what;
    wr(memmap::kSramBase + 0x100, 0xCAFE'F00D);
    wr(reg::DBGMCU_CR, 0x2);  // only a power-on clears the debug unit

    wr(reg::SCB_AIRCR, 0x05FA'0004);
    board.run_for(kPsPerUs);
    EXPECT_EQ(rd(reg::RCC_APB1ENR), 0u);
    clock_everything();
    for (const auto& c : cases) EXPECT_EQ(rd(c.address), c.reset) << c.what;
    EXPECT_EQ(rd(memmap::kSramBase + 0x100), 0xCAFE'F00Du);
    EXPECT_EQ(rd(reg::DBGMCU_CR), 0x2u);
    EXPECT_EQ(rd(reg::RCC_CSR) & 0xFF00'0000u, (1u << 27) | (1u << 26) | (1u << 28));  // POR, PIN, SFT
    EXPECT_EQ(board.cpu.pc(), memmap::kFlashBase + 0x100);
}

TEST_F(BoardTest, ResetFlagsTellTheCauseUntilRmvf) {
    constexpr std::uint32_t PIN = 1u << 26, POR = 1u << 27, SFT = 1u << 28, IWDG = 1u << 29, WWDG = 1u << 30,
                            LPWR = 1u << 31, RMVF = 1u << 24;
    const struct {
        ResetCause cause;
        std::uint32_t flags;
    } cases[] = {
        {ResetCause::Pin, PIN},         {ResetCause::Software, SFT | PIN}, {ResetCause::Debugger, SFT | PIN},
        {ResetCause::Iwdg, IWDG | PIN}, {ResetCause::Wwdg, WWDG | PIN},    {ResetCause::LowPower, LPWR | PIN},
        {ResetCause::Standby, 0},
    };
    EXPECT_EQ(rd(reg::RCC_CSR) & 0xFF00'0000u, POR | PIN);
    for (const auto& c : cases) {
        wr(reg::RCC_CSR, RMVF);
        board.system_reset(c.cause);
        EXPECT_EQ(rd(reg::RCC_CSR) & 0xFF00'0000u, c.flags) << static_cast<int>(c.cause);
    }
    // Flags gather until software removes them; the debugger's reset is a SYSRESETREQ.
    board.system_reset(ResetCause::Iwdg);
    board.reset();
    EXPECT_EQ(rd(reg::RCC_CSR) & 0xFF00'0000u, IWDG | SFT | PIN);
    board.power_on_reset();
    EXPECT_EQ(rd(reg::RCC_CSR) & 0xFF00'0000u, POR | PIN);
}

TEST_F(BoardTest, BlocksTheBoardDoesNotModelNameThemselvesOnceAndReadZero) {
    const struct {
        const char* name;
        std::uint32_t address;
    } cases[] = {
        {"RTC", 0x4000'2800}, {"SPI2", 0x4000'3800}, {"I2C1", 0x4000'5400}, {"I2C2", 0x4000'5818},
        {"DAC", 0x4000'7400}, {"CEC", 0x4000'7800},  {"SPI1", 0x4001'3000}, {"TSC", 0x4002'4000},
        {"COMP", 0x4001'001C},
    };
    wr(reg::RCC_APB2ENR, reg::kAllApb2);  // COMP_CSR lies in SYSCFG
    for (const auto& c : cases) {
        board.diag.clear();
        wr(c.address, 0xFFFF'FFFF);
        EXPECT_EQ(rd(c.address), 0u) << c.name;
        EXPECT_EQ(rd(c.address + 4), 0u) << c.name;
        ASSERT_EQ(findings(Finding::UnmodelledBlock), 1u) << c.name;
        EXPECT_EQ(board.diag.reports()[0].message.rfind(std::string(c.name) + " (0x", 0), 0u)
            << board.diag.reports()[0].message;
        EXPECT_EQ(findings(Finding::BusError), 0u) << c.name;
    }
    EXPECT_EQ(rd(reg::DBGMCU_IDCODE) & 0xFFFu, 0x440u);
}

TEST_F(BoardTest, ButtonOnPa0AndLedsOnPc8AndPc9) {
    wr(reg::RCC_AHBENR, reg::kAllAhb);
    EXPECT_EQ(rd(reg::GPIOA + reg::IDR) & 1u, 0u);  // released: pulled down on the board
    board.set_button(true);
    EXPECT_EQ(rd(reg::GPIOA + reg::IDR) & 1u, 1u);
    // Driven low by the pin while pressed: the button's resistor loses, and nothing fights.
    wr(reg::GPIOA + reg::MODER, rd(reg::GPIOA + reg::MODER) | 1u);
    EXPECT_EQ(rd(reg::GPIOA + reg::IDR) & 1u, 0u);
    EXPECT_EQ(findings(Finding::Contention), 0u);
    board.set_button(false);

    std::vector<std::pair<std::string, bool>> seen;
    for (Led* led : {&board.ld3, &board.ld4})
        led->on_change([&seen, led](bool lit) { seen.emplace_back(led->name(), lit); });
    wr(reg::GPIOC + reg::MODER, (1u << 16) | (1u << 18));
    wr(reg::GPIOC + reg::ODR, 1u << 8);
    wr(reg::GPIOC + reg::ODR, 1u << 9);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"LD4 blue", true}, {"LD4 blue", false},
                                                               {"LD3 green", true}}));
    EXPECT_TRUE(board.ld3.lit());
}

// Each USART on its second pair of pins (datasheet alternate functions: USART1 on PB6/PB7 with
// AF0, USART2 on PA14/PA15 with AF1), a wire looping TX back to RX.
TEST_F(BoardTest, UsartsReachTheirOtherPins) {
    const struct {
        std::uint32_t usart;
        char port;
        unsigned tx, rx, af;
    } cases[] = {{0x4001'3800, 'B', 6, 7, 0}, {0x4000'4400, 'A', 14, 15, 1}};
    for (const auto& c : cases) {
        clock_everything();
        const std::uint32_t gpio = reg::GPIOA + 0x400u * static_cast<std::uint32_t>(c.port - 'A');
        const std::uint32_t moder = rd(gpio + reg::MODER) & ~((3u << (2 * c.tx)) | (3u << (2 * c.rx)));
        wr(gpio + reg::MODER, moder | (2u << (2 * c.tx)) | (2u << (2 * c.rx)));
        const std::uint32_t afr = gpio + (c.tx < 8 ? 0x20 : 0x24);
        wr(afr, (c.af << (4 * (c.tx % 8))) | (c.af << (4 * (c.rx % 8))));
        Net& tx = board.pins(c.port, c.tx);
        Net& rx = board.pins(c.port, c.rx);
        const Net::DriverId loop = rx.add_driver("loop");
        rx.drive(loop, Drive::High);  // the line idles high before the receiver is on
        tx.subscribe([&rx, loop](bool high) { rx.drive(loop, high ? Drive::High : Drive::Low); });
        wr(c.usart + 0x0C, 69);            // BRR: 8 MHz / 115200
        wr(c.usart + 0x00, 0b1101);        // CR1: UE, RE, TE
        board.run_for(200 * kPsPerUs);     // the idle frame TE sends first
        wr(c.usart + 0x28, 0x5A);          // TDR
        board.run_for(2 * kPsPerMs);
        EXPECT_NE(rd(c.usart + 0x1C) & (1u << 5), 0u) << c.port << c.tx;  // RXNE
        EXPECT_EQ(rd(c.usart + 0x24), 0x5Au) << c.port << c.tx;
        board.power_on_reset();
    }
}

TEST_F(BoardTest, StandbyEndsOnlyWithAnEnabledWakeupPin) {
    place({kWfi, kBranchToSelf});
    clock_everything();
    wr(reg::GPIOC + reg::MODER, 1u << 16);
    wr(reg::GPIOC + reg::ODR, 1u << 8);
    wr(reg::PWR_CR, 1u << 1);     // PDDS
    wr(reg::PWR_CSR, 1u << 8);    // EWUP1: PA0, the user button
    wr(reg::SCB_SCR, 1u << 2);    // SLEEPDEEP
    const std::uint32_t flags = rd(reg::RCC_CSR) & 0xFF00'0000u;
    board.run_for(kPsPerMs);
    EXPECT_EQ(board.pwr.mode(), Pwr::Mode::Standby);
    EXPECT_EQ(board.clocks.hclk_hz(), 0u);
    EXPECT_EQ(board.gpioc.mode(8), GpioPort::MODE_INPUT);  // the core domain lost its state
    board.run_for(kPsPerSecond);
    EXPECT_EQ(board.pwr.mode(), Pwr::Mode::Standby);

    board.press_button(board.now() + kPsPerMs, 10 * kPsPerMs);
    board.run_for(5 * kPsPerMs);
    EXPECT_EQ(board.pwr.mode(), Pwr::Mode::Sleep);  // restarted, and asleep in WFI without SLEEPDEEP
    EXPECT_EQ(board.clocks.hclk_hz(), 8'000'000u);
    wr(reg::RCC_APB1ENR, reg::kAllApb1);
    EXPECT_EQ(rd(reg::PWR_CSR) & 3u, 3u);  // SBF and WUF
    EXPECT_EQ(rd(reg::RCC_CSR) & 0xFF00'0000u, flags);
}

TEST_F(BoardTest, DebugHaltFreezesTheWatchdogsDbgmcuNames) {
    for (bool freeze : {true, false}) {
        board.power_on_reset();
        if (freeze) wr(reg::DBGMCU_APB1_FZ, 1u << 12);  // DBG_IWDG_STOP
        wr(reg::IWDG_KR, 0xCCCC);  // 409.6 ms from the start
        board.run_for(100 * kPsPerMs);
        board.set_debug_halt(true);
        board.run_for(kPsPerSecond);
        board.set_debug_halt(false);
        EXPECT_EQ((rd(reg::RCC_CSR) & (1u << 29)) != 0, !freeze) << "freeze " << freeze;
        board.run_for(kPsPerSecond);
        EXPECT_NE(rd(reg::RCC_CSR) & (1u << 29), 0u) << "freeze " << freeze;
    }
}

// Where each timer and the ADC sit (RM0091 memory map) and their RCC bits: no access without the
// enable bit, the block back to its reset values when its reset bit is set. ARR resets to all
// ones, 32 bits of them on TIM2.
TEST_F(BoardTest, TimersAndAdcBehindTheirGatesAndResetBits) {
    const struct {
        const char* name;
        std::uint32_t reg, written, reset;
        bool apb2;
        unsigned bit;
    } cases[] = {
        {"TIM1", 0x4001'2C00 + reg::ARR, 0x1234, 0xFFFF, true, 11},
        {"TIM2", 0x4000'0000 + reg::ARR, 0x1234'5678, 0xFFFF'FFFF, false, 0},
        {"TIM3", 0x4000'0400 + reg::ARR, 0x1234, 0xFFFF, false, 1},
        {"TIM6", 0x4000'1000 + reg::ARR, 0x1234, 0xFFFF, false, 4},
        {"TIM14", 0x4000'2000 + reg::ARR, 0x1234, 0xFFFF, false, 8},
        {"TIM15", 0x4001'4000 + reg::ARR, 0x1234, 0xFFFF, true, 16},
        {"TIM16", 0x4001'4400 + reg::ARR, 0x1234, 0xFFFF, true, 17},
        {"TIM17", 0x4001'4800 + reg::ARR, 0x1234, 0xFFFF, true, 18},
        {"ADC", reg::ADC_SMPR, 5, 0, true, 9},
        {"ADC common", reg::ADC_CCR, 1u << 23, 0, true, 9},  // TSEN
    };
    for (const auto& c : cases) {
        const std::uint32_t enr = c.apb2 ? reg::RCC_APB2ENR : reg::RCC_APB1ENR;
        const std::uint32_t rstr = c.apb2 ? reg::RCC_APB2RSTR : reg::RCC_APB1RSTR;
        board.diag.clear();
        rd(c.reg);
        EXPECT_EQ(findings(Finding::UnclockedAccess), 1u) << c.name;
        wr(enr, 1u << c.bit);
        wr(c.reg, c.written);
        EXPECT_EQ(rd(c.reg), c.written) << c.name;
        wr(rstr, 1u << c.bit);
        wr(rstr, 0);
        EXPECT_EQ(rd(c.reg), c.reset) << c.name;
        EXPECT_EQ(findings(Finding::UnclockedAccess), 1u) << c.name;
        wr(enr, 0);
    }
}

// The update interrupt of each timer on its NVIC line (RM0091 vector table), TIM1's capture/compare
// on a line of its own, the ADC on line 12.
TEST_F(BoardTest, TimersAndAdcRaiseTheirInterruptLines) {
    clock_everything();
    const struct {
        const char* name;
        std::uint32_t base, dier, egr;
        unsigned irq;
    } cases[] = {
        {"TIM1 update", 0x4001'2C00, 1u << 0, 1u << 0, 13}, {"TIM1 CC1", 0x4001'2C00, 1u << 1, 1u << 1, 14},
        {"TIM2", 0x4000'0000, 1u << 0, 1u << 0, 15},       {"TIM3", 0x4000'0400, 1u << 0, 1u << 0, 16},
        {"TIM6", 0x4000'1000, 1u << 0, 1u << 0, 17},       {"TIM14", 0x4000'2000, 1u << 0, 1u << 0, 19},
        {"TIM15", 0x4001'4000, 1u << 0, 1u << 0, 20},      {"TIM16", 0x4001'4400, 1u << 0, 1u << 0, 21},
        {"TIM17", 0x4001'4800, 1u << 0, 1u << 0, 22},
    };
    for (const auto& c : cases) {
        wr(reg::NVIC_ICPR, 0xFFFF'FFFF);
        wr(c.base + reg::DIER, c.dier);
        wr(c.base + reg::EGR, c.egr);
        EXPECT_EQ(rd(reg::NVIC_ISPR), 1u << c.irq) << c.name;
        wr(c.base + reg::SR, 0);
        wr(c.base + reg::DIER, 0);
    }
    wr(reg::NVIC_ICPR, 0xFFFF'FFFF);
    wr(reg::ADC_CFGR2, 1u << 30);  // PCLK/2
    wr(reg::ADC + 0x04, 1u << 0);  // ADRDYIE
    wr(reg::ADC_CR, 1u << 0);      // ADEN
    board.run_for(10 * kPsPerUs);
    EXPECT_EQ(rd(reg::ADC_ISR), 1u);
    EXPECT_EQ(rd(reg::NVIC_ISPR), 1u << 12);
}

// Timer outputs reach the pins whose alternate function carries them (datasheet AF tables) and
// no other; a reference forced high shows on the pin (OCxN alone enabled follows OCxREF too,
// RM0091's table of the complementary outputs). The timers with a break unit need MOE.
TEST_F(BoardTest, TimerChannelsDriveTheirAlternateFunctionPins) {
    const struct {
        const char* name;
        std::uint32_t base;
        unsigned channel;
        bool complementary, moe;
        char port;
        unsigned pin, af;
    } cases[] = {
        {"TIM3_CH3", 0x4000'0400, 3, false, false, 'C', 8, 0}, {"TIM3_CH1", 0x4000'0400, 1, false, false, 'B', 4, 1},
        {"TIM1_CH1", 0x4001'2C00, 1, false, true, 'A', 8, 2},  {"TIM1_CH1N", 0x4001'2C00, 1, true, true, 'B', 13, 2},
        {"TIM1_CH3N", 0x4001'2C00, 3, true, true, 'B', 15, 2}, {"TIM2_CH4", 0x4000'0000, 4, false, false, 'B', 11, 2},
        {"TIM14_CH1", 0x4000'2000, 1, false, false, 'A', 4, 4}, {"TIM14_CH1", 0x4000'2000, 1, false, false, 'B', 1, 0},
        {"TIM15_CH2", 0x4001'4000, 2, false, true, 'A', 3, 0}, {"TIM15_CH1N", 0x4001'4000, 1, true, true, 'B', 15, 3},
        {"TIM16_CH1", 0x4001'4400, 1, false, true, 'A', 6, 5}, {"TIM16_CH1N", 0x4001'4400, 1, true, true, 'B', 6, 2},
        {"TIM17_CH1", 0x4001'4800, 1, false, true, 'B', 9, 2}, {"TIM17_CH1N", 0x4001'4800, 1, true, true, 'B', 7, 2},
    };
    for (const auto& c : cases) {
        board.power_on_reset();
        clock_everything();
        const std::uint32_t gpio = reg::GPIOA + 0x400u * static_cast<std::uint32_t>(c.port - 'A');
        wr(gpio + reg::MODER, (rd(gpio + reg::MODER) & ~(3u << (2 * c.pin))) | (2u << (2 * c.pin)));
        const std::uint32_t ccmr = c.base + reg::CCMR1 + (c.channel > 2 ? 4 : 0);
        const unsigned ocm_shift = 4 + 8 * ((c.channel - 1) % 2);
        wr(c.base + reg::CCER, (c.complementary ? 4u : 1u) << (4 * (c.channel - 1)));
        if (c.moe) wr(c.base + reg::BDTR, 1u << 15);
        GpioPort& port = *std::array{&board.gpioa, &board.gpiob, &board.gpioc}[c.port - 'A'];
        // Other blocks may drive the pin on their own functions: only the timer's function
        // follows the forced reference (OCxM = 101 active, 100 inactive).
        for (unsigned af = 0; af < 8; ++af) {
            wr(gpio + (c.pin < 8 ? 0x20 : 0x24), af << (4 * (c.pin % 8)));
            wr(ccmr, 5u << ocm_shift);
            const Drive active = port.drive(c.pin);
            wr(ccmr, 4u << ocm_shift);
            const Drive inactive = port.drive(c.pin);
            const bool follows = active == Drive::High && inactive == Drive::Low;
            EXPECT_EQ(follows, af == c.af) << c.name << " P" << c.port << c.pin << " AF" << af;
        }
    }
}

// Input capture from a pin: an edge on the pin, with the channel's alternate function selected,
// captures CNT; the same edge with another function selected does not.
TEST_F(BoardTest, TimerChannelsCaptureFromTheirAlternateFunctionPins) {
    const struct {
        const char* name;
        std::uint32_t base;
        unsigned channel;
        char port;
        unsigned pin, af;
    } cases[] = {
        {"TIM2_CH1", 0x4000'0000, 1, 'A', 5, 2},  {"TIM2_CH2", 0x4000'0000, 2, 'B', 3, 2},
        {"TIM3_CH1", 0x4000'0400, 1, 'C', 6, 0},  {"TIM3_CH4", 0x4000'0400, 4, 'B', 1, 1},
        {"TIM15_CH1", 0x4001'4000, 1, 'B', 14, 1}, {"TIM17_CH1", 0x4001'4800, 1, 'A', 7, 5},
    };
    for (const auto& c : cases) {
        for (const bool selected : {true, false}) {
            board.power_on_reset();
            clock_everything();
            const std::uint32_t gpio = reg::GPIOA + 0x400u * static_cast<std::uint32_t>(c.port - 'A');
            wr(gpio + reg::MODER, (rd(gpio + reg::MODER) & ~(3u << (2 * c.pin))) | (2u << (2 * c.pin)));
            wr(gpio + (c.pin < 8 ? 0x20 : 0x24), (selected ? c.af : c.af + 1) << (4 * (c.pin % 8)));
            Net& net = board.pins(c.port, c.pin);
            const Net::DriverId source = net.add_driver("source");
            net.drive(source, Drive::Low);
            // CCxS = 01 (ICx on TIx), rising edge, 1 MHz ticks.
            wr(c.base + reg::CCMR1 + (c.channel > 2 ? 4 : 0), 1u << (8 * ((c.channel - 1) % 2)));
            wr(c.base + reg::CCER, 1u << (4 * (c.channel - 1)));
            wr(c.base + reg::PSC, 7);
            wr(c.base + reg::EGR, 1);
            wr(c.base + reg::SR, 0);
            wr(c.base + reg::CR1, 1);
            board.run_for(123 * kPsPerUs);
            net.drive(source, Drive::High);
            board.run_for(10 * kPsPerUs);
            EXPECT_EQ((rd(c.base + reg::SR) >> c.channel) & 1u, selected ? 1u : 0u) << c.name << " " << selected;
            if (selected) {
                EXPECT_EQ(rd(c.base + reg::CCR1 + 4 * (c.channel - 1)), 123u) << c.name;
            }
        }
    }
}

// A timer's counter stands still while RCC gates its clock, and under a debugger's halt when
// DBGMCU names it; otherwise it runs on.
TEST_F(BoardTest, TimerStandsStillWithoutItsClockOrUnderAHaltDbgmcuNames) {
    constexpr std::uint32_t kTim2 = 0x4000'0000;
    for (const bool freeze : {true, false}) {
        board.power_on_reset();
        clock_everything();
        if (freeze) wr(reg::DBGMCU_APB1_FZ, 1u << 0);  // DBG_TIM2_STOP
        wr(kTim2 + reg::PSC, 7);  // 1 MHz
        wr(kTim2 + reg::EGR, 1);
        wr(kTim2 + reg::CR1, 1);
        board.run_for(100 * kPsPerUs);
        wr(reg::RCC_APB1ENR, reg::kAllApb1 & ~1u);
        board.run_for(kPsPerMs);
        wr(reg::RCC_APB1ENR, reg::kAllApb1);
        board.run_for(100 * kPsPerUs);
        EXPECT_EQ(rd(kTim2 + reg::CNT), 200u);
        board.set_debug_halt(true);
        board.run_for(kPsPerMs);
        board.set_debug_halt(false);
        board.run_for(50 * kPsPerUs);
        EXPECT_EQ(rd(kTim2 + reg::CNT), freeze ? 250u : 1250u) << "freeze " << freeze;
    }
}

// The ADC samples the source on an analog pin (ADC_IN1 on PA1, IN8 on PB0, IN15 on PC5); a pin
// that is not in analog mode still passes its pad to the converter (the manual asks for analog
// mode: a finding), the pin's own output level when it drives.
TEST_F(BoardTest, AdcConvertsThePinsVoltages) {
    board.set_pin_volts('A', 1, 1.65);
    board.set_pin_volts('C', 5, 3.0);
    const struct {
        const char* name;
        unsigned channel;
        char port;
        unsigned pin, mode, odr;
        std::uint32_t code;  // VDDA x code / 4095, VDDA = 3.3 V
        bool finding;
    } cases[] = {
        {"PA1 analog", 1, 'A', 1, 3, 0, 2048, false},      {"PC5 analog", 15, 'C', 5, 3, 0, 3723, false},
        {"PB0 analog, no source", 8, 'B', 0, 3, 0, 0, false}, {"PA1 input", 1, 'A', 1, 0, 0, 2048, true},
        {"PA1 output high", 1, 'A', 1, 1, 1, 4095, true},  {"PC5 output low", 15, 'C', 5, 1, 0, 0, true},
    };
    for (const auto& c : cases) {
        board.power_on_reset();
        clock_everything();
        const std::uint32_t gpio = reg::GPIOA + 0x400u * static_cast<std::uint32_t>(c.port - 'A');
        wr(gpio + reg::ODR, c.odr << c.pin);
        wr(gpio + reg::MODER, (rd(gpio + reg::MODER) & ~(3u << (2 * c.pin))) | (c.mode << (2 * c.pin)));
        wr(reg::ADC_CFGR2, 1u << 30);  // PCLK/2
        wr(reg::ADC_CR, 1u << 0);      // ADEN
        board.run_for(10 * kPsPerUs);
        wr(reg::ADC_CHSELR, 1u << c.channel);
        board.diag.clear();
        wr(reg::ADC_CR, 1u << 2);  // ADSTART
        board.run_for(10 * kPsPerUs);
        ASSERT_NE(rd(reg::ADC_ISR) & (1u << 2), 0u) << c.name;  // EOC
        EXPECT_EQ(rd(reg::ADC_DR), c.code) << c.name;
        EXPECT_EQ(board.diag.any(Finding::GuestError), c.finding) << c.name;
    }
}

// On its dedicated clock (CKMODE = 00) with its request refused (HSI14DIS) the ADC waits for HSI14,
// which RCC_CR2 starts: ADRDY comes the HSI14 start-up (2 us) and 14 ADC clock cycles (1 us at
// 14 MHz) after HSI14ON.
TEST_F(BoardTest, AdcOnHsi14WaitsForRccCr2) {
    place({kWfi, kBranchToSelf});
    clock_everything();
    wr(reg::RCC_CR2, 1u << 2);  // HSI14DIS
    wr(reg::ADC_CR, 1u << 0);  // ADEN, HSI14 off
    board.run_for(100 * kPsPerUs);
    EXPECT_EQ(rd(reg::ADC_ISR) & 1u, 0u);
    const Picos on = board.now();
    wr(reg::RCC_CR2, (1u << 2) | (1u << 0));  // HSI14DIS, HSI14ON
    constexpr Picos kCycle = 125'000;  // the core's 8 MHz: it stops on a cycle
    board.run_until(on + 3 * kPsPerUs - kCycle);
    EXPECT_EQ(rd(reg::RCC_CR2) & 2u, 2u);  // HSI14RDY
    EXPECT_EQ(rd(reg::ADC_ISR) & 1u, 0u);
    board.run_until(on + 3 * kPsPerUs);
    EXPECT_EQ(rd(reg::ADC_ISR) & 1u, 1u);  // ADRDY
}

// While HSI14DIS is clear the ADC interface switches HSI14 on for itself whenever it needs its
// dedicated clock (RM0091, RCC_CR2): calibration ends the HSI14 start-up (2 us) and 83 ADC cycles
// (5.93 us) after ADCAL, HSI14RDY rises while HSI14ON stays as software left it, and the clock goes
// away again, 6 of its cycles after the ADC stops needing it. No finding: nothing was misused.
TEST_F(BoardTest, AdcSwitchesHsi14OnForItself) {
    place({kWfi, kBranchToSelf});
    clock_everything();
    constexpr Picos kCycle = 125'000;  // the core's 8 MHz: it stops on a cycle
    constexpr Picos kCalibrationEnd = 2 * kPsPerUs + 83'000'000 / 14;  // 83 cycles of 14 MHz, in ps
    const Picos cal = board.now();
    wr(reg::ADC_CR, 1u << 31);  // ADCAL, HSI14 off
    board.run_until(cal + kCalibrationEnd - kCycle);
    EXPECT_EQ(rd(reg::RCC_CR2) & 3u, 2u);  // HSI14RDY, HSI14ON clear
    EXPECT_NE(rd(reg::ADC_CR) & (1u << 31), 0u);
    board.run_until(cal + kCalibrationEnd + kCycle);
    EXPECT_EQ(rd(reg::ADC_CR) & (1u << 31), 0u);
    board.run_for(kPsPerUs);
    EXPECT_EQ(rd(reg::RCC_CR2) & 2u, 0u);  // not needed: stopped

    // Enabled, it keeps the clock and converts; disabled, it lets it go.
    wr(reg::ADC_CR, 1u << 0);  // ADEN
    board.run_for(4 * kPsPerUs);
    EXPECT_EQ(rd(reg::ADC_ISR) & 1u, 1u);  // ADRDY
    wr(reg::ADC_CHSELR, 1u << 17);  // VREFINT
    wr(reg::ADC_CCR, 1u << 22);     // VREFEN
    wr(reg::ADC_CR, 1u << 2);       // ADSTART
    board.run_for(5 * kPsPerUs);
    EXPECT_NE(rd(reg::ADC_ISR) & (1u << 2), 0u);  // EOC
    EXPECT_NE(rd(reg::ADC_DR), 0u);
    EXPECT_EQ(rd(reg::RCC_CR2) & 2u, 2u);
    wr(reg::ADC_CR, 1u << 1);  // ADDIS
    board.run_for(kPsPerUs);
    EXPECT_EQ(rd(reg::RCC_CR2) & 2u, 0u);
    EXPECT_EQ(findings(Finding::GuestError), 0u);

    // HSI14DIS refuses the request: calibration waits, and strict mode hears of it.
    wr(reg::RCC_CR2, 1u << 2);
    wr(reg::ADC_CR, 1u << 31);
    board.run_for(100 * kPsPerUs);
    EXPECT_NE(rd(reg::ADC_CR) & (1u << 31), 0u);
    EXPECT_EQ(rd(reg::RCC_CR2) & 2u, 0u);
    EXPECT_EQ(findings(Finding::GuestError), 1u);
}

}  // namespace
}  // namespace ksim
