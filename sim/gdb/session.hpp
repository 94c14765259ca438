#pragma once
// One GDB client's conversation: the packets GDB and its front ends send, answered from a
// Target and a Monitor. No socket in here either: bytes in, bytes out, so that a test or a fuzzer
// drives it directly. All-stop, one thread (the core).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gdb/monitor.hpp"
#include "gdb/packet_link.hpp"
#include "gdb/target.hpp"

namespace ksim::gdb {

class Session {
public:
    enum class End : std::uint8_t {
        None,
        Detached,  // D: the board runs on without the client
        Killed,    // k or vKill: the run ends
        Finished,  // the image exited or the run reached its end; the client was told (W)
    };

    Session(Target& target, const Monitor& monitor) : target_(target), monitor_(monitor) {}

    // Bytes from the client, in any pieces.
    void receive(std::span<const std::uint8_t> bytes);
    // Bytes for the client.
    std::string take_output() { return link_.take_output(); }

    // Continuing or stepping: the host calls run_slice() until the target stops.
    bool running() const { return run_ != Run::Halted; }
    void run_slice();

    End end() const { return end_; }
    // Whether the client is in the middle of a packet (a dropped connection leaves it so).
    bool in_packet() const { return link_.in_packet(); }

private:
    enum class Run : std::uint8_t { Halted, Continue, Step };

    void handle(std::string_view packet);
    std::optional<std::string> reply_to(std::string_view packet);
    std::optional<std::string> query(std::string_view packet);
    std::optional<std::string> v_packet(std::string_view packet);
    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_register(std::string_view args);
    std::string write_register(std::string_view args);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string point(std::string_view packet, bool insert);
    std::optional<std::string> resume(std::string_view address, bool step);
    std::optional<std::string> v_cont(std::string_view actions);
    std::string transfer(std::string_view args);
    std::string monitor_command(std::string_view hex);
    void stopped(const StopEvent& stop);
    std::string stop_reply(const StopEvent& stop) const;

    Target& target_;
    const Monitor& monitor_;
    PacketLink link_;
    Run run_ = Run::Halted;
    End end_ = End::None;
    std::string last_stop_ = "T05thread:1;";
    // Breakpoints by kind at each address, so that a stop says swbreak or hwbreak.
    std::map<std::uint32_t, unsigned> software_breakpoints_;
};

}  // namespace ksim::gdb
