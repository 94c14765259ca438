#include "runner/gdb_run.hpp"

#include <charconv>
#include <cstdio>

#include "gdb/board_target.hpp"
#include "gdb/session.hpp"
#include "gdb/tcp_server.hpp"
#include "runner/board_monitor.hpp"

namespace ksim {

namespace {

// Board time between two looks at the socket while the board runs: Ctrl-C answers within a few
// milliseconds of wall time, and the look costs nothing beside the slice.
constexpr Picos kSlice = 5 * kPsPerMs;
// Wall time between two looks at the interrupt flag while waiting on the socket.
constexpr int kWaitMs = 100;

}  // namespace

std::optional<GdbAddress> parse_gdb_address(const std::string& text) {
    GdbAddress address;
    std::string_view port = text;
    if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        std::string_view host = std::string_view(text).substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.empty()) return std::nullopt;
        address.host = std::string(host);
        port = std::string_view(text).substr(colon + 1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
    address.port = static_cast<std::uint16_t>(value);
    return address;
}

GdbRunResult run_with_gdb(Session& session, const GdbRunOptions& options) {
    Board& board = session.board().board;
    gdb::TcpServer server(options.address.host, options.address.port);
    std::fprintf(stderr, "kelvane-sim: waiting for GDB on %s; the board is halted before its first instruction\n",
                 server.address().c_str());
    if (options.on_listening) options.on_listening(server.address());

    gdb::BoardTarget target(board);
    target.set_slice(kSlice);
    target.set_end(options.end);
    target.set_runner([&session](Picos until) { return session.step_to(until); });
    target.on_change([&session] { session.mark_changed_outside("the debugger"); });
    const gdb::Monitor monitor = board_monitor(session);
    std::optional<gdb::Session> client;
    bool running_free = false;  // detached: the board runs on with no client
    bool was_running = false;
    GdbRunResult result;

    const auto end_client = [&] {
        client.reset();
        target.release();
        server.drop_client();
    };

    while (!session.interrupted()) {
        const bool running = running_free || (client && client->running());
        if (running && !was_running) session.restart_pacing();
        if (!running && was_running) std::fflush(stdout);
        was_running = running;

        gdb::TcpServer::Events events = server.poll(running ? 0 : kWaitMs);
        if (client && !events.bytes.empty()) client->receive(events.bytes);
        if (events.dropped) {
            std::fprintf(stderr, "kelvane-sim: the GDB client went away; the board waits halted for the next\n");
            client.reset();
            target.release();
        }
        for (const std::string& peer : events.refused)
            std::fprintf(stderr, "kelvane-sim: refused a GDB connection from %s: one client at a time\n", peer.c_str());
        if (!events.connected.empty()) {
            // A client arriving while the board runs on finds it halted.
            std::fprintf(stderr, "kelvane-sim: GDB connected from %s\n", events.connected.c_str());
            client.emplace(target, monitor);
            target.attach();
            running_free = false;
        }
        if (events.dropped && !client) continue;

        if (client) {
            if (client->running()) {
                client->run_slice();
                if (session.fault()) result.fault_shown = true;  // the client is shown it
            }
            if (!server.send(client->take_output())) {
                std::fprintf(stderr, "kelvane-sim: the GDB client stopped reading; the board waits halted for the next\n");
                end_client();
                continue;
            }
            switch (client->end()) {
                case gdb::Session::End::None: break;
                case gdb::Session::End::Killed:
                    result.killed = true;
                    return result;
                case gdb::Session::End::Finished:
                    result.end = board.cpu.exited() ? RunEnd::Exited : RunEnd::Deadline;
                    return result;
                case gdb::Session::End::Detached:
                    std::fprintf(stderr, "kelvane-sim: GDB detached; the board runs on\n");
                    end_client();
                    running_free = true;
                    break;
            }
        } else if (running_free) {
            // The session's own run: a fault now ends it after the same grace as without --gdb.
            const RunResult run = session.run_until(std::min(options.end, session.now() + kSlice));
            if (run.end != RunEnd::Deadline || session.now() >= options.end) {
                result.end = run.end;
                return result;
            }
        }
    }
    result.end = RunEnd::Interrupted;
    return result;
}

}  // namespace ksim
