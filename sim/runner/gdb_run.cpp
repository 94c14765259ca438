#include "runner/gdb_run.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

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

// --realtime: board time follows the wall clock from each start, so a halt does not make the
// board race to catch up afterwards.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    explicit Pacer(bool on) : on_(on) {}
    void start(Picos board_now) { anchor_ = Clock::now() - std::chrono::nanoseconds(board_now / 1000); }
    void pace(Picos board_now) {
        if (!on_) return;
        std::fflush(stdout);  // a line in progress shows at once
        std::this_thread::sleep_until(anchor_ + std::chrono::nanoseconds(board_now / 1000));
    }

private:
    bool on_;
    Clock::time_point anchor_;
};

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

GdbRunResult run_with_gdb(VirtualBoard& vb, const GdbRunOptions& options, const volatile std::sig_atomic_t& interrupted,
                          bool& faulted) {
    Board& board = vb.board;
    gdb::TcpServer server(options.address.host, options.address.port);
    std::fprintf(stderr, "kelvane-sim: waiting for GDB on %s; the board is halted before its first instruction\n",
                 server.address().c_str());
    if (options.on_listening) options.on_listening(server.address());

    gdb::BoardTarget target(board);
    target.set_slice(kSlice);
    target.set_end(options.end);
    const gdb::Monitor monitor = board_monitor(vb);
    std::optional<gdb::Session> session;
    bool running_free = false;  // detached: the board runs on with no client
    bool was_running = false;
    Pacer pacer(options.realtime);

    const auto end_session = [&] {
        session.reset();
        target.release();
        server.drop_client();
    };

    while (!interrupted) {
        const bool running = running_free || (session && session->running());
        if (running && !was_running) pacer.start(board.now());
        if (!running && was_running) std::fflush(stdout);
        was_running = running;

        gdb::TcpServer::Events events = server.poll(running ? 0 : kWaitMs);
        if (session && !events.bytes.empty()) session->receive(events.bytes);
        if (events.dropped) {
            std::fprintf(stderr, "kelvane-sim: the GDB client went away; the board waits halted for the next\n");
            session.reset();
            target.release();
        }
        for (const std::string& peer : events.refused)
            std::fprintf(stderr, "kelvane-sim: refused a GDB connection from %s: one client at a time\n", peer.c_str());
        if (!events.connected.empty()) {
            // A client arriving while the board runs on finds it halted.
            std::fprintf(stderr, "kelvane-sim: GDB connected from %s\n", events.connected.c_str());
            session.emplace(target, monitor);
            target.attach();
            running_free = false;
        }
        if (events.dropped && !session) continue;

        if (session) {
            if (session->running()) {
                session->run_slice();
                faulted = false;  // the client is shown a fault instead
                pacer.pace(board.now());
            }
            if (!server.send(session->take_output())) {
                std::fprintf(stderr, "kelvane-sim: the GDB client stopped reading; the board waits halted for the next\n");
                end_session();
                continue;
            }
            switch (session->end()) {
                case gdb::Session::End::None: break;
                case gdb::Session::End::Killed: return {Cpu::Stop::Deadline, true};
                case gdb::Session::End::Finished:
                    return {board.cpu.exited() ? Cpu::Stop::Exited : Cpu::Stop::Deadline, false};
                case gdb::Session::End::Detached:
                    std::fprintf(stderr, "kelvane-sim: GDB detached; the board runs on\n");
                    end_session();
                    running_free = true;
                    break;
            }
        } else if (running_free) {
            const Cpu::Stop stop = board.run_until(std::min(options.end, board.now() + kSlice));
            if (stop != Cpu::Stop::Deadline || faulted || board.now() >= options.end) return {stop, false};
            pacer.pace(board.now());
        }
    }
    return {};
}

}  // namespace ksim
