// Findings: a program that repeats a misuse for ever must not grow the board's memory with it.
#include <gtest/gtest.h>

#include "diag/diagnostics.hpp"

namespace ksim {
namespace {

TEST(Diagnostics, KeepsTheFirstFindingsAndCountsAndKnowsEveryOne) {
    Diagnostics diag;
    std::uint64_t sunk = 0;
    diag.set_sink([&](const Report&) { ++sunk; });
    const std::uint64_t repeats = Diagnostics::kKept * 100;
    for (std::uint64_t i = 0; i < repeats; ++i) diag.report(Finding::GuestError, "TDR written while TXE=0");
    diag.report(Finding::Contention, "a push-pull high fights a low on net onewire");

    EXPECT_EQ(diag.reports().size(), Diagnostics::kKept);
    EXPECT_EQ(diag.count(), repeats + 1);
    EXPECT_EQ(sunk, repeats + 1) << "the sink hears every finding";
    EXPECT_TRUE(diag.any(Finding::Contention)) << "a finding past the kept ones";
    EXPECT_TRUE(diag.any(Finding::GuestError));
    EXPECT_FALSE(diag.any(Finding::HardFault));

    diag.clear();
    EXPECT_EQ(diag.count(), 0U);
    EXPECT_FALSE(diag.any(Finding::GuestError));
}

}  // namespace
}  // namespace ksim
