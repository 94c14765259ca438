// The exception machinery: priorities and nesting, the order of pending exceptions, stacking with
// alignment, the process stack, PRIMASK, level-sensitive lines (the NMI's too), tail-chaining and
// late arrival, SVC, faults and lockup.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core_board.hpp"
#include "thumb.hpp"

namespace ksim::test {
namespace {

constexpr std::uint32_t kIser = 0xE000'E100, kIspr = 0xE000'E200, kIpr0 = 0xE000'E400;
constexpr std::uint32_t kIcsr = 0xE000'ED04, kShpr3 = 0xE000'ED20;
constexpr std::uint32_t kActions = memmap::kSramBase + 0x400;

// An interrupt source the handlers acknowledge by writing their IRQ number; the line stays high
// until the handler has acknowledged `acks_to_release` times.
class IrqSource : public Peripheral {
public:
    explicit IrqSource(InterruptLines& lines) : Peripheral("IRQSRC", 4), lines_(lines) {}
    void reset() override {}
    std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
    void write(std::uint32_t, unsigned, std::uint32_t irq) override {
        if (irq >= acks_.size()) return;
        if (++acks_[irq] >= release_after[irq]) lines_.set_irq_line(irq, false);
    }
    std::array<unsigned, 4> release_after{1, 1, 1, 1};

private:
    InterruptLines& lines_;
    std::array<unsigned, 4> acks_{};
};

class CoreExceptions : public ::testing::Test {
protected:
    enum Scenario : std::uint32_t { Idle, MisalignedStack, ProcessStack, Primask };

