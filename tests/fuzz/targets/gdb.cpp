// The GDB server's packet layer and session: any byte stream from a client, against the whole
// board running the firmware (sensor, console, the runner's monitor commands), gives replies or a
// closed connection. The input is the client's bytes; they arrive one at a time and a running
// board gets a slice of time after each, so a Ctrl-C lands while it runs. Checked after each byte:
// the output is a well-formed stream of acknowledgements and packets with good checksums, none
// after the client turned them off, bounded by what one byte may ask for; the board keeps its
// invariants. A detach hands the rest of the stream to a new client, as kelvane-sim does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_board.hpp"
#include "gdb/board_target.hpp"
#include "gdb/session.hpp"
#include "runner/board_monitor.hpp"
#include "session/session.hpp"
#include "session/virtual_board.hpp"

namespace {

using namespace ksim;

constexpr Picos kSlice = kPsPerMs;
constexpr Picos kEnd = 20 * kPsPerMs;
// Semihosting text kept in memory at most; a run that writes more is abandoned.
constexpr std::size_t kMaxConsole = 1 << 20;
// Per byte from the client: an acknowledgement, a resend or a reply, an 'O' line and a stop reply.
// A reply's payload is at most the largest packet's worth of hex plus its framing (a monitor
// command echoing its argument, a memory read, a document chunk).
constexpr std::size_t kMaxFrame = 2 * gdb::PacketLink::kMaxPayload + 64;
constexpr std::size_t kMaxOutputPerByte = 1 + 3 * kMaxFrame;

const ElfImage& firmware() {
    static const ElfImage image = ElfImage::load(KELVANE_SOURCE_DIR "/tests/fuzz/seeds/elf_loader/kelvane.elf");
    return image;
}

struct ConsoleSpent {};

// Checks the server's bytes: '+', '-' (only while acknowledging) and "$payload#cs" frames.
class OutputChecker {
public:
    void check(std::string_view out, bool acks) {
        for (char c : out) {
            switch (state_) {
                case State::Between:
                    if (c == '$') {
                        state_ = State::Payload;
                        sum_ = 0;
                        length_ = 0;
                        break;
                    }
                    FUZZ_CHECK(c == '+' || c == '-', "byte 0x{:02X} between packets", static_cast<unsigned char>(c));
                    FUZZ_CHECK(acks, "an acknowledgement after QStartNoAckMode");
                    break;
                case State::Payload:
                    if (c == '#') {
                        state_ = State::Checksum;
                        digits_ = 0;
                        checksum_ = 0;
                        break;
                    }
                    FUZZ_CHECK(c != '$', "'$' inside a reply");
                    sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
                    FUZZ_CHECK(++length_ <= kMaxFrame, "a reply longer than {} bytes", kMaxFrame);
                    break;
                case State::Checksum: {
                    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    FUZZ_CHECK(digit, "checksum digit 0x{:02X}", static_cast<unsigned char>(c));
                    checksum_ = checksum_ << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
                    if (++digits_ == 2) {
                        FUZZ_CHECK(checksum_ == sum_, "checksum {:02x} on a payload summing to {:02x}", checksum_, sum_);
                        state_ = State::Between;
                    }
                    break;
                }
            }
        }
        FUZZ_CHECK(state_ == State::Between, "a reply cut short");
    }

private:
    enum class State : std::uint8_t { Between, Payload, Checksum };
    State state_ = State::Between;
    std::uint8_t sum_ = 0;
    std::size_t length_ = 0;
    unsigned digits_ = 0;
    unsigned checksum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session board_session(firmware(), SessionOptions{});
    VirtualBoard& vb = board_session.board();
    std::size_t console = 0;
    vb.board.cpu.set_semihosting_output([&console](int, std::string_view text) {
        console += text.size();
        if (console > kMaxConsole) throw ConsoleSpent{};
    });
    fuzz::BoardInvariants invariants(vb.board);
    gdb::BoardTarget target(vb.board);
    target.set_slice(kSlice);
    target.set_end(kEnd);
    target.set_runner([&board_session](Picos until) { return board_session.step_to(until); });
    const gdb::Monitor monitor = board_monitor(board_session);

    std::optional<gdb::Session> session;
    OutputChecker checker;
    // The client's side of the framing, fed the same bytes: it tells when acknowledgements stop.
    gdb::PacketLink client_view;
    const auto connect = [&] {
        session.emplace(target, monitor);
        target.attach();
        checker = OutputChecker{};
        client_view = gdb::PacketLink{};
    };
    connect();
    try {
        for (std::size_t i = 0; i < size; ++i) {
            const bool acks = client_view.acks();  // the reply to QStartNoAckMode is still acknowledged
            if (auto in = client_view.push(data[i]);
                in && in->kind == gdb::PacketLink::Incoming::Kind::Packet && in->payload == "QStartNoAckMode")
                client_view.stop_acks();
            client_view.take_output();
            session->receive(std::span(data + i, 1));
            if (session->running()) session->run_slice();
            invariants.check();
            const std::string out = session->take_output();
            FUZZ_CHECK(out.size() <= kMaxOutputPerByte, "{} bytes of output for one byte in", out.size());
            checker.check(out, acks);
            switch (session->end()) {
                case gdb::Session::End::None: break;
                case gdb::Session::End::Killed: return 0;  // the connection closes
                case gdb::Session::End::Finished:
                    FUZZ_CHECK(out.find("$W") != std::string::npos, "the run ended without a W reply");
                    return 0;
                case gdb::Session::End::Detached:
                    target.release();
                    connect();
                    break;
            }
        }
    } catch (const ConsoleSpent&) {
        return 0;  // stopped inside an instruction: nothing left to check
    }
    return 0;
}
