#pragma once
// The debug port: a listening TCP socket and at most one client. A second connection is taken
// and closed at once, so that it does not hang in the backlog; the first client is kept.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ksim::gdb {

class TcpServer {
public:
    // Listens on host:port; port 0 takes any free one. Throws std::runtime_error saying why not.
    TcpServer(const std::string& host, std::uint16_t port);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // "127.0.0.1:3333", with the port actually bound.
    const std::string& address() const { return address_; }
    bool has_client() const { return client_ >= 0; }

    struct Events {
        std::string connected;             // a new client's address
        std::vector<std::string> refused;  // addresses of connections refused
        std::vector<std::uint8_t> bytes;   // from the client
        bool dropped = false;              // the client went away
    };
    // Waits up to `timeout_ms` (0: just looks) for a connection or the client's bytes.
    Events poll(int timeout_ms);
    // Sends everything, waiting for the client to take it; false (and the client dropped) when it
    // cannot.
    bool send(std::string_view bytes);
    void drop_client();

private:
    std::string accept_one(int& fd);

    int listener_ = -1;
    int client_ = -1;
    std::string address_;
};

}  // namespace ksim::gdb
