// The core against an independent reference: the same random ARMv6-M blocks run on this core and
// on QEMU's Cortex-M0 (micro:bit), each printing registers, flags and its RAM window after every
// block. The two transcripts must be the same, line for line.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "external_tool.hpp"
#include "core_board.hpp"

namespace ksim::test {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string run_qemu(const std::string& elf, int& status) {
    // QEMU writes semihosting output to stderr.
    const std::string command = "timeout 120 qemu-system-arm -M microbit -semihosting -nographic -monitor none "
                                "-serial none -kernel " + elf + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    status = ::pclose(pipe);
    return out;
}

TEST(CoreDifferential, MatchesQemuCortexM0) {
    KELVANE_REQUIRE_PROGRAM("qemu-system-arm", "qemu-system-arm");

    CoreBoard board;
    board.load_elf(KELVANE_TEST_IMAGE_DIR "/core_diff_board.elf");
    ASSERT_EQ(board.run_for(100 * kPsPerSecond), Cpu::Stop::Exited);
    ASSERT_EQ(board.cpu.exit_status(), 0) << board.out;
    const auto ours = lines(board.out);

    int status = -1;
    const auto reference = lines(run_qemu(KELVANE_TEST_IMAGE_DIR "/core_diff_microbit.elf", status));
    ASSERT_EQ(status, 0) << "QEMU did not finish the image";

    ASSERT_EQ(ours.size(), static_cast<std::size_t>(KELVANE_CORE_DIFF_LINES));
    ASSERT_EQ(reference.size(), ours.size());
    unsigned mismatches = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (ours[i] == reference[i]) continue;
        if (++mismatches <= 5) ADD_FAILURE() << "ours: " << ours[i] << "\nqemu: " << reference[i];
    }
    EXPECT_EQ(mismatches, 0u) << "of " << ours.size() << " blocks";
}

}  // namespace
}  // namespace ksim::test
