// EXTI: the edges RTSR and FTSR select, PR set only where IMR unmasks (write 1 to clear), event
// pulses where EMR unmasks, software triggers, and which interrupt each line raises.
#include "soc/exti.hpp"

#include <gtest/gtest.h>

#include "serial_bench.hpp"

namespace ksim {
namespace {

class ExtiTest : public ::testing::Test {
protected:
    ExtiTest() { exti.set_event_output([this] { ++events; }); }
    std::uint32_t rd(std::uint32_t offset) { return exti.read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t value) { exti.write(offset, 4, value); }

    Scheduler scheduler;
    Diagnostics diag;
    test::RecordingInterrupts irqs{scheduler};
    Exti exti{irqs, diag};
    unsigned events = 0;
};

TEST_F(ExtiTest, ResetValues) {
    EXPECT_EQ(rd(Exti::IMR), 0x0F94'0000u);
    for (std::uint32_t reg : {Exti::EMR, Exti::RTSR, Exti::FTSR, Exti::SWIER, Exti::PR}) EXPECT_EQ(rd(reg), 0u);
}

TEST_F(ExtiTest, SelectedEdgesSetPendingOnlyWhereUnmasked) {
    const struct {
        bool rising, falling, imr;
        std::uint32_t pr_after_rise, pr_after_fall;
    } cases[] = {
        {true, false, true, 1, 1},    // a rising edge pends; the falling one adds nothing
        {false, true, true, 0, 1},    // only the falling edge
        {true, true, true, 1, 1},     // both
        {true, true, false, 0, 0},    // masked: no pending bit at all
        {false, false, true, 0, 0},   // no edge selected
    };
    for (const auto& c : cases) {
        exti.reset();
        exti.set_input(0, false);
        wr(Exti::RTSR, c.rising ? 1u : 0u);
        wr(Exti::FTSR, c.falling ? 1u : 0u);
        wr(Exti::IMR, c.imr ? 1u : 0u);
        exti.set_input(0, true);
        EXPECT_EQ(rd(Exti::PR), c.pr_after_rise) << c.rising << c.falling << c.imr;
        exti.set_input(0, false);
        EXPECT_EQ(rd(Exti::PR), c.pr_after_fall) << c.rising << c.falling << c.imr;
        EXPECT_EQ(irqs.level[Exti::kIrqExti0_1], c.pr_after_fall != 0);
    }
    // The level itself is no edge: a line held high pends nothing more once cleared.
    wr(Exti::RTSR, 1);
    wr(Exti::IMR, 1);
    exti.set_input(0, true);
    EXPECT_EQ(rd(Exti::PR), 1u);
    wr(Exti::PR, 1);
    exti.set_input(0, true);
    EXPECT_EQ(rd(Exti::PR), 0u);
}

TEST_F(ExtiTest, PendingBitsClearByWritingOne) {
    wr(Exti::IMR, 0x000F);
    wr(Exti::RTSR, 0x000F);
    for (unsigned line = 0; line < 4; ++line) exti.set_input(line, true);
    EXPECT_EQ(rd(Exti::PR), 0xFu);
    wr(Exti::PR, 0x5);  // rc_w1: the zeros leave 1 and 3 pending
    EXPECT_EQ(rd(Exti::PR), 0xAu);
    exti.write(Exti::PR, 1, 0x08);  // a byte write clears only its own ones
    EXPECT_EQ(rd(Exti::PR), 0x2u);
}

TEST_F(ExtiTest, EventLinesPulseTheCoreWithoutPending) {
    wr(Exti::RTSR, 1u << 4);
    wr(Exti::EMR, 1u << 4);
    exti.set_input(4, true);
    EXPECT_EQ(events, 1u);
    EXPECT_EQ(rd(Exti::PR), 0u);
    EXPECT_FALSE(irqs.level[Exti::kIrqExti4_15]);
    wr(Exti::IMR, 1u << 4);  // both: an event and a pending interrupt
    exti.set_input(4, false);
    exti.set_input(4, true);
    EXPECT_EQ(events, 2u);
    EXPECT_EQ(rd(Exti::PR), 1u << 4);
}

TEST_F(ExtiTest, SoftwareTriggerPendsUntilPrIsCleared) {
    wr(Exti::IMR, 1u << 2);
    wr(Exti::SWIER, 1u << 2);
    EXPECT_EQ(rd(Exti::PR), 1u << 2);
    EXPECT_EQ(rd(Exti::SWIER), 1u << 2);
    wr(Exti::PR, 1u << 2);
    wr(Exti::SWIER, 1u << 2);  // SWIER was cleared with PR: writing 1 triggers again
    EXPECT_EQ(rd(Exti::PR), 1u << 2);
    wr(Exti::SWIER, 1u << 2);  // already 1: no new trigger, and nothing to see
    wr(Exti::IMR, 0);
    wr(Exti::PR, 1u << 2);
    wr(Exti::SWIER, 1u << 2);  // masked: SWIER is set, PR is not
    EXPECT_EQ(rd(Exti::PR), 0u);
    EXPECT_EQ(rd(Exti::SWIER), 1u << 2);
}

TEST_F(ExtiTest, LinesRaiseTheirInterrupts) {
    const struct {
        unsigned line, irq;
    } cases[] = {
        {0, Exti::kIrqExti0_1},  {1, Exti::kIrqExti0_1},   {2, Exti::kIrqExti2_3},  {3, Exti::kIrqExti2_3},
        {4, Exti::kIrqExti4_15}, {15, Exti::kIrqExti4_15}, {16, Exti::kIrqPvd},      {17, Exti::kIrqRtc},
        {19, Exti::kIrqRtc},     {21, Exti::kIrqAdcComp},  {22, Exti::kIrqAdcComp},
    };
    for (const auto& c : cases) {
        exti.reset();
        wr(Exti::IMR, 1u << c.line);
        wr(Exti::SWIER, 1u << c.line);
        for (unsigned irq : {Exti::kIrqPvd, Exti::kIrqRtc, Exti::kIrqExti0_1, Exti::kIrqExti2_3, Exti::kIrqExti4_15,
                             Exti::kIrqAdcComp})
            EXPECT_EQ(irqs.level[irq], irq == c.irq) << "line " << c.line << " irq " << irq;
    }
    // Lines without an edge detector (18, 20, the direct ones) take no trigger bits.
    wr(Exti::RTSR, 0xFFFF'FFFF);
    EXPECT_EQ(rd(Exti::RTSR), Exti::kConfigurable);
}

}  // namespace
}  // namespace ksim
