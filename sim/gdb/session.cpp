#include "gdb/session.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "gdb/encoding.hpp"
#include "gdb/target_description.hpp"

namespace ksim::gdb {

namespace {

// GDB's signal numbers in stop replies.
constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;
constexpr int kSigSegv = 11;

constexpr std::string_view kSupported =
    "PacketSize={:x};qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;QStartNoAckMode+;"
    "vContSupported+";
constexpr std::string_view kError = "E01";
// A memory read answers at most this much (two hex digits a byte).
constexpr std::uint32_t kMaxRead = PacketLink::kMaxPayload / 2;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "ADDR,LEN" with both in hex.
std::optional<std::pair<std::uint32_t, std::uint32_t>> address_length(std::string_view text) {
    const auto parts = split_at(text, ',');
    if (!parts) return std::nullopt;
    const auto address = parse_hex32(parts->first);
    const auto length = parse_hex32(parts->second);
    if (!address || !length) return std::nullopt;
    return std::pair{*address, *length};
}

}  // namespace

void Session::receive(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        auto in = link_.push(b);
        if (!in) continue;
        switch (in->kind) {
            case PacketLink::Incoming::Kind::Interrupt:
                if (running()) {
                    run_ = Run::Halted;
                    last_stop_ = fmt::format("T{:02x}thread:1;", kSigInt);
                    link_.send(last_stop_);
                }
                break;
            case PacketLink::Incoming::Kind::Overlong: link_.send(kError); break;
            case PacketLink::Incoming::Kind::Packet: handle(in->payload); break;
        }
    }
}

void Session::handle(std::string_view packet) {
    if (packet == "QStartNoAckMode") {
        link_.send("OK");
        link_.stop_acks();
        return;
    }
    if (auto reply = reply_to(packet)) link_.send(*reply);
}

// The reply to a packet; nullopt for those answered later (continue, step) or never (kill).
std::optional<std::string> Session::reply_to(std::string_view packet) {
    if (packet.empty()) return "";
    const std::string_view args = packet.substr(1);
    switch (packet[0]) {
        case '?': return last_stop_;
        case 'g': return read_registers();
        case 'G': return write_registers(args);
        case 'p': return read_register(args);
        case 'P': return write_register(args);
        case 'm': return read_memory(args);
        case 'M': return write_memory(args, false);
        case 'X': return write_memory(args, true);
        case 'c': return resume(args, false);
        case 's': return resume(args, true);
        case 'C':
        case 'S': {
            // The signal has no meaning on bare metal; an address may follow it.
            const auto parts = split_at(args, ';');
            return resume(parts ? parts->second : std::string_view{}, packet[0] == 'S');
        }
        case 'Z': return point(args, true);
        case 'z': return point(args, false);
        case 'H': return "OK";
        case 'T': return args == "1" || args == "-1" || args == "0" ? "OK" : std::string(kError);
        case 'k':
            end_ = End::Killed;
            return std::nullopt;
        case 'D':
            end_ = End::Detached;
            return "OK";
        case 'q': return query(packet);
        case 'v': return v_packet(packet);
        default: return "";
    }
}

std::optional<std::string> Session::query(std::string_view packet) {
    if (starts_with(packet, "qSupported")) return fmt::format(fmt::runtime(kSupported), PacketLink::kMaxPayload);
    if (starts_with(packet, "qXfer:")) return transfer(packet.substr(6));
    if (starts_with(packet, "qRcmd,")) return monitor_command(packet.substr(6));
    if (packet == "qAttached" || starts_with(packet, "qAttached:")) return "1";
    if (packet == "qC") return "QC1";
    if (packet == "qfThreadInfo") return "m1";
    if (packet == "qsThreadInfo") return "l";
    return "";
}

