// The remote protocol's framing as GDB's manual describes it: "$payload#cs" with the modulo-256
// sum of the payload, '+' or '-' for each packet until no-ack mode, 0x03 between packets for
// Ctrl-C, '}' escapes inside binary payloads (so a raw '#' never appears there).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdb/packet_link.hpp"

namespace ksim::gdb {
namespace {

std::string framed(const std::string& payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
}

struct Heard {
    std::vector<std::string> packets;  // "<overlong>" for an overlong one, "^C" for an interrupt
    std::string output;
};

Heard feed(PacketLink& link, const std::string& bytes) {
    Heard heard;
    for (char c : bytes) {
        auto in = link.push(static_cast<std::uint8_t>(c));
        if (!in) continue;
        switch (in->kind) {
            case PacketLink::Incoming::Kind::Packet: heard.packets.push_back(in->payload); break;
            case PacketLink::Incoming::Kind::Interrupt: heard.packets.push_back("^C"); break;
            case PacketLink::Incoming::Kind::Overlong: heard.packets.push_back("<overlong>"); break;
        }
    }
    heard.output = link.take_output();
    return heard;
}

struct FramingCase {
    const char* name;
    std::string input;
    std::vector<std::string> packets;
    std::string output;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, PacketsAndAcknowledgements) {
    const FramingCase& c = GetParam();
    PacketLink link;
    const Heard heard = feed(link, c.input);
    EXPECT_EQ(heard.packets, c.packets);
    EXPECT_EQ(heard.output, c.output);
    EXPECT_FALSE(link.in_packet());
}

const std::string kOverlong(PacketLink::kMaxPayload + 1, 'a');

INSTANTIATE_TEST_SUITE_P(
    Input, Framing,
    testing::Values(
        FramingCase{"OnePacket", framed("g"), {"g"}, "+"},
        FramingCase{"UpperCaseChecksum", "$vCont;c#A8", {"vCont;c"}, "+"},
        FramingCase{"BadChecksumThenResend", "$g#00" + framed("g"), {"g"}, "-+"},
        FramingCase{"ChecksumNotHex", "$g#6z" + framed("g"), {"g"}, "-+"},
        FramingCase{"InterruptBetweenPackets", framed("c") + "\x03", {"c", "^C"}, "+"},
        // An escaped '#' is 0x03 on the wire: inside a packet it is data.
        FramingCase{"EscapedHashInPayload", framed("X20000000,1:}\x03"), {"X20000000,1:}\x03"}, "+"},
        FramingCase{"HalfPacketThenAnother", "$m8000000,4" + framed("g"), {"g"}, "+"},
        FramingCase{"NoiseBetweenPackets", "xyz\r\n" + framed("?") + "++", {"?"}, "+"},
        FramingCase{"Overlong", framed(kOverlong) + framed("g"), {"<overlong>", "g"}, "++"},
        FramingCase{"LongestTaken", framed(std::string(PacketLink::kMaxPayload, 'b')),
                    {std::string(PacketLink::kMaxPayload, 'b')}, "+"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FramingReplies, SentWithChecksumAndResentOnRequestUntilAcknowledged) {
    PacketLink link;
    link.send("OK");
    EXPECT_EQ(link.take_output(), "$OK#9a");
    EXPECT_EQ(feed(link, "-").output, "$OK#9a");
    // Several requests before the outbox is taken get one resend.
    EXPECT_EQ(feed(link, "---").output, "$OK#9a");
    EXPECT_EQ(feed(link, "+-").output, "");
}

TEST(FramingReplies, NoAckModeDropsAcknowledgementsAndChecksums) {
    PacketLink link;
    link.send("OK");
    link.stop_acks();
    EXPECT_FALSE(link.acks());
    const Heard heard = feed(link, "+" + std::string("$g#00") + "-");
    EXPECT_EQ(heard.packets, std::vector<std::string>{"g"});
    EXPECT_EQ(heard.output, "$OK#9a");
}

TEST(FramingReplies, HalfPacketIsPending) {
    PacketLink link;
    feed(link, "$qSupported:multiprocess+");
    EXPECT_TRUE(link.in_packet());
    feed(link, "#");
    EXPECT_TRUE(link.in_packet());
}

}  // namespace
}  // namespace ksim::gdb