    void start(Scenario s) {
        board.bus.add_peripheral(0x4000'0000, source);
        board.load_elf(KELVANE_TEST_IMAGE_DIR "/core_exceptions.elf");
        board.cpu.set_reg(0, s);
    }
    void poke(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(board.cpu.write_memory(address, 4, value)); }
    std::vector<std::uint32_t> log() const {
        std::vector<std::uint32_t> entries;
        for (std::uint32_t i = 1; i <= board.sram_word(memmap::kSramBase); ++i)
            entries.push_back(board.sram_word(memmap::kSramBase + 4 * i));
        return entries;
    }
    // Steps until the core runs a handler of exception `n`.
    void step_into(unsigned n) {
        for (int i = 0; i < 1000 && (board.cpu.xpsr() & 0x3F) != n; ++i) board.step();
        ASSERT_EQ(board.cpu.xpsr() & 0x3F, n);
    }

    CoreBoard board;
    IrqSource source{board.cpu.interrupts()};
};

TEST_F(CoreExceptions, HigherPriorityNestsLowerWaits) {
    start(Idle);
    poke(kIpr0, 0x00C0'4080);  // IRQ0 0x80, IRQ1 0x40, IRQ2 0xC0
    poke(kIser, 0b111);
    poke(kActions, 0b110);     // IRQ0's handler pends IRQ1 and IRQ2
    board.run_for(10 * kPsPerUs);
    board.cpu.interrupts().set_irq_line(0, true);
    board.run_for(100 * kPsPerUs);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{16, 17, 0x111, 0x110, 18, 0x112}));
    EXPECT_EQ(board.cpu.xpsr() & 0x3F, 0u);  // back in thread mode
    EXPECT_TRUE(board.cpu.sleeping());
    EXPECT_EQ(board.cpu.reg(13), CoreBoard::kStackTop);
}

TEST_F(CoreExceptions, PendingOnesRunByPriorityThenNumber) {
    start(Idle);
    poke(kIpr0, 0x4040'4080);            // IRQ0 0x80, IRQ1-3 0x40
    poke(kShpr3, 0xC040'0000);           // SysTick 0xC0, PendSV 0x40
    poke(kIser, 0b1111);
    poke(kIspr, 0b1111);
    poke(kIcsr, (1u << 28) | (1u << 26));  // PENDSVSET, PENDSTSET
    board.run_for(100 * kPsPerUs);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{14, 0x10E, 17, 0x111, 18, 0x112, 19, 0x113, 16, 0x110, 15, 0x10F}));
}

TEST_F(CoreExceptions, FramesAreEightByteAlignedWithBit9) {
    struct Case {
        Scenario scenario;
        std::uint32_t sp_before;
        bool padded;
    };
    for (const Case c : {Case{Idle, CoreBoard::kStackTop, false}, Case{MisalignedStack, 0x2000'1FF4, true}}) {
        CoreBoard b;
        IrqSource src{b.cpu.interrupts()};
        b.bus.add_peripheral(0x4000'0000, src);
        b.load_elf(KELVANE_TEST_IMAGE_DIR "/core_exceptions.elf");
        b.cpu.set_reg(0, c.scenario);
        ASSERT_TRUE(b.cpu.write_memory(kIser, 4, 1));
        b.run_for(10 * kPsPerUs);
        ASSERT_EQ(b.cpu.reg(13), c.sp_before);
        const std::uint32_t r12 = b.cpu.reg(12), lr = b.cpu.reg(14);
        b.cpu.interrupts().set_irq_line(0, true);
        b.step();
        ASSERT_EQ(b.cpu.xpsr() & 0x3F, 16u);
        const std::uint32_t frame = (c.sp_before - 32) & ~7u;
        EXPECT_EQ(b.cpu.reg(13), frame);
        EXPECT_EQ(b.sram_word(frame + 16), r12);
        EXPECT_EQ(b.sram_word(frame + 20), lr);
        const std::uint32_t stacked_psr = b.sram_word(frame + 28);
        EXPECT_EQ((stacked_psr >> 9) & 1, c.padded ? 1u : 0u);
        EXPECT_EQ(stacked_psr & (1u << 24), 1u << 24);  // Thumb
        EXPECT_EQ(b.cpu.reg(14), 0xFFFF'FFF9u);
        b.run_for(50 * kPsPerUs);
        EXPECT_EQ(b.cpu.xpsr() & 0x3F, 0u);
        EXPECT_EQ(b.cpu.reg(13), c.sp_before);
    }
}

TEST_F(CoreExceptions, ThreadOnProcessStack) {
    start(ProcessStack);
    poke(kIser, 1);
    board.run_for(10 * kPsPerUs);
    ASSERT_EQ(board.cpu.control(), 2u);
    ASSERT_EQ(board.cpu.reg(13), 0x2000'1800u);
    board.cpu.interrupts().set_irq_line(0, true);
    board.step();
    ASSERT_EQ(board.cpu.xpsr() & 0x3F, 16u);
    EXPECT_EQ(board.cpu.reg(14), 0xFFFF'FFFDu);
    EXPECT_EQ(board.cpu.psp(), 0x2000'1800u - 32);  // the frame went on PSP
    EXPECT_EQ(board.cpu.msp(), CoreBoard::kStackTop);
    EXPECT_EQ(board.cpu.reg(13), CoreBoard::kStackTop);  // handler runs on MSP
    EXPECT_EQ(board.cpu.control(), 0u);
    board.run_for(50 * kPsPerUs);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{16, 0x110}));
    EXPECT_EQ(board.cpu.control(), 2u);
    EXPECT_EQ(board.cpu.reg(13), 0x2000'1800u);
    EXPECT_EQ(board.cpu.msp(), CoreBoard::kStackTop);
}

TEST_F(CoreExceptions, PrimaskHoldsOffTheInterruptButWfiWakes) {
    start(Primask);
    poke(kIser, 1);
    board.run_for(10 * kPsPerUs);
    EXPECT_TRUE(board.cpu.primask());
    EXPECT_TRUE(board.cpu.sleeping());
    board.scheduler.at(board.cpu.now() + 20 * kPsPerUs, [&] { board.cpu.interrupts().set_irq_line(0, true); });
    board.run_for(100 * kPsPerUs);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{0xAA, 16, 0x110, 0xBB}));
}

TEST_F(CoreExceptions, LevelLineRepeatsUntilReleased) {
    start(Idle);
    poke(kIser, 1);
    source.release_after[0] = 3;
    board.run_for(10 * kPsPerUs);
    board.cpu.interrupts().set_irq_line(0, true);
    board.run_for(200 * kPsPerUs);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{16, 0x110, 16, 0x110, 16, 0x110}));
    EXPECT_FALSE(board.cpu.exceptions().is_pending(16));
}

TEST_F(CoreExceptions, DisabledInterruptStaysPending) {
    start(Idle);
    board.run_for(10 * kPsPerUs);
    board.cpu.interrupts().set_irq_line(1, true);
    board.run_for(10 * kPsPerUs);
    std::uint32_t ispr = 0;
    ASSERT_TRUE(board.cpu.read_memory(kIspr, 4, ispr));
    EXPECT_EQ(ispr, 0b10u);
    EXPECT_TRUE(log().empty());
    poke(kIser, 0b10);
    board.run_for(50 * kPsPerUs);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{17, 0x111}));
}

TEST_F(CoreExceptions, WakesAtTheEventTime) {
    start(Idle);
    poke(kIser, 1);
    const Picos raise_at = 123 * kPsPerUs;
    Picos entered = 0;
    board.scheduler.at(raise_at, [&] { board.cpu.interrupts().set_irq_line(0, true); });
    while (board.cpu.now() < 200 * kPsPerUs && (board.cpu.xpsr() & 0x3F) == 0) board.step();
    entered = board.cpu.now();
    // Cortex-M0 TRM: an interrupt latency of 16 cycles with zero-wait-state memory.
    EXPECT_EQ(entered, raise_at + cycles_to_ps(16, 8'000'000));
}

// Two interrupts whose handlers are a single BX LR, thread mode spinning on B . below them.
// IRQ0 has the higher priority. Interrupts are pended by a pulse on their lines.
struct TwoHandlers {
    static constexpr std::uint32_t kHandler0 = CoreBoard::kCode + 0x40, kHandler1 = CoreBoard::kCode + 0x60;
    static constexpr std::uint32_t kFrame = CoreBoard::kStackTop - 32;
    static constexpr Picos kCycle = cycles_to_ps(1, 8'000'000);

