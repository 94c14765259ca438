#include "web/web_server.hpp"

#include <civetweb.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "web/assets.hpp"

namespace ksim::web {

namespace {

// One watching page: its queue of frames and the thread that writes them.
struct Page {
    mg_connection* connection;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;
    std::size_t queued = 0;
    bool closing = false;
    std::thread sender;
};

std::optional<std::string_view> header(mg_connection* connection, const char* name) {
    const char* value = mg_get_header(connection, name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

constexpr const char* kSecurityHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:\r\n";

void reply(mg_connection* connection, int status, const char* reason, std::string_view type, std::string_view body,
           std::string_view extra_headers = {}) {
    mg_printf(connection, "HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\n%s%.*sConnection: close\r\n\r\n",
              status, reason, static_cast<int>(type.size()), type.data(), body.size(), kSecurityHeaders,
              static_cast<int>(extra_headers.size()), extra_headers.data());
    if (std::strcmp(mg_get_request_info(connection)->request_method, "HEAD") != 0)
        mg_write(connection, body.data(), body.size());
}

}  // namespace

struct WebServer::State {
    ListenAddress address;
    Hooks hooks;
    mg_context* context = nullptr;
    mutable std::mutex mutex;  // the pages, and the order of full frames and published frames
    std::list<Page> pages;
    std::atomic<std::uint64_t> bytes_sent{0};

    Page* find(const mg_connection* connection) {
        for (Page& page : pages)
            if (page.connection == connection) return &page;
        return nullptr;
    }

    static void enqueue(Page& page, std::string frame) {
        {
            std::lock_guard lock(page.mutex);
            page.queued += frame.size();
            page.queue.push_back(std::move(frame));
        }
        page.wake.notify_one();
    }

    void send_loop(Page& page) {
        for (;;) {
            std::string frame;
            {
                std::unique_lock lock(page.mutex);
                page.wake.wait(lock, [&] { return page.closing || !page.queue.empty(); });
                if (page.closing) return;
                frame = std::move(page.queue.front());
                page.queue.pop_front();
                page.queued -= frame.size();
            }
            if (mg_websocket_write(page.connection, MG_WEBSOCKET_OPCODE_TEXT, frame.data(), frame.size()) <= 0) return;
            bytes_sent += frame.size();
        }
    }

    // --- civetweb's callbacks ---
    static int begin_request(mg_connection* connection) {
        auto* self = static_cast<State*>(mg_get_user_data(mg_get_context(connection)));
        const bool websocket = header(connection, "Upgrade").has_value();
        if (const auto why = refusal(self->address, header(connection, "Host"), header(connection, "Origin"), websocket)) {
            reply(connection, 403, "Forbidden", "text/plain", *why + "\n");
            return 403;
        }
        return 0;
    }

    static int log_message(const mg_connection*, const char*) { return 1; }  // errors reach the page, not stderr

    static int http(mg_connection* connection, void* data) {
        auto* self = static_cast<State*>(data);
        const mg_request_info* request = mg_get_request_info(connection);
        if (std::strcmp(request->request_method, "GET") != 0 && std::strcmp(request->request_method, "HEAD") != 0) {
            reply(connection, 405, "Method Not Allowed", "text/plain", "only GET\n", "Allow: GET, HEAD\r\n");
            return 405;
        }
        std::string_view path = request->local_uri ? request->local_uri : "";
        if (path == "/") path = "/index.html";
        for (const Asset& asset : web_assets()) {
            if (asset.path != path) continue;
            reply(connection, 200, "OK", asset.type,
                  {reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size()});
            return 200;
        }
        if (path == "/scenario.yaml") {
            reply(connection, 200, "OK", "application/yaml; charset=utf-8", self->hooks.scenario(),
                  "Content-Disposition: attachment; filename=\"recorded.yaml\"\r\n");
            return 200;
        }
        if (path == "/wire.vcd") {
            // ?ms=N, the window; nothing else is taken from the query.
            std::string_view query = request->query_string ? request->query_string : "";
            unsigned ms = 0;
            const bool named = query.starts_with("ms=");
            const auto [end, ec] = std::from_chars(query.data() + (named ? 3 : 0), query.data() + query.size(), ms);
            if (!named || ec != std::errc{} || end != query.data() + query.size() || ms == 0 || ms > kMaxVcdMs) {
                reply(connection, 400, "Bad Request", "text/plain", fmt::format("wire.vcd takes ?ms=1 to {}\n", kMaxVcdMs));
                return 400;
            }
            reply(connection, 200, "OK", "text/plain; charset=utf-8", self->hooks.wire_vcd(Picos{ms} * kPsPerMs),
                  "Content-Disposition: attachment; filename=\"wire.vcd\"\r\n");
            return 200;
        }
        reply(connection, 404, "Not Found", "text/plain", "not found\n");
        return 404;
    }

    static int ws_connect(const mg_connection*, void* data) {
        auto* self = static_cast<State*>(data);
        std::lock_guard lock(self->mutex);
        return self->pages.size() >= kMaxPages ? 1 : 0;  // non-zero: refused
    }

    static void ws_ready(mg_connection* connection, void* data) {
        auto* self = static_cast<State*>(data);
        std::lock_guard lock(self->mutex);
        Page& page = self->pages.emplace_back();
        page.connection = connection;
        enqueue(page, self->hooks.full_frame());
        page.sender = std::thread([self, &page] { self->send_loop(page); });
    }

    static int ws_data(mg_connection* connection, int bits, char* bytes, std::size_t length, void* data) {
        auto* self = static_cast<State*>(data);
        const int opcode = bits & 0x0F;
        if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
        if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) return 1;
        ParsedMessage parsed;
        if (opcode != MG_WEBSOCKET_OPCODE_TEXT || !(bits & 0x80))
            parsed.error = "one whole text message at a time";
        else
            parsed = parse_message({bytes, length});
        if (parsed.command) {
            self->hooks.command(std::move(*parsed.command));
            return 1;
        }
        std::lock_guard lock(self->mutex);
        if (Page* page = self->find(connection)) {
            const nlohmann::json error_reply = {{"type", "error"}, {"message", parsed.error}};
            enqueue(*page, error_reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        return 1;
    }

    static void ws_close(const mg_connection* connection, void* data) {
        auto* self = static_cast<State*>(data);
        std::thread sender;
        {
            std::lock_guard lock(self->mutex);
            Page* page = self->find(connection);
            if (!page) return;
            {
                std::lock_guard page_lock(page->mutex);
                page->closing = true;
            }
            page->wake.notify_one();
            sender = std::move(page->sender);
        }
        sender.join();  // the connection stays valid until this callback returns
        std::lock_guard lock(self->mutex);
        self->pages.remove_if([connection](const Page& page) { return page.connection == connection; });
    }
};

WebServer::WebServer(const ListenAddress& address, Hooks hooks) : state_(std::make_unique<State>()) {
    state_->address = address;
    state_->hooks = std::move(hooks);
    const std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    const std::string ports = fmt::format("{}:{}", host, address.port);
    const char* options[] = {"listening_ports", ports.c_str(), "num_threads", "16", "request_timeout_ms", "10000",
                             "enable_directory_listing", "no", nullptr};
    mg_callbacks callbacks{};
    callbacks.begin_request = &State::begin_request;
    callbacks.log_message = &State::log_message;
    state_->context = mg_start(&callbacks, state_.get(), options);
    if (!state_->context) throw std::runtime_error(fmt::format("cannot listen on {}", ports));
    mg_set_request_handler(state_->context, "/", &State::http, state_.get());
    mg_set_websocket_handler(state_->context, "/ws", &State::ws_connect, &State::ws_ready, &State::ws_data,
                             &State::ws_close, state_.get());
    mg_server_port port{};
    if (mg_get_server_ports(state_->context, 1, &port) == 1) state_->address.port = static_cast<unsigned>(port.port);
}

WebServer::~WebServer() {
    if (state_->context) mg_stop(state_->context);  // closes every page (ws_close joins its sender)
}

const ListenAddress& WebServer::address() const { return state_->address; }

std::string WebServer::url() const {
    const std::string& host = state_->address.host;
    const std::string shown = host == "0.0.0.0" ? "127.0.0.1" : host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return fmt::format("http://{}:{}/", shown, state_->address.port);
}

void WebServer::publish(const std::function<std::string()>& make) {
    std::lock_guard lock(state_->mutex);
    const std::string frame = make();
    std::optional<std::string> full;
    for (Page& page : state_->pages) {
        bool behind;
        {
            std::lock_guard page_lock(page.mutex);
            behind = page.queued > kMaxQueuedBytes;
            if (behind) {
                page.queue.clear();
                page.queued = 0;
            }
        }
        if (!behind) {
            State::enqueue(page, frame);
            continue;
        }
        // The frame just made is part of what a full frame holds.
        if (!full) full = state_->hooks.full_frame();
        State::enqueue(page, *full);
    }
}

unsigned WebServer::pages() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<unsigned>(state_->pages.size());
}

std::uint64_t WebServer::bytes_sent() const { return state_->bytes_sent.load(); }

}  // namespace ksim::web
