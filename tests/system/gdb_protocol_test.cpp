// kelvane-sim --gdb below GDB: the remote protocol's packets as GDB's manual gives them, bad
// input of every kind, and clients that come, go, and crowd in.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <optional>
#include <regex>

#include "gdb_harness.hpp"
#include "loader/elf_image.hpp"
#include "rsp_client.hpp"

namespace kelvane_test {
namespace {

using ksim::test::RspClient;
using ksim::test::frame_packet;

const std::string kFirmware = KELVANE_FIRMWARE_ELF;

std::uint32_t symbol(const char* name) { return *ksim::ElfImage::load(kFirmware).symbol_address(name); }

std::string hex(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
}

std::string unhex(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The board's time from `monitor time`.
std::string board_time(RspClient& client) { return unhex(client.request("qRcmd," + hex("time")).value_or("")); }

struct Exchange {
    const char* name;
    std::string sent;   // raw bytes
    std::string acks;   // the acknowledgements before the reply
    std::string reply;  // the reply's payload, a regular expression
};

void PrintTo(const Exchange& c, std::ostream* os) { *os << c.name; }

class GdbProtocol : public testing::TestWithParam<Exchange> {};

TEST_P(GdbProtocol, Reply) {
    const Exchange& c = GetParam();
    SimUnderGdb board({kFirmware});
    RspClient client(board.address());
    client.send_raw(c.sent);
    EXPECT_EQ(client.read_raw(c.acks.size()), c.acks);
    const auto reply = client.read_packet();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(std::regex_match(*reply, std::regex(c.reply))) << c.sent.substr(0, 80) << " -> " << reply->substr(0, 400);
}

const char* const kAnything = R"([\s\S]*)";

std::vector<Exchange> exchanges() {
    return {
        {"BadChecksumIsRefusedAndTheResendTaken", "$?#00" + frame_packet("?"), "-+", "T05thread:1;"},
        {"UnknownPacketGetsTheEmptyReply", frame_packet("vFrobnicate:1"), "+", ""},
        {"EmptyPacketGetsTheEmptyReply", "$#00", "+", ""},
        {"HalfPacketThenAnother", "$m2000" + frame_packet("?"), "+", "T05thread:1;"},
        {"NoiseBeforeAPacket", "\r\nhello+++" + frame_packet("?"), "+", "T05thread:1;"},
        {"OverlongPacketIsAnError", frame_packet(std::string(0x4001, 'm')), "+", "E01"},
        {"RegistersInTargetDescriptionOrder", frame_packet("g"), "+", "[0-9a-f]{168}"},
        {"RegisterBeyondTheLast", frame_packet("p15"), "+", "E01"},
        {"RegisterWriteWithBadHex", frame_packet("P0=1234567g"), "+", "E01"},
        {"UnmappedReadIsAnError", frame_packet("m60000000,4"), "+", "E01"},
        {"ReadWithBadHex", frame_packet("mzz,4"), "+", "E01"},
        {"ReadWithoutLength", frame_packet("m20000000"), "+", "E01"},
        {"WriteWithTooFewBytes", frame_packet("M20001000,4:0102"), "+", "E01"},
        {"BinaryWriteWithALoneEscape", frame_packet("X20001000,1:}"), "+", "E01"},
        {"WriteToSystemMemoryIsAnError", frame_packet("M1fffec00,1:00"), "+", "E01"},
        // RM0091: RCC_CR resets to 0x0000XX83 (HSION, HSIRDY, HSITRIM 16).
        {"PeripheralRegisterThroughTheBus", frame_packet("m40021000,4"), "+", "83[0-9a-f]{2}0000"},
        {"UnknownPointType", frame_packet("Z9,8000000,2"), "+", ""},
        {"PointWithBadAddress", frame_packet("Z0,80g0000,2"), "+", "E01"},
        {"RemovingAPointNeverSet", frame_packet("z0,8000000,2"), "+", "E01"},
        {"WatchpointOfNoLength", frame_packet("Z2,20000000,0"), "+", "E01"},
        {"EraseOutsideFlash", frame_packet("vFlashErase:20000000,400"), "+", "E01"},
        {"BadMonitorHex", frame_packet("qRcmd,7x"), "+", "E01"},
        {"VContWithoutAction", frame_packet("vCont;"), "+", "E01"},
        {"VContForAnotherThread", frame_packet("vCont;c:2"), "+", "E01"},
        {"Features",
         frame_packet("qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+"),
         "+",
         "PacketSize=4000;qXfer:features:read\\+;qXfer:memory-map:read\\+;swbreak\\+;hwbreak\\+;QStartNoAckMode\\+;"
         "vContSupported\\+"},
        {"ContinueAndStepActions", frame_packet("vCont?"), "+", "vCont;c;C;s;S"},
        {"TargetDescription",
         frame_packet("qXfer:features:read:target.xml:0,3fff"),
         "+",
         std::string("l<\\?xml") + kAnything + "org\\.gnu\\.gdb\\.arm\\.m-profile" + kAnything + "name=\"xpsr\"" +
             kAnything + "org\\.gnu\\.gdb\\.arm\\.m-system" + kAnything + "name=\"control\"" + kAnything},
        {"TargetDescriptionInPieces", frame_packet("qXfer:features:read:target.xml:10,8"), "+", "m[\\s\\S]{8}"},
        {"TargetDescriptionPastItsEnd", frame_packet("qXfer:features:read:target.xml:ffff,10"), "+", "l"},
        {"UnknownDocument", frame_packet("qXfer:features:read:other.xml:0,10"), "+", ""},
        {"MemoryMap",
         frame_packet("qXfer:memory-map:read::0,3fff"),
         "+",
         std::string("l") + kAnything +
             "<memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\"><property name=\"blocksize\">0x400<" +
             kAnything + "<memory type=\"ram\" start=\"0x20000000\" length=\"0x2000\"/>" + kAnything},
        {"OneThread", frame_packet("qfThreadInfo"), "+", "m1"},
        {"NoMoreThreads", frame_packet("qsThreadInfo"), "+", "l"},
        {"CurrentThread", frame_packet("qC"), "+", "QC1"},
        {"Attached", frame_packet("qAttached"), "+", "1"},
    };
}

INSTANTIATE_TEST_SUITE_P(Packets, GdbProtocol, testing::ValuesIn(exchanges()),
                         [](const auto& info) { return std::string(info.param.name); });

class GdbServer : public testing::Test {
protected:
    SimUnderGdb board{{kFirmware}};
    std::optional<RspClient> client{std::in_place, board.address()};
};

TEST_F(GdbServer, MemoryWritesReadBack) {
    EXPECT_EQ(client->request("M20001000,4:01020304"), "OK");
    // Binary: '#' (0x23) and '}' (0x7d) escaped, then 0x03 as it is.
    EXPECT_EQ(client->request("X20001004,3:}\x03}]\x03"), "OK");
    EXPECT_EQ(client->request("X20001004,0:"), "OK");  // GDB's probe for X
    EXPECT_EQ(client->request("m20001000,7"), "01020304237d03");
    // A read that runs off the end of SRAM answers what there is.
    EXPECT_EQ(client->request("m20001ffe,4")->size(), 4u);
}

TEST_F(GdbServer, FlashIsProgrammedAndRunsTheNewCode) {
    // The reset vector's page rewritten: vectors pointing at "B ." at 0x08000100.
    std::string page = "00200020" "01010008";  // SP 0x20002000, reset 0x08000101
    EXPECT_EQ(client->request("vFlashErase:8000000,400"), "OK");
    EXPECT_EQ(client->request("m8000000,4"), "ffffffff");
    EXPECT_EQ(client->request("vFlashWrite:8000000:" + unhex(page)), "OK");
    EXPECT_EQ(client->request("M8000100,2:fee7"), "OK");
    EXPECT_EQ(client->request("vFlashDone"), "OK");
    EXPECT_EQ(client->request("m8000000,8"), page);
    EXPECT_EQ(unhex(client->request("qRcmd," + hex("reset")).value_or("")), "board reset: pc=0x08000100 sp=0x20002000\n");
    EXPECT_EQ(client->request("s"), "T05thread:1;");
    EXPECT_EQ(client->request("pf"), "00010008");  // still at its branch to itself
}

TEST_F(GdbServer, StopRepliesNameWhatStopped) {
    const std::string main = fmt::format("{:x}", symbol("main"));
    const std::string tick = fmt::format("{:x}", symbol("_ZL11TimingDelay"));
    EXPECT_EQ(client->request("Z0," + main + ",2"), "OK");
    EXPECT_EQ(client->request("c"), "T05thread:1;swbreak:;");
    EXPECT_EQ(client->request("z0," + main + ",2"), "OK");
    EXPECT_EQ(client->request("Z1," + main + ",2"), "OK");
    EXPECT_EQ(client->request("c", 100), std::nullopt) << "arrived once, it does not stop again at once";
    client->send_raw("\x03");
    EXPECT_EQ(client->read_packet(), "T02thread:1;");
    EXPECT_EQ(client->request("z1," + main + ",2"), "OK");
    EXPECT_EQ(client->request("Z2," + tick + ",4"), "OK");
    EXPECT_EQ(client->request("vCont;c:1"), "T05thread:1;watch:" + tick + ";");
    EXPECT_EQ(client->request("z2," + tick + ",4"), "OK");
    EXPECT_EQ(client->request("Z3," + tick + ",4"), "OK");
    // Halted before the store, the step makes it; the loop's next load is read.
    EXPECT_EQ(client->request("vCont;s:1;c"), "T05thread:1;");
    EXPECT_EQ(client->request("c"), "T05thread:1;rwatch:" + tick + ";");
    const std::string at = *client->request("pf");
    EXPECT_EQ(client->request("c"), "T05thread:1;rwatch:" + tick + ";");
    EXPECT_EQ(client->request("pf"), at) << "the loop's load, once round";
}

TEST_F(GdbServer, StepRunsOneInstruction) {
    const std::string pc = *client->request("pf");
    EXPECT_EQ(client->request("s"), "T05thread:1;");
    EXPECT_NE(client->request("pf"), pc);
    EXPECT_NE(board_time(*client), "board time 0.000000000000 s, 0 cycles\n");
}

TEST_F(GdbServer, SecondClientIsRefusedAndTheFirstKept) {
    RspClient second(board.address());
    EXPECT_TRUE(second.closed_by_server());
    EXPECT_TRUE(board.sim.wait_for_error("refused a GDB connection", 5000)) << board.sim.err();
    EXPECT_EQ(client->request("?"), "T05thread:1;");
}

TEST_F(GdbServer, ClientVanishingMidPacketLeavesTheBoardHaltedForTheNext) {
    client->send_raw("$m20000000,");
    {
        RspClient gone(board.address());  // refused: the first is still there
    }
    client.reset();
    client.emplace(board.address());
    EXPECT_TRUE(board.sim.wait_for_error("went away", 5000)) << board.sim.err();
    EXPECT_EQ(client->request("?"), "T05thread:1;");
    EXPECT_EQ(board_time(*client), "board time 0.000000000000 s, 0 cycles\n");
}

TEST_F(GdbServer, ClientDroppingWhileRunningLeavesTheBoardHalted) {
    client->send_raw(frame_packet("c"));
    EXPECT_TRUE(board.sim.wait_for_output("Hello 1wire21.5\r\n", 30'000));
    client.reset();
    client.emplace(board.address());
    EXPECT_EQ(client->request("?").value_or("").substr(0, 1), "T");
    const std::string first = board_time(*client);
    usleep(200'000);
    EXPECT_EQ(board_time(*client), first);
}

TEST_F(GdbServer, DetachLetsTheBoardRunOnAndKillEndsTheRun) {
    EXPECT_EQ(client->request("D"), "OK");
    EXPECT_TRUE(board.sim.wait_for_output("Hello 1wire21.5\r\n", 30'000));
    RspClient next(board.address());
    next.stop_acks();
    EXPECT_EQ(next.request("?").value_or("").substr(0, 1), "T");
    next.send_raw(frame_packet("k"));
    EXPECT_EQ(board.sim.wait_exit(10'000), 0);
}

// --realtime: after two seconds halted, half a second of running moves the board on by about
// half a second, not by the two and a half a catch-up would make.
TEST(GdbRealtime, PacingStartsAfreshAfterAHalt) {
    SimUnderGdb board({"--realtime", kFirmware});
    RspClient client(board.address());
    const auto run_half_a_second = [&] {
        client.send_raw(frame_packet("c"));
        usleep(500'000);
        client.send_raw("\x03");
        EXPECT_EQ(client.read_packet(), "T02thread:1;");
        return std::stod(board_time(client).substr(11));
    };
    const double first = run_half_a_second();
    usleep(2'000'000);
    const double second = run_half_a_second();
    EXPECT_GT(second - first, 0.1);
    EXPECT_LT(second - first, 1.5);
}

}  // namespace
}  // namespace kelvane_test
