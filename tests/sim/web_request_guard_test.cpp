// The page's server answers only requests that name it and come from its own page.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "web/request_guard.hpp"

namespace {

using ksim::web::ListenAddress;
using ksim::web::refusal;

TEST(WebRequestGuard, TakesOnlyItsOwnHostAndOrigin) {
    using Opt = std::optional<std::string_view>;
    struct Case {
        ListenAddress own;
        Opt host, origin;
        bool websocket, taken;
    };
    const ListenAddress loopback{"127.0.0.1", 8080}, any{"0.0.0.0", 8080}, lan{"192.168.1.5", 8080};
    const Case cases[] = {
        // The page itself, its WebSocket, and the other loopback names.
        {loopback, "127.0.0.1:8080", std::nullopt, false, true},
        {loopback, "127.0.0.1:8080", "http://127.0.0.1:8080", true, true},
        {loopback, "localhost:8080", "http://localhost:8080", true, true},
        {loopback, "LOCALHOST:8080", "http://localhost:8080", true, true},
        {loopback, "[::1]:8080", "http://[::1]:8080", true, true},
        // Another site's page driving the browser, and a DNS-rebinding name.
        {loopback, "127.0.0.1:8080", "http://evil.example", true, false},
        {loopback, "127.0.0.1:8080", "http://evil.example", false, false},
        {loopback, "127.0.0.1:8080", "https://127.0.0.1:8080", true, false},
        {loopback, "127.0.0.1:8080", "null", true, false},
        {loopback, "evil.example:8080", "http://evil.example:8080", true, false},
        {loopback, "evil.example:8080", std::nullopt, false, false},
        // The wrong port, no port, no Host, a WebSocket without an Origin.
        {loopback, "127.0.0.1:8081", "http://127.0.0.1:8081", true, false},
        {loopback, "127.0.0.1", std::nullopt, false, false},
        {loopback, "127.0.0.1:80x", std::nullopt, false, false},
        {loopback, std::nullopt, std::nullopt, false, false},
        {loopback, "127.0.0.1:8080", std::nullopt, true, false},
        // Every interface: any address literal, never a name; a given address: that one only.
        {any, "192.168.1.5:8080", "http://192.168.1.5:8080", true, true},
        {any, "[fe80::1]:8080", std::nullopt, false, true},
        {any, "board.local:8080", "http://board.local:8080", true, false},
        {lan, "192.168.1.5:8080", "http://192.168.1.5:8080", true, true},
        {lan, "127.0.0.1:8080", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.own.host << " Host " << c.host.value_or("-") << " Origin "
                                        << c.origin.value_or("-") << (c.websocket ? " (WebSocket)" : ""));
        EXPECT_EQ(!refusal(c.own, c.host, c.origin, c.websocket).has_value(), c.taken);
    }
}

}  // namespace
