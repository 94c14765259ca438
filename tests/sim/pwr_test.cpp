// PWR: which low-power mode a sleep is (SLEEPDEEP, PDDS, pending EXTI lines), the wake-up pins
// that end Standby, and the flags, cleared by CWUF and CSBF and kept across a system reset.
#include "soc/pwr.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ksim {
namespace {

class PwrTest : public ::testing::Test {
protected:
    PwrTest() {
        pwr.set_mode_listener([this](Pwr::Mode m) { modes.push_back(m); });
        pwr.set_standby_wakeup([this] { ++wakeups; });
    }
    std::uint32_t rd(std::uint32_t offset) { return pwr.read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t value) { pwr.write(offset, 4, value); }

    Diagnostics diag;
    Pwr pwr{diag};
    std::vector<Pwr::Mode> modes;
    unsigned wakeups = 0;
};

TEST_F(PwrTest, SleepIsSleepStopOrStandby) {
    using Mode = Pwr::Mode;
    const struct {
        bool deep, pdds, exti_pending;
        Mode mode;
    } cases[] = {
        {false, false, false, Mode::Sleep}, {false, true, false, Mode::Sleep}, {true, false, false, Mode::Stop},
        {true, false, true, Mode::Sleep},  // "the Stop mode entry procedure is ignored"
        {true, true, false, Mode::Standby},
    };
    for (const auto& c : cases) {
        pwr.reset();
        wr(Pwr::CR, c.pdds ? Pwr::CR_PDDS : 0);
        pwr.core_sleep(true, c.deep, c.exti_pending);
        EXPECT_EQ(pwr.mode(), c.mode) << c.deep << c.pdds << c.exti_pending;
        pwr.core_sleep(false, c.deep, false);
        EXPECT_EQ(pwr.mode(), c.mode == Mode::Standby ? Mode::Standby : Mode::Run);  // only a reset ends Standby
    }
}

TEST_F(PwrTest, AnEnabledWakeupPinRisingEndsStandby) {
    wr(Pwr::CSR, Pwr::CSR_EWUP2);
    wr(Pwr::CR, Pwr::CR_PDDS);
    pwr.wakeup_pin(1, true);  // before Standby: nothing
    pwr.wakeup_pin(1, false);
    pwr.core_sleep(true, true, false);
    EXPECT_EQ(rd(Pwr::CSR) & (Pwr::CSR_SBF | Pwr::CSR_WUF), Pwr::CSR_SBF);
    pwr.wakeup_pin(1, true);  // WKUP1 is not enabled
    EXPECT_EQ(wakeups, 0u);
    pwr.wakeup_pin(2, true);
    EXPECT_EQ(wakeups, 1u);
    EXPECT_EQ(rd(Pwr::CSR) & (Pwr::CSR_SBF | Pwr::CSR_WUF), Pwr::CSR_SBF | Pwr::CSR_WUF);

    pwr.reset();  // the system reset that follows keeps the flags, clears the rest
    EXPECT_EQ(rd(Pwr::CR), 0u);
    EXPECT_EQ(rd(Pwr::CSR) & ~Pwr::CSR_VREFINTRDYF, Pwr::CSR_SBF | Pwr::CSR_WUF);
    wr(Pwr::CR, Pwr::CR_CSBF);
    EXPECT_EQ(rd(Pwr::CSR) & (Pwr::CSR_SBF | Pwr::CSR_WUF), Pwr::CSR_WUF);
    wr(Pwr::CR, Pwr::CR_CWUF);
    EXPECT_EQ(rd(Pwr::CSR) & (Pwr::CSR_SBF | Pwr::CSR_WUF), 0u);
    EXPECT_EQ(rd(Pwr::CR), 0u);  // CWUF and CSBF read 0
}

}  // namespace
}  // namespace ksim
