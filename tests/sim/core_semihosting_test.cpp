// Semihosting through BKPT 0xAB: the output calls and the ways to end a run.
#include <gtest/gtest.h>

#include "core_board.hpp"

namespace ksim::test {
namespace {

TEST(CoreSemihosting, WritesAndExitStatus) {
    struct Case {
        std::uint32_t scenario;
        int status;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 42}}) {
        SCOPED_TRACE(testing::Message() << "scenario " << c.scenario);
        CoreBoard board;
        std::string out, err;
        board.cpu.set_semihosting_output([&](int fd, std::string_view text) { (fd == 2 ? err : out) += text; });
        board.load_elf(KELVANE_TEST_IMAGE_DIR "/core_semihosting.elf");
        std::fill_n(board.sram.begin() + 0x110, 4, 0xFF);
        board.cpu.set_reg(0, c.scenario);
        EXPECT_EQ(board.run_for(kPsPerMs), Cpu::Stop::Exited);
        EXPECT_TRUE(board.cpu.exited());
        EXPECT_EQ(board.cpu.exit_status(), c.status);
        EXPECT_EQ(out, "hello\nxabc");
        EXPECT_EQ(err, "oops");
        EXPECT_EQ(board.sram_word(memmap::kSramBase + 0x110), 0u);  // SYS_WRITE: 0 bytes left over
        EXPECT_EQ(board.run_for(kPsPerMs), Cpu::Stop::Exited);      // stays stopped
    }
}

}  // namespace
}  // namespace ksim::test
