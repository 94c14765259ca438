#pragma once
// kelvane-sim --gdb: the board served to a GDB client. One thread: while the board runs, slices
// of board time alternate with a look at the socket; while it is halted, the socket is waited on
// and board time stands still.
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runner/virtual_board.hpp"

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
    bool realtime = false;
    // Told the address once the port listens (after the line on stderr), for a client in-process.
    std::function<void(const std::string&)> on_listening = {};
};

struct GdbRunResult {
    Cpu::Stop stop = Cpu::Stop::Deadline;
    bool killed = false;  // by the client: the run ends with status 0
};

// Serves until the client kills the board, the image exits, the run reaches `end`, or
// `interrupted` is set. `faulted` is the caller's flag for a HardFault finding: a fault the
// client is shown is cleared; one while no client is attached ends the run as it does without
// --gdb. Throws std::runtime_error when the port cannot be opened.
GdbRunResult run_with_gdb(VirtualBoard& vb, const GdbRunOptions& options, const volatile std::sig_atomic_t& interrupted,
                          bool& faulted);

}  // namespace ksim
