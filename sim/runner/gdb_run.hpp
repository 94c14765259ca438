#pragma once
// kelvane-sim --gdb: the board served to a GDB client. One thread: while the board runs, slices
// of board time alternate with a look at the socket; while it is halted, the socket is waited on
// and board time stands still.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "session/session.hpp"

namespace ksim {

struct GdbAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
};
// "[HOST:]PORT"; an IPv6 host in brackets ("[::1]:3333").
std::optional<GdbAddress> parse_gdb_address(const std::string& text);

struct GdbRunOptions {
    GdbAddress address;
    Picos end = kNever;
    // Told the address once the port listens (after the line on stderr), for a client in-process.
    std::function<void(const std::string&)> on_listening = {};
};

struct GdbRunResult {
    RunEnd end = RunEnd::Deadline;
    bool killed = false;       // by the client: the run ends with status 0
    bool fault_shown = false;  // a client was attached when the board faulted
};

// Serves until the client kills the board, the image exits, the run reaches `end`, or the
// session is interrupted. A fault while a client is attached halts the board and is shown to
// it; one while no client is attached ends the run after the session's fault grace, as it does
// without --gdb. The session's speed paces the board while it runs. Throws std::runtime_error
// when the port cannot be opened.
GdbRunResult run_with_gdb(Session& session, const GdbRunOptions& options);

}  // namespace ksim