std::optional<std::string> Session::v_packet(std::string_view packet) {
    if (packet == "vCont?") return "vCont;c;C;s;S";
    if (starts_with(packet, "vCont;")) return v_cont(packet.substr(6));
    if (starts_with(packet, "vKill")) {
        end_ = End::Killed;
        return "OK";
    }
    if (starts_with(packet, "vFlashErase:")) {
        const auto range = address_length(packet.substr(12));
        return range && target_.erase_flash(range->first, range->second) ? "OK" : std::string(kError);
    }
    if (starts_with(packet, "vFlashWrite:")) {
        const auto parts = split_at(packet.substr(12), ':');
        if (!parts) return std::string(kError);
        const auto address = parse_hex32(parts->first);
        const auto data = unescape_binary(parts->second);
        return address && data && target_.write_memory(*address, *data) ? "OK" : std::string(kError);
    }
    if (packet == "vFlashDone") {
        target_.flash_done();
        return "OK";
    }
    return "";
}

std::string Session::read_registers() {
    std::string out;
    for (unsigned n = 0; n < kRegisterCount; ++n) out += register_hex(target_.read_register(n));
    return out;
}

std::string Session::write_registers(std::string_view hex) {
    if (hex.size() != kRegisterCount * 8) return std::string(kError);
    std::uint32_t values[kRegisterCount];
    for (unsigned n = 0; n < kRegisterCount; ++n) {
        const auto v = parse_register_hex(hex.substr(n * 8, 8));
        if (!v) return std::string(kError);
        values[n] = *v;
    }
    for (unsigned n = 0; n < kRegisterCount; ++n) target_.write_register(n, values[n]);
    return "OK";
}

std::string Session::read_register(std::string_view args) {
    const auto n = parse_hex32(args);
    if (!n || *n >= kRegisterCount) return std::string(kError);
    return register_hex(target_.read_register(*n));
}

std::string Session::write_register(std::string_view args) {
    const auto parts = split_at(args, '=');
    if (!parts) return std::string(kError);
    const auto n = parse_hex32(parts->first);
    const auto value = parse_register_hex(parts->second);
    if (!n || *n >= kRegisterCount || !value) return std::string(kError);
    target_.write_register(*n, *value);
    return "OK";
}

std::string Session::read_memory(std::string_view args) {
    const auto range = address_length(args);
    if (!range || range->second == 0) return std::string(kError);
    // A shorter answer is allowed: GDB asks again for the rest.
    std::vector<std::uint8_t> bytes(std::min(range->second, kMaxRead));
    const std::size_t n = target_.read_memory(range->first, bytes);
    if (n == 0) return std::string(kError);
    return to_hex(std::span(bytes).first(n));
}

// "ADDR,LENGTH:DATA", DATA in hex (M) or binary (X).
std::string Session::write_memory(std::string_view args, bool binary) {
    const auto parts = split_at(args, ':');
    if (!parts) return std::string(kError);
    const auto range = address_length(parts->first);
    const auto data = binary ? unescape_binary(parts->second) : from_hex(parts->second);
    if (!range || !data || data->size() != range->second) return std::string(kError);
    if (data->empty()) return "OK";  // GDB's probe for X
    return target_.write_memory(range->first, *data) ? "OK" : std::string(kError);
}

// "TYPE,ADDR,KIND" (breakpoints: KIND is the instruction size) or "TYPE,ADDR,LENGTH" (watchpoints),
// perhaps followed by ";" and conditions, which are not offered and so ignored.
std::string Session::point(std::string_view args, bool insert) {
    args = args.substr(0, args.find(';'));
    const auto type_rest = split_at(args, ',');
    if (!type_rest || type_rest->first.size() != 1 || type_rest->first[0] < '0' || type_rest->first[0] > '4') return "";
    const auto type = static_cast<PointType>(type_rest->first[0] - '0');
    const auto range = address_length(type_rest->second);
    if (!range) return std::string(kError);
    const bool breakpoint = type == PointType::Software || type == PointType::Hardware;
    const std::uint32_t length = breakpoint ? 2 : range->second;
    if (length == 0) return std::string(kError);
    const bool ok = insert ? target_.insert_point(type, range->first, length)
                           : target_.remove_point(type, range->first, length);
    if (!ok) return std::string(kError);
    if (type == PointType::Software) {
        const std::uint32_t at = range->first & ~1u;
        if (insert) {
            ++software_breakpoints_[at];
        } else if (auto it = software_breakpoints_.find(at); it != software_breakpoints_.end() && --it->second == 0) {
            software_breakpoints_.erase(it);
        }
    }
    return "OK";
}

