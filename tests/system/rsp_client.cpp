#include "rsp_client.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace ksim::test {

std::string frame_packet(std::string_view payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02x", sum & 0xFF);
    return "$" + std::string(payload) + "#" + checksum;
}

RspClient::RspClient(const std::string& address) {
    const auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::string port = address.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) throw std::runtime_error("no address " + address);
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        fd_ = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd_ >= 0 && connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    freeaddrinfo(found);
    if (fd_ < 0) throw std::runtime_error("cannot connect to " + address);
}

RspClient::~RspClient() {
    if (fd_ >= 0) close(fd_);
}

void RspClient::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool RspClient::fill(int timeout_ms) {
    pollfd in{fd_, POLLIN, 0};
    if (poll(&in, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string RspClient::read_raw(std::size_t count, int timeout_ms) {
    while (pending_.size() < count && fill(timeout_ms)) {
    }
    const std::string out = pending_.substr(0, count);
    pending_.erase(0, out.size());
    return out;
}

std::optional<std::string> RspClient::read_packet(int timeout_ms) {
    for (;;) {
        const auto start = pending_.find('$');
        const auto hash = start == std::string::npos ? std::string::npos : pending_.find('#', start);
        if (hash != std::string::npos && pending_.size() >= hash + 3) {
            std::string payload = pending_.substr(start + 1, hash - start - 1);
            pending_.erase(0, hash + 3);
            if (acks_) send_raw("+");
            return payload;
        }
        if (!fill(timeout_ms)) return std::nullopt;
    }
}

std::optional<std::string> RspClient::request(std::string_view payload, int timeout_ms) {
    send_raw(frame_packet(payload));
    return read_packet(timeout_ms);
}

void RspClient::stop_acks() {
    request("QStartNoAckMode");
    acks_ = false;
}

bool RspClient::closed_by_server(int timeout_ms) {
    pollfd in{fd_, POLLIN, 0};
    if (poll(&in, 1, timeout_ms) <= 0) return false;
    char byte;
    return recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

}  // namespace ksim::test
