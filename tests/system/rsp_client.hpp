#pragma once
// A bare GDB remote protocol client over TCP, for the tests and benchmarks that talk to
// kelvane-sim --gdb below GDB itself: framed packets with their acknowledgements, or raw bytes.
#include <optional>
#include <string>
#include <string_view>

namespace ksim::test {

// "$payload#cs"
std::string frame_packet(std::string_view payload);

class RspClient {
public:
    // Connects to "HOST:PORT"; throws std::runtime_error when it cannot.
    explicit RspClient(const std::string& address);
    ~RspClient();
    RspClient(const RspClient&) = delete;
    RspClient& operator=(const RspClient&) = delete;

    void send_raw(std::string_view bytes);
    // Bytes as they arrive, until `count` or the wait runs out; empty when nothing came.
    std::string read_raw(std::size_t count, int timeout_ms = 5000);
    // The next packet's payload, acknowledged while acknowledgements are on; skips '+' and noise.
    // nullopt after the wait or when the server closed the connection.
    std::optional<std::string> read_packet(int timeout_ms = 5000);
    // Sends a packet and returns the reply's payload.
    std::optional<std::string> request(std::string_view payload, int timeout_ms = 5000);
    // QStartNoAckMode, then no more acknowledgements.
    void stop_acks();
    // Whether the server closed the connection within the wait.
    bool closed_by_server(int timeout_ms = 5000);

private:
    bool fill(int timeout_ms);

    int fd_ = -1;
    bool acks_ = true;
    std::string pending_;  // bytes read and not yet consumed
};

}  // namespace ksim::test