    TwoHandlers() {
        board.set_flash_word(memmap::kFlashBase + 16 * 4, kHandler0 | 1);
        board.set_flash_word(memmap::kFlashBase + 17 * 4, kHandler1 | 1);
        board.set_flash_halfword(kHandler0, thumb::bx(14));
        board.set_flash_halfword(kHandler1, thumb::bx(14));
        board.load_code({thumb::b(-2)});
        EXPECT_TRUE(board.cpu.write_memory(kIpr0, 4, 0x0000'4000));  // IRQ0 0x00, IRQ1 0x40
        EXPECT_TRUE(board.cpu.write_memory(kIser, 4, 0b11));
        board.step();
    }
    unsigned ipsr() const { return board.cpu.xpsr() & 0x3F; }
    void pulse(unsigned irq) {
        board.cpu.interrupts().set_irq_line(irq, true);
        board.cpu.interrupts().set_irq_line(irq, false);
    }

    CoreBoard board;
};

// Tail-chaining: the handler of a pending exception that preempts the code returned to is entered
// straight from the exception return, without the pop and the push of the frame.
TEST(CoreTailChain, PendingInterruptIsEnteredAtTheReturnWithoutPopAndPush) {
    TwoHandlers t;
    CoreBoard& b = t.board;
    t.pulse(0);
    t.pulse(1);
    b.step();  // entry of IRQ0
    ASSERT_EQ(t.ipsr(), 16u);
    ASSERT_EQ(b.cpu.reg(13), TwoHandlers::kFrame);
    const std::uint64_t at_return = b.cpu.cycles();
    b.step();  // BX LR
    EXPECT_EQ(t.ipsr(), 17u);
    EXPECT_EQ(b.cpu.pc(), TwoHandlers::kHandler1);
    EXPECT_EQ(b.cpu.reg(13), TwoHandlers::kFrame) << "the frame stays";
    EXPECT_EQ(b.cpu.reg(14), 0xFFFF'FFF9u);
    EXPECT_FALSE(b.cpu.exceptions().is_active(16));
    // BX LR (3 cycles), then the entry without the push of the eight-word frame (one word a cycle
    // on the M0's one bus): 16 - 8. ARM gives no tail-chain figure for the Cortex-M0.
    EXPECT_EQ(b.cpu.cycles() - at_return, 3u + 8u);
    b.step();  // BX LR: back to thread mode through the one frame
    EXPECT_EQ(t.ipsr(), 0u);
    EXPECT_EQ(b.cpu.reg(13), CoreBoard::kStackTop);
    EXPECT_EQ(b.cpu.pc(), CoreBoard::kCode);
}

// Late arrival: IRQ0 raised while the frame for IRQ1 is being pushed is taken with that frame,
// and IRQ1 follows by tail-chaining. Raised after the push, it preempts IRQ1 with a frame of its
// own before IRQ1's first instruction. Either way the entry ends 16 cycles after it began.
TEST(CoreLateArrival, HigherPriorityPendingDuringThePushIsTakenWithThatFrame) {
    struct Case {
        unsigned arrival;  // cycles after the entry of IRQ1 begins
        std::vector<unsigned> handlers;
        std::uint32_t deepest_sp;
    };
    const Case cases[] = {{3, {16, 17}, TwoHandlers::kFrame},
                          {8 + 2, {17, 16, 17}, TwoHandlers::kFrame - 32}};  // after the 8-cycle push
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "IRQ0 " << c.arrival << " cycles in");
        TwoHandlers t;
        CoreBoard& b = t.board;
        const Picos t0 = b.cpu.now();
        b.scheduler.at(t0 + c.arrival * TwoHandlers::kCycle, [&t] { t.pulse(0); });
        t.pulse(1);
        b.step();
        EXPECT_EQ(b.cpu.now(), t0 + 16 * TwoHandlers::kCycle);
        std::vector<unsigned> handlers{t.ipsr()};
        std::uint32_t deepest = b.cpu.reg(13);
        for (int i = 0; i < 8 && t.ipsr() != 0; ++i) {
            b.step();
            deepest = std::min(deepest, b.cpu.reg(13));
            if (t.ipsr() != 0) handlers.push_back(t.ipsr());
        }
        EXPECT_EQ(handlers, c.handlers);
        EXPECT_EQ(deepest, c.deepest_sp);
        EXPECT_EQ(b.cpu.reg(13), CoreBoard::kStackTop);
    }
}

// CSSF drives the NMI as a level: "The NMI will be executed indefinitely unless the CSS interrupt
// pending bit is cleared."
TEST_F(CoreExceptions, NmiLineRetakesNmiUntilItFalls) {
    start(Idle);
    board.run_for(10 * kPsPerUs);
    board.cpu.interrupts().set_nmi_line(true);
    board.run_for(30 * kPsPerUs);
    const auto taken = log().size();
    EXPECT_GE(taken, 4u);
    for (std::size_t i = 0; i < taken; ++i) EXPECT_EQ(log()[i], i % 2 == 0 ? 2u : 0x102u);
    board.cpu.interrupts().set_nmi_line(false);
    board.run_for(30 * kPsPerUs);
    EXPECT_LE(log().size(), taken + 2) << "at most the one under way finishes";
    EXPECT_EQ(log().size() % 2, 0u);
    EXPECT_EQ(board.cpu.xpsr() & 0x3F, 0u);
}

TEST(CoreSvc, TakenOrEscalatedUnderPrimask) {
    using namespace thumb;
    for (bool masked : {false, true}) {
        CoreBoard board;
        board.set_flash_word(memmap::kFlashBase + 11 * 4, (CoreBoard::kCode + 0x40) | 1);
        board.load_code({masked ? kCpsid : kNop, svc(7)});
        board.steps(2);
        EXPECT_EQ(board.cpu.xpsr() & 0x3F, masked ? 3u : 11u);
        EXPECT_EQ(board.cpu.pc(), masked ? CoreBoard::kHardFaultHandler : CoreBoard::kCode + 0x40);
        EXPECT_EQ(board.diag.any(Finding::HardFault), masked);
        // The stacked return address is the instruction after the SVC.
        EXPECT_EQ(board.sram_word(board.cpu.reg(13) + 24), CoreBoard::kCode + 4);
    }
}

TEST(CoreLockup, FaultInHardFaultStopsTheCore) {
    CoreBoard board;
    board.load_code({thumb::udf(1)});
    board.set_flash_halfword(CoreBoard::kHardFaultHandler, thumb::udf(2));
    board.cpu.invalidate_decoded();
    EXPECT_EQ(board.run_for(kPsPerMs), Cpu::Stop::Lockup);
    EXPECT_TRUE(board.cpu.locked_up());
    EXPECT_TRUE(board.diag.any(Finding::HardFault));
    EXPECT_TRUE(board.diag.any(Finding::Lockup));
    EXPECT_EQ(board.cpu.pc(), CoreBoard::kHardFaultHandler);
    EXPECT_EQ(board.run_for(kPsPerMs), Cpu::Stop::Lockup);
}

TEST(CoreLockup, BadExceptionReturnFaults) {
    using namespace thumb;
    // Thread mode: BX to an EXC_RETURN value is a plain branch into nothing.
    CoreBoard board;
    board.load_code({bx(0)});
    board.cpu.set_reg(0, 0xFFFF'FFF9);
    board.steps(2);
    EXPECT_EQ(board.cpu.pc(), CoreBoard::kHardFaultHandler);
    // In HardFault: returning with an invalid EXC_RETURN locks up.
    board.cpu.set_reg(0, 0xFFFF'FFE9);
    board.set_flash_halfword(CoreBoard::kHardFaultHandler, bx(0));
    board.cpu.invalidate_decoded();
    EXPECT_EQ(board.run_for(kPsPerMs), Cpu::Stop::Lockup);
}

}  // namespace
}  // namespace ksim::test
