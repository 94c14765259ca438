#include "gdb/tcp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace ksim::gdb {

namespace {

// A client that takes nothing for this long is given up.
constexpr int kSendTimeoutMs = 10'000;

std::string peer_name(const sockaddr_storage& peer) {
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return peer.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace

TcpServer::TcpServer(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error(fmt::format("--gdb: cannot use host '{}': {}", host, gai_strerror(rc)));
    std::string why = "no address";
    for (addrinfo* a = found; a != nullptr && listener_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 4) == 0) {
            listener_ = fd;
        } else {
            why = std::strerror(errno);
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (listener_ < 0) throw std::runtime_error(fmt::format("--gdb: cannot listen on {}:{}: {}", host, port, why));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    address_ = peer_name(bound);
}

TcpServer::~TcpServer() {
    drop_client();
    if (listener_ >= 0) close(listener_);
}

void TcpServer::drop_client() {
    if (client_ >= 0) close(client_);
    client_ = -1;
}

std::string TcpServer::accept_one(int& fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return fd < 0 ? std::string{} : peer_name(peer);
}

TcpServer::Events TcpServer::poll(int timeout_ms) {
    Events events;
    pollfd fds[2] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}};
    const nfds_t count = client_ >= 0 ? 2 : 1;
    if (::poll(fds, count, timeout_ms) <= 0) return events;
    // The client first: one that has just gone makes room for one that has just come.
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::uint8_t buffer[4096];
        const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
        if (n > 0) {
            events.bytes.assign(buffer, buffer + n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            drop_client();
            events.dropped = true;
        }
    }
    if (fds[0].revents & POLLIN) {
        int fd = -1;
        std::string peer = accept_one(fd);
        if (fd >= 0 && client_ < 0) {
            client_ = fd;
            const int on = 1;
            setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // packets are small and answered at once
            events.connected = std::move(peer);
        } else if (fd >= 0) {
            close(fd);
            events.refused.push_back(std::move(peer));
        }
    }
    return events;
}

bool TcpServer::send(std::string_view bytes) {
    while (!bytes.empty() && client_ >= 0) {
        const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        pollfd out{client_, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && ::poll(&out, 1, kSendTimeoutMs) > 0) continue;
        drop_client();
    }
    return client_ >= 0;
}

}  // namespace ksim::gdb
