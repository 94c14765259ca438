#pragma once
// The GDB remote protocol's framing, as a byte-stream state machine with no socket inside:
// client bytes go in one at a time, whole packets and Ctrl-C come out, and the bytes for the
// client (acknowledgements, framed replies, resends) collect in an outbox. Memory stays bounded
// for any input: a packet longer than kMaxPayload is consumed, not stored, and reported as such.
//
//   $payload#cs   packet; cs = two hex digits, the sum of the payload bytes modulo 256
//   +  -          acknowledgement, request to resend (until QStartNoAckMode)
//   0x03          Ctrl-C, between packets
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ksim::gdb {

class PacketLink {
public:
    // The largest payload taken (advertised to GDB as PacketSize).
    static constexpr std::size_t kMaxPayload = 0x4000;

    struct Incoming {
        enum class Kind : std::uint8_t { Packet, Interrupt, Overlong };
        Kind kind;
        std::string payload;  // Packet only
    };

    // One byte from the client. A packet with a bad checksum is answered '-' and dropped (the
    // client resends it); a '$' in the middle of a packet starts over.
    std::optional<Incoming> push(std::uint8_t byte);

    // Frames `payload` (escaped already where it holds binary data) into the outbox. Until the
    // client acknowledges it, a '-' sends it again.
    void send(std::string_view payload);

    // After the reply to QStartNoAckMode: no more acknowledgements either way, and checksums are
    // not checked (the transport is reliable).
    void stop_acks();
    bool acks() const { return acks_; }
    // Whether a packet has begun and not ended.
    bool in_packet() const { return state_ != State::Idle; }

    // The bytes to send the client, emptying the outbox.
    std::string take_output();

private:
    enum class State : std::uint8_t { Idle, Payload, Checksum1, Checksum2 };

    std::optional<Incoming> finish_packet(unsigned checksum);
    void start_packet();

    State state_ = State::Idle;
    std::string payload_;
    bool overlong_ = false;
    std::uint8_t sum_ = 0;
    unsigned checksum_high_ = 0;
    bool acks_ = true;
    std::string out_;
    std::string unacknowledged_;
    bool resend_queued_ = false;
};

}  // namespace ksim::gdb
