#include "gdb/packet_link.hpp"

#include <utility>

#include <fmt/format.h>

#include "gdb/encoding.hpp"

namespace ksim::gdb {

namespace {
constexpr std::uint8_t kInterrupt = 0x03;
}  // namespace

void PacketLink::start_packet() {
    state_ = State::Payload;
    payload_.clear();
    overlong_ = false;
    sum_ = 0;
}

std::optional<PacketLink::Incoming> PacketLink::push(std::uint8_t byte) {
    if (byte == '$') {
        start_packet();
        return std::nullopt;
    }
    switch (state_) {
        case State::Idle:
            if (byte == kInterrupt) return Incoming{Incoming::Kind::Interrupt, {}};
            if (byte == '+') unacknowledged_.clear();
            // One resend answers every '-' that comes before the outbox is taken.
            if (byte == '-' && acks_ && !resend_queued_) {
                out_ += unacknowledged_;
                resend_queued_ = true;
            }
            return std::nullopt;  // anything else between packets is noise
        case State::Payload:
            if (byte == '#') {
                state_ = State::Checksum1;
            } else {
                sum_ = static_cast<std::uint8_t>(sum_ + byte);
                if (payload_.size() < kMaxPayload) {
                    payload_.push_back(static_cast<char>(byte));
                } else {
                    overlong_ = true;
                }
            }
            return std::nullopt;
        case State::Checksum1:
            if (const auto d = hex_digit(static_cast<char>(byte))) {
                checksum_high_ = *d;
                state_ = State::Checksum2;
                return std::nullopt;
            }
            break;
        case State::Checksum2:
            if (const auto d = hex_digit(static_cast<char>(byte))) return finish_packet(checksum_high_ << 4 | *d);
            break;
    }
    // A checksum that is not hex: the packet is garbled.
    state_ = State::Idle;
    if (acks_) out_.push_back('-');
    return std::nullopt;
}

std::optional<PacketLink::Incoming> PacketLink::finish_packet(unsigned checksum) {
    state_ = State::Idle;
    if (acks_) {
        if (checksum != sum_) {
            out_.push_back('-');
            return std::nullopt;
        }
        out_.push_back('+');
    }
    if (overlong_) return Incoming{Incoming::Kind::Overlong, {}};
    return Incoming{Incoming::Kind::Packet, std::move(payload_)};
}

void PacketLink::send(std::string_view payload) {
    std::uint8_t sum = 0;
    for (char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    std::string framed = fmt::format("${}#{:02x}", payload, sum);
    out_ += framed;
    if (acks_) unacknowledged_ = std::move(framed);
}

void PacketLink::stop_acks() {
    acks_ = false;
    unacknowledged_.clear();
}

std::string PacketLink::take_output() {
    resend_queued_ = false;
    return std::exchange(out_, {});
}

}  // namespace ksim::gdb
