#include "session/snapshot.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace ksim {

namespace {

constexpr std::string_view kMagic = "kelvane-snapshot";

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::string unhex(std::string_view text) {
    if (text.size() % 2 != 0) throw std::runtime_error("odd number of hex digits");
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (ec != std::errc{} || end != text.data() + i + 2) throw std::runtime_error("not hex");
        out.push_back(static_cast<char>(v));
    }
    return out;
}

template <typename T>
T number(std::string_view text) {
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size())
        throw std::runtime_error(fmt::format("'{}' is not a number", text));
    return v;
}

// Each option once, by name: saving and loading read the same table, so an option cannot be
// saved and then forgotten on the way back.
struct OptionField {
    const char* name;
    std::string (*save)(const VirtualBoardOptions&);
    void (*load)(VirtualBoardOptions&, std::string_view);
};

std::string join_picos(const std::vector<Picos>& v) {
    std::string out;
    for (Picos t : v) out += fmt::format("{}{}", out.empty() ? "" : ",", t);
    return out;
}
// Calls `fn` with each comma-separated item of `text`.
template <typename Fn>
void for_each_item(std::string_view text, Fn fn) {
    while (!text.empty()) {
        const auto comma = text.find(',');
        fn(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
}
std::vector<Picos> split_picos(std::string_view text) {
    std::vector<Picos> out;
    for_each_item(text, [&out](std::string_view item) { out.push_back(number<Picos>(item)); });
    return out;
}

#define KSIM_PICOS_FIELD(NAME, MEMBER)                                                   \
    OptionField {                                                                        \
        NAME, [](const VirtualBoardOptions& o) { return fmt::format("{}", o.MEMBER); },  \
            [](VirtualBoardOptions& o, std::string_view v) { o.MEMBER = number<Picos>(v); } \
    }

const OptionField kFields[] = {
    {"boot", [](const VirtualBoardOptions& o) { return std::string(o.board.boot == BootMode::SystemMemory ? "system" : "flash"); },
     [](VirtualBoardOptions& o, std::string_view v) { o.board.boot = v == "system" ? BootMode::SystemMemory : BootMode::MainFlash; }},
    {"hse-fails", [](const VirtualBoardOptions& o) { return fmt::format("{:d}", o.board.hse_fails); },
     [](VirtualBoardOptions& o, std::string_view v) { o.board.hse_fails = v == "1"; }},
    KSIM_PICOS_FIELD("hse-fail-at", board.hse_fail_at),
    {"strict", [](const VirtualBoardOptions& o) { return fmt::format("{:d}", o.board.strict); },
     [](VirtualBoardOptions& o, std::string_view v) { o.board.strict = v == "1"; }},
    {"fast-forward", [](const VirtualBoardOptions& o) { return fmt::format("{:d}", o.board.fast_forward); },
     [](VirtualBoardOptions& o, std::string_view v) { o.board.fast_forward = v == "1"; }},
    {"sensor", [](const VirtualBoardOptions& o) { return fmt::format("{:d}", o.sensor); },
     [](VirtualBoardOptions& o, std::string_view v) { o.sensor = v == "1"; }},
    {"temperature", [](const VirtualBoardOptions& o) { return fmt::format("{}", o.temperature_c); },
     [](VirtualBoardOptions& o, std::string_view v) { o.temperature_c = number<double>(v); }},
    {"profile",
     [](const VirtualBoardOptions& o) {
         std::string out;
         if (o.profile)
             for (const auto& p : o.profile->points()) out += fmt::format("{}{}:{}", out.empty() ? "" : ",", p.seconds, p.celsius);
         return out;
     },
     [](VirtualBoardOptions& o, std::string_view v) {
         if (v.empty()) return;
         std::string csv;
         for (char c : v) csv += c == ',' ? '\n' : c == ':' ? ',' : c;
         std::istringstream in(csv);
         o.profile = TemperatureProfile::parse(in, "snapshot");
     }},
    {"unplug-at", [](const VirtualBoardOptions& o) { return join_picos(o.unplug_at); },
     [](VirtualBoardOptions& o, std::string_view v) { o.unplug_at = split_picos(v); }},
    {"plug-at", [](const VirtualBoardOptions& o) { return join_picos(o.plug_at); },
     [](VirtualBoardOptions& o, std::string_view v) { o.plug_at = split_picos(v); }},
    KSIM_PICOS_FIELD("tRSTL", sensor_timing.tRSTL),
    KSIM_PICOS_FIELD("tPDHIGH", sensor_timing.tPDHIGH),
    KSIM_PICOS_FIELD("tPDLOW", sensor_timing.tPDLOW),
    KSIM_PICOS_FIELD("tSAMPLE", sensor_timing.tSAMPLE),
    KSIM_PICOS_FIELD("tHOLD0", sensor_timing.tHOLD0),
    KSIM_PICOS_FIELD("tCONV9", sensor_timing.tCONV[0]),
    KSIM_PICOS_FIELD("tCONV10", sensor_timing.tCONV[1]),
    KSIM_PICOS_FIELD("tCONV11", sensor_timing.tCONV[2]),
    KSIM_PICOS_FIELD("tCONV12", sensor_timing.tCONV[3]),
    KSIM_PICOS_FIELD("tWR", sensor_timing.tWR),
    {"bit-error-rate", [](const VirtualBoardOptions& o) { return fmt::format("{}", o.bit_error_rate); },
     [](VirtualBoardOptions& o, std::string_view v) { o.bit_error_rate = number<double>(v); }},
    {"seed", [](const VirtualBoardOptions& o) { return fmt::format("{}", o.seed); },
     [](VirtualBoardOptions& o, std::string_view v) { o.seed = number<std::uint64_t>(v); }},
    {"console-input",
     [](const VirtualBoardOptions& o) {
         return hex({reinterpret_cast<const char*>(o.console_input.data()), o.console_input.size()});
     },
     [](VirtualBoardOptions& o, std::string_view v) {
         const std::string bytes = unhex(v);
         o.console_input.assign(bytes.begin(), bytes.end());
     }},
    {"console-baud", [](const VirtualBoardOptions& o) { return fmt::format("{}", o.console_baud); },
     [](VirtualBoardOptions& o, std::string_view v) { o.console_baud = number<std::uint32_t>(v); }},
    {"flood", [](const VirtualBoardOptions& o) { return fmt::format("{:d}", o.flood); },
     [](VirtualBoardOptions& o, std::string_view v) { o.flood = v == "1"; }},
    {"analog",
     [](const VirtualBoardOptions& o) {
         std::string out;
         for (const AnalogSource& a : o.analog) out += fmt::format("{}P{}{}={}", out.empty() ? "" : ",", a.port, a.pin, a.volts);
         return out;
     },
     [](VirtualBoardOptions& o, std::string_view v) {
         o.analog.clear();
         for_each_item(v, [&o](std::string_view one) {
             const auto eq = one.find('=');
             if (one.size() < 4 || eq == std::string_view::npos) throw std::runtime_error("bad analog source");
             o.analog.push_back({one[1], number<unsigned>(one.substr(2, eq - 2)), number<double>(one.substr(eq + 1))});
         });
     }},
    {"presses",
     [](const VirtualBoardOptions& o) {
         std::string out;
         for (const auto& p : o.presses) out += fmt::format("{}{}:{}", out.empty() ? "" : ",", p.at, p.hold);
         return out;
     },
     [](VirtualBoardOptions& o, std::string_view v) {
         o.presses.clear();
         for_each_item(v, [&o](std::string_view one) {
             const auto colon = one.find(':');
             if (colon == std::string_view::npos) throw std::runtime_error("bad press");
             o.presses.push_back({number<Picos>(one.substr(0, colon)), number<Picos>(one.substr(colon + 1))});
         });
     }},
};
#undef KSIM_PICOS_FIELD

// Every member of the options has its line above: a new member changes the size and stops the
// build here until it has one.
static_assert(sizeof(VirtualBoardOptions) == 296, "a new board option needs its line in kFields");

}  // namespace

std::uint64_t image_hash(const ElfImage& image) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ULL;
    };
    const auto mix32 = [&mix](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    mix32(image.entry());
    for (const ElfImage::Segment& s : image.segments()) {
        mix32(s.paddr);
        mix32(s.vaddr);
        mix32(s.memsz);
        for (std::uint8_t b : s.bytes) mix(b);
    }
    return h;
}

