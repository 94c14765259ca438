#include "web/request_guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ksim::web {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_ip_literal(const std::string& name) {
    unsigned char buffer[16];
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), buffer) == 1;
    return inet_pton(AF_INET, name.c_str(), buffer) == 1;
}

bool is_loopback(const std::string& name) {
    return name == "localhost" || name == "[::1]" || name == "::1" || name.starts_with("127.");
}

bool is_any(const std::string& name) { return name == "0.0.0.0" || name == "::" || name == "[::]"; }

// "name:port" with the server's port and a name that reaches this server: the host it listens
// on; on loopback, any loopback name; on every interface, any address literal (a DNS name could
// be a rebinding one, an address cannot).
bool names_server(const ListenAddress& own, std::string_view authority) {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view port_text = authority.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port != own.port) return false;
    const std::string name = lower(authority.substr(0, colon));
    std::string own_name = lower(own.host);
    if (own_name.find(':') != std::string::npos) own_name = "[" + own_name + "]";
    if (name == own_name) return true;
    if (is_loopback(own_name) && is_loopback(name) && name != "::1") return true;
    return is_any(own_name) && is_ip_literal(name);
}

}  // namespace

std::optional<std::string> refusal(const ListenAddress& own, std::optional<std::string_view> host,
                                   std::optional<std::string_view> origin, bool websocket) {
    if (!host || !names_server(own, *host)) return "the Host header does not name this server";
    if (!origin) {
        if (websocket) return "a WebSocket request without an Origin";
        return std::nullopt;
    }
    if (lower(*origin) != "http://" + lower(*host)) return "the request comes from another site";
    return std::nullopt;
}

}  // namespace ksim::web
