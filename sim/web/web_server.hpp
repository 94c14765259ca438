#pragma once
// The page's HTTP and WebSocket server (civetweb). It serves the built-in page and two downloads
// from fixed paths (no path from a request ever reaches the file system), refuses with 403 every
// request whose Host or Origin is not its own (web/request_guard.hpp), and keeps the pages' state
// frames flowing: each page has its own sender thread and queue, so a slow page never holds up the
// board or the other pages; one that falls too far behind is sent a full frame instead of its
// backlog. Messages from the pages are checked (web/messages.hpp) and handed on; a bad one gets
// an error reply and changes nothing.
#include <functional>
#include <memory>
#include <string>

#include "time/scheduler.hpp"
#include "web/messages.hpp"
#include "web/request_guard.hpp"

namespace ksim::web {

class WebServer {
public:
    struct Hooks {
        std::function<std::string()> full_frame;      // everything, for a page that connects
        std::function<void(Command)> command;         // a checked message from a page
        std::function<std::string()> scenario;        // GET /scenario.yaml
        std::function<std::string(Picos)> wire_vcd;   // GET /wire.vcd?ms=N
    };
    static constexpr unsigned kMaxPages = 8;
    static constexpr std::size_t kMaxQueuedBytes = 4 << 20;
    static constexpr unsigned kMaxVcdMs = 2000;

    // Listens at once; port 0 takes a free one (see address()). Throws std::runtime_error when it
    // cannot listen.
    WebServer(const ListenAddress& address, Hooks hooks);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // With the port bound.
    const ListenAddress& address() const;
    std::string url() const;
    // Sends every page the frame `make` returns (made under the lock a new page's full frame is
    // made under, so each page sees every change exactly once).
    void publish(const std::function<std::string()>& make);
    unsigned pages() const;
    std::uint64_t bytes_sent() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace ksim::web