void Snapshot::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error(fmt::format("cannot write the snapshot {}", path));
    out << fmt::format("{} {}\n", kMagic, kFormatVersion);
    out << fmt::format("image {}\n", hex(image_path));
    out << fmt::format("image-hash {:016x}\n", image_hash);
    out << fmt::format("time {}\ncycles {}\nfault-grace {}\n", time, cycles, fault_grace);
    for (const OptionField& f : kFields) out << fmt::format("option {} {}\n", f.name, f.save(options));
    for (const Action& a : actions)
        out << fmt::format("action {} {} {} {} {} {}\n", static_cast<unsigned>(a.kind), a.time, a.cycles, a.value, a.number,
                           hex(a.text));
    out << "end\n";
    if (!out) throw std::runtime_error(fmt::format("cannot write the snapshot {}", path));
}

Snapshot Snapshot::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read the snapshot {}", path));
    Snapshot s;
    std::string line;
    unsigned line_number = 0;
    bool ended = false;
    try {
        if (!std::getline(in, line) || !line.starts_with(kMagic))
            throw std::runtime_error("not a kelvane snapshot");
        ++line_number;
        if (line != fmt::format("{} {}", kMagic, kFormatVersion))
            throw std::runtime_error(fmt::format("format '{}', this version reads '{} {}'", line, kMagic, kFormatVersion));
        std::map<std::string, const OptionField*, std::less<>> fields;
        for (const OptionField& f : kFields) fields[f.name] = &f;
        while (std::getline(in, line)) {
            ++line_number;
            std::istringstream words(line);
            std::string key;
            words >> key;
            std::string rest;
            std::getline(words >> std::ws, rest);
            if (key == "end") {
                ended = true;
                break;
            }
            if (key == "image") {
                s.image_path = unhex(rest);
            } else if (key == "image-hash") {
                s.image_hash = std::stoull(rest, nullptr, 16);
            } else if (key == "time") {
                s.time = number<Picos>(rest);
            } else if (key == "cycles") {
                s.cycles = number<std::uint64_t>(rest);
            } else if (key == "fault-grace") {
                s.fault_grace = number<Picos>(rest);
            } else if (key == "option") {
                const auto space = rest.find(' ');
                const std::string name = rest.substr(0, space);
                const auto it = fields.find(name);
                if (it == fields.end()) throw std::runtime_error(fmt::format("unknown option '{}'", name));
                it->second->load(s.options, space == std::string::npos ? std::string_view{} : std::string_view(rest).substr(space + 1));
            } else if (key == "action") {
                std::istringstream f(rest);
                unsigned kind = 0;
                std::string time, cycles, value, number_text, text;
                f >> kind >> time >> cycles >> value >> number_text;
                std::getline(f >> std::ws, text);
                if (!f.eof() && f.fail()) throw std::runtime_error("malformed action");
                if (kind > static_cast<unsigned>(Action::Kind::Memory)) throw std::runtime_error("unknown action");
                s.actions.push_back({static_cast<Action::Kind>(kind), number<Picos>(time), number<std::uint64_t>(cycles),
                                     number<double>(value), number<std::uint64_t>(number_text), unhex(text)});
            } else {
                throw std::runtime_error(fmt::format("unknown field '{}'", key));
            }
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("{}:{}: {}", path, line_number, e.what()));
    }
    if (!ended) throw std::runtime_error(fmt::format("{}: the snapshot is cut short", path));
    return s;
}

}  // namespace ksim
