#pragma once
// Which requests the page's server answers. A web page from anywhere else may make the browser
// send requests to this server, and a DNS-rebinding page may even reach it under its own site's
// name; neither must be able to drive the board. So a request is taken only when its Host names
// this server, and its Origin (a browser sends one on every WebSocket and cross-site request) is
// this server's own page.
#include <optional>
#include <string>
#include <string_view>

namespace ksim::web {

struct ListenAddress {
    std::string host;  // as given: "127.0.0.1", "0.0.0.0", "192.168.1.5", "::1", "localhost"
    unsigned port = 0;
};

// Empty when the request may be answered, else why not. `origin` is empty when the request has
// none (a browser's own navigation to the page); a WebSocket upgrade must carry one.
std::optional<std::string> refusal(const ListenAddress& own, std::optional<std::string_view> host,
                                   std::optional<std::string_view> origin, bool websocket);

}  // namespace ksim::web
