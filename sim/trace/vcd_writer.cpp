#include "trace/vcd_writer.hpp"

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace ksim {
namespace {

constexpr Picos kPsPerNs = 1000;
// Changes collect in memory and go to the temporary file in pieces of this size.
constexpr std::size_t kSpillBytes = 1 << 20;

char level_char(bool high) { return high ? '1' : '0'; }

char drive_char(Drive d) {
    switch (d) {
        case Drive::Low: return '0';
        case Drive::High: return '1';
        case Drive::Release: return 'z';
    }
    return 'x';
}

// Short identifiers from the printable range '!'..'~', as VCD allows.
std::string identifier(std::size_t index) {
    std::string id;
    do {
        id.push_back(static_cast<char>('!' + index % 94));
        index /= 94;
    } while (index != 0);
    return id;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

struct VcdWriter::State {
    struct Traced {
        Net* net;
        bool with_drivers;
        bool when_used;
        std::size_t first_signal = 0;  // the net's own signal; its drivers follow
        std::size_t driver_count = 0;
    };
    struct Signal {
        std::string name;
        char initial;
        char value;
        std::string id;  // empty until the signal is in the file
    };

    std::ostream* out;
    Scheduler& scheduler;
    std::vector<Traced> traced;
    std::vector<Signal> signals;
    std::size_t declared = 0;
    bool recording = false;
    bool started = false;
    Picos start_ns = 0;
    Picos last_ns = 0;
    std::string body;
    std::unique_ptr<std::FILE, FileCloser> spill;

    State(std::ostream& o, Scheduler& s) : out(&o), scheduler(s) {}

    void declare(std::size_t signal) {
        if (signals[signal].id.empty()) signals[signal].id = identifier(declared++);
    }

    void change(std::size_t signal, char value) {
        if (!recording) return;
        Signal& s = signals[signal];
        if (s.value == value) return;
        s.value = value;
        declare(signal);
        const Picos ns = scheduler.now() / kPsPerNs;
        if (ns > last_ns) {
            // Written straight into the body: std::to_string's temporary costs more than the digits.
            char stamp[24] = {'#'};
            char* end = std::to_chars(stamp + 1, stamp + sizeof stamp - 1, ns).ptr;
            *end++ = '\n';
            body.append(stamp, end);
            last_ns = ns;
        }
        body += value;
        body += s.id;
        body += '\n';
        if (body.size() >= kSpillBytes) spill_body();
    }

    void spill_body() {
        if (!spill) spill.reset(std::tmpfile());
        if (!spill) return;  // no temporary file: the changes stay in memory
        std::fwrite(body.data(), 1, body.size(), spill.get());
        body.clear();
    }
};

VcdWriter::VcdWriter(std::ostream& out, Scheduler& scheduler)
    : state_(std::make_shared<State>(out, scheduler)) {}

VcdWriter::~VcdWriter() {
    if (state_->recording) finish();
    state_->recording = false;
}

void VcdWriter::add_net(Net& net, bool with_drivers, bool when_used) {
    if (state_->started) throw std::logic_error("VcdWriter::add_net after start");
    const std::size_t index = state_->traced.size();
    state_->traced.push_back(State::Traced{&net, with_drivers, when_used});
    // The lambdas hold the state, not the writer, so a net outliving the writer is harmless.
    net.subscribe([state = state_, index](bool high) {
        state->change(state->traced[index].first_signal, level_char(high));
    });
    net.subscribe_drivers([state = state_, index](Net::DriverId id, Drive d) {
        const auto& t = state->traced[index];
        if (!state->recording) return;
        if (d != Drive::Release) state->declare(t.first_signal);  // driven counts, even at its level
        if (t.with_drivers && id < t.driver_count) state->change(t.first_signal + 1 + id, drive_char(d));
    });
}

void VcdWriter::start() {
    State& s = *state_;
    if (s.started) throw std::logic_error("VcdWriter::start twice");
    s.started = true;
    for (auto& t : s.traced) {
        t.first_signal = s.signals.size();
        const char level = level_char(t.net->high());
        s.signals.push_back({t.net->name(), level, level, {}});
        bool driven = false;
        for (Net::DriverId d = 0; d < t.net->driver_count(); ++d) driven |= t.net->driver_state(d) != Drive::Release;
        if (!t.when_used || driven) s.declare(t.first_signal);
        if (!t.with_drivers) continue;
        t.driver_count = t.net->driver_count();
        for (Net::DriverId d = 0; d < t.driver_count; ++d) {
            const char value = drive_char(t.net->driver_state(d));
            s.signals.push_back({t.net->name() + "." + t.net->driver_name(d), value, value, {}});
            if (!t.when_used) s.declare(s.signals.size() - 1);
        }
    }
    s.start_ns = s.last_ns = s.scheduler.now() / kPsPerNs;
    s.recording = true;
}

void VcdWriter::finish() {
    State& s = *state_;
    if (!s.recording) return;
    s.recording = false;
    const Picos ns = s.scheduler.now() / kPsPerNs;
    if (ns > s.last_ns) s.body += '#' + std::to_string(ns) + '\n';

    std::ostream& out = *s.out;
    out << "$version kelvane-sim $end\n$timescale 1 ns $end\n$scope module kelvane $end\n";
    for (const auto& sig : s.signals)
        if (!sig.id.empty()) out << "$var wire 1 " << sig.id << ' ' << sig.name << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n";
    out << '#' << s.start_ns << "\n$dumpvars\n";
    for (const auto& sig : s.signals)
        if (!sig.id.empty()) out << sig.initial << sig.id << '\n';
    out << "$end\n";
    if (s.spill) {
        std::rewind(s.spill.get());
        char buffer[1 << 16];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, s.spill.get())) > 0;)
            out.write(buffer, static_cast<std::streamsize>(n));
        s.spill.reset();
    }
    out << s.body;
    s.body.clear();
    out.flush();
}

}  // namespace ksim