std::optional<std::string> Session::resume(std::string_view address, bool step) {
    if (!address.empty()) {
        const auto pc = parse_hex32(address);
        if (!pc) return std::string(kError);
        target_.write_register(15, *pc);
    }
    target_.resume();
    run_ = step ? Run::Step : Run::Continue;
    return std::nullopt;
}

// The first action for our one thread (no thread id, 1, -1 for all, 0 for any) is taken.
std::optional<std::string> Session::v_cont(std::string_view actions) {
    while (!actions.empty()) {
        const auto next = actions.find(';');
        std::string_view action = actions.substr(0, next);
        actions = next == std::string_view::npos ? std::string_view{} : actions.substr(next + 1);
        std::string_view thread;
        if (const auto parts = split_at(action, ':')) {
            action = parts->first;
            thread = parts->second;
        }
        if (!thread.empty() && thread != "1" && thread != "-1" && thread != "0") continue;
        if (action.empty()) break;
        if (action[0] == 'c' || action[0] == 'C') return resume({}, false);
        if (action[0] == 's' || action[0] == 'S') return resume({}, true);
        break;
    }
    return std::string(kError);
}

// "features:read:target.xml:OFFSET,LENGTH" and "memory-map:read::OFFSET,LENGTH".
std::string Session::transfer(std::string_view args) {
    std::string document;
    if (starts_with(args, "features:read:target.xml:")) {
        document = armv6m_target_xml();
        args.remove_prefix(25);
    } else if (starts_with(args, "memory-map:read::")) {
        document = target_.memory_map_xml();
        args.remove_prefix(17);
    } else {
        return "";
    }
    const auto range = address_length(args);
    if (!range) return std::string(kError);
    if (range->first >= document.size()) return "l";
    const std::string_view chunk = std::string_view(document).substr(range->first, std::min(range->second, kMaxRead));
    const bool last = range->first + chunk.size() >= document.size();
    return (last ? "l" : "m") + escape_binary(chunk);
}

std::string Session::monitor_command(std::string_view hex) {
    const auto line = from_hex(hex);
    if (!line) return std::string(kError);
    return to_hex(monitor_.run(std::string(line->begin(), line->end())));
}

void Session::run_slice() {
    if (!running()) return;
    if (auto stop = target_.run_slice(run_ == Run::Step)) stopped(*stop);
}

void Session::stopped(const StopEvent& stop) {
    run_ = Run::Halted;
    if (!stop.message.empty()) link_.send("O" + to_hex(stop.message + "\n"));
    last_stop_ = stop_reply(stop);
    link_.send(last_stop_);
    if (stop.kind == StopEvent::Kind::Exited || stop.kind == StopEvent::Kind::Ended) end_ = End::Finished;
}

std::string Session::stop_reply(const StopEvent& stop) const {
    switch (stop.kind) {
        case StopEvent::Kind::Breakpoint:
            return fmt::format("T{:02x}thread:1;{}:;", kSigTrap,
                               software_breakpoints_.contains(stop.address & ~1u) ? "swbreak" : "hwbreak");
        case StopEvent::Kind::Watchpoint: {
            const char* kind = stop.watch == PointType::Read ? "rwatch" : stop.watch == PointType::Access ? "awatch" : "watch";
            return fmt::format("T{:02x}thread:1;{}:{:x};", kSigTrap, kind, stop.address);
        }
        case StopEvent::Kind::Step:
        case StopEvent::Kind::Trap: return fmt::format("T{:02x}thread:1;", kSigTrap);
        case StopEvent::Kind::Fault:
        case StopEvent::Kind::Lockup: return fmt::format("T{:02x}thread:1;", kSigSegv);
        case StopEvent::Kind::Exited: return fmt::format("W{:02x}", stop.exit_status & 0xFF);
        case StopEvent::Kind::Ended: return "W00";
    }
    return "";
}

}  // namespace ksim::gdb
