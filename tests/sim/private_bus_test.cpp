// The core's private peripheral bus: SysTick, the NVIC and the SCB answer the core (and a debugger
// through it), never the system bus, so a DMA transfer aimed at them is a transfer error.
#include <gtest/gtest.h>

#include "board/board.hpp"

namespace ksim {
namespace {

constexpr std::uint32_t kSystRvr = 0xE000'E014;
constexpr std::uint32_t kNvicIser = 0xE000'E100;
constexpr std::uint32_t kRccAhbenr = Rcc::kBase + Rcc::AHBENR;

TEST(PrivateBus, CoreReachesItAndTheSystemBusDoesNot) {
    Board board;
    std::uint32_t v = 0;
    ASSERT_TRUE(board.cpu.write_memory(kSystRvr, 4, 0x1234));
    ASSERT_TRUE(board.cpu.read_memory(kSystRvr, 4, v));
    EXPECT_EQ(v, 0x1234u);
    ASSERT_TRUE(board.cpu.write_memory(kNvicIser, 4, 1u << 27));
    ASSERT_TRUE(board.cpu.read_memory(kNvicIser, 4, v));
    EXPECT_EQ(v, 1u << 27);

    EXPECT_FALSE(board.bus.read(kSystRvr, 4, v));
    EXPECT_FALSE(board.bus.write(kNvicIser, 4, 0));
    EXPECT_FALSE(board.cpu.read_memory(0xE000'E400 + 0x100, 4, v)) << "nothing modelled there";
}

TEST(PrivateBus, DmaCannotReachSysTick) {
    using namespace dma;
    // MEM2MEM with DIR = 0 reads CPAR and writes CMAR; DIR = 1 the other way round.
    struct Case {
        const char* name;
        std::uint32_t dir;
    };
    for (const Case& c : {Case{"writing SysTick", 0}, Case{"reading SysTick", CCR_DIR}}) {
        SCOPED_TRACE(c.name);
        Board board;
        ASSERT_TRUE(board.bus.write(kRccAhbenr, 4, Rcc::kAhbenrReset | Rcc::AHBENR_DMAEN));
        ASSERT_TRUE(board.bus.write(memmap::kSramBase, 4, 0x00AB'CDEF));
        auto ch1 = [&](std::uint32_t reg, std::uint32_t value) {
            ASSERT_TRUE(board.bus.write(Dma::kBase + channel_base(1) + reg, 4, value));
        };
        ch1(CPAR, memmap::kSramBase);
        ch1(CMAR, kSystRvr);
        ch1(CNDTR, 1);
        ch1(CCR, CCR_MEM2MEM | c.dir | CCR_PSIZE_32 | CCR_MSIZE_32 | CCR_EN);
        board.scheduler.run_until(board.scheduler.now() + kPsPerUs);

        std::uint32_t isr = 0, rvr = 0;
        ASSERT_TRUE(board.bus.read(Dma::kBase + ISR, 4, isr));
        EXPECT_EQ(isr & TEIF(1), TEIF(1));
        ASSERT_TRUE(board.cpu.read_memory(kSystRvr, 4, rvr));
        EXPECT_EQ(rvr, 0u);
        EXPECT_EQ(board.peek(memmap::kSramBase, 4), 0x00AB'CDEFu);
        EXPECT_TRUE(board.diag.any(Finding::DmaTransferError));
    }
}

}  // namespace
}  // namespace ksim
