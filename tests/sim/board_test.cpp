// The Discovery board as a whole: a system reset puts every block back and sets RCC_CSR's flags
// by its cause, SRAM kept; blocks the board does not model name themselves; the button, the LEDs
// and the wake-up from Standby; the debugger's halt freezing the watchdogs DBGMCU names.
#include "board/board.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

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
// Every clock gate the board models: DMA, CRC, GPIOA-F; SYSCFG, USART1; WWDG, USART2, PWR.
constexpr std::uint32_t kAllAhb = 0x005E'0041, kAllApb2 = 0x0000'4001, kAllApb1 = 0x1002'0800;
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
        {"TIM2", 0x4000'0000}, {"TIM3", 0x4000'0424},  {"TIM6", 0x4000'1000},  {"TIM14", 0x4000'2000},
        {"RTC", 0x4000'2800},  {"SPI2", 0x4000'3800},  {"I2C1", 0x4000'5400},  {"I2C2", 0x4000'5818},
        {"DAC", 0x4000'7400},  {"CEC", 0x4000'7800},   {"ADC", 0x4001'2708},   {"TIM1", 0x4001'2C00},
        {"SPI1", 0x4001'3000}, {"TIM15", 0x4001'4000}, {"TIM16", 0x4001'4400}, {"TIM17", 0x4001'4800},
        {"TSC", 0x4002'4000},  {"COMP", 0x4001'001C},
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

}  // namespace
}  // namespace ksim
