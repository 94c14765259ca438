#include "trace/vcd_writer.hpp"

#include <charconv>
#include <stdexcept>

namespace ksim {
namespace {

constexpr Picos kPsPerNs = 1000;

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

}  // namespace

struct VcdWriter::State {
    struct Traced {
        Net* net;
        bool with_drivers;
        std::size_t first_signal = 0;  // the net's own signal; its drivers follow
        std::size_t driver_count = 0;
    };
    struct Signal {
        std::string name;
        std::string id;
        char value;
    };

    std::ostream* out;
    Scheduler& scheduler;
    std::vector<Traced> traced;
    std::vector<Signal> signals;
    bool recording = false;
    bool started = false;
    Picos last_ns = 0;

    State(std::ostream& o, Scheduler& s) : out(&o), scheduler(s) {}

    void change(std::size_t signal, char value) {
        if (!recording) return;
        Signal& s = signals[signal];
        if (s.value == value) return;
        s.value = value;
        // One write per change: a trace of a busy line makes millions of them. The line holds
        // "#<20 digits>", the value and an identifier of at most 10 characters (94^10 > 2^64).
        char line[48];
        char* p = line;
        const Picos ns = scheduler.now() / kPsPerNs;
        if (ns > last_ns) {
            *p++ = '#';
            p = std::to_chars(p, line + 24, ns).ptr;
            *p++ = '\n';
            last_ns = ns;
        }
        *p++ = value;
        p = std::copy(s.id.begin(), s.id.end(), p);
        *p++ = '\n';
        out->write(line, p - line);
    }
};

VcdWriter::VcdWriter(std::ostream& out, Scheduler& scheduler)
    : state_(std::make_shared<State>(out, scheduler)) {}

VcdWriter::~VcdWriter() {
    if (state_->recording) finish();
    state_->recording = false;
}

void VcdWriter::add_net(Net& net, bool with_drivers) {
    if (state_->started) throw std::logic_error("VcdWriter::add_net after start");
    const std::size_t index = state_->traced.size();
    state_->traced.push_back(State::Traced{&net, with_drivers});
    // The lambdas hold the state, not the writer, so a net outliving the writer is harmless.
    net.subscribe([state = state_, index](bool high) {
        state->change(state->traced[index].first_signal, level_char(high));
    });
    if (!with_drivers) return;
    net.subscribe_drivers([state = state_, index](Net::DriverId id, Drive d) {
        const auto& t = state->traced[index];
        if (id < t.driver_count) state->change(t.first_signal + 1 + id, drive_char(d));
    });
}

void VcdWriter::start() {
    State& s = *state_;
    if (s.started) throw std::logic_error("VcdWriter::start twice");
    s.started = true;
    for (auto& t : s.traced) {
        t.first_signal = s.signals.size();
        s.signals.push_back({t.net->name(), identifier(s.signals.size()), level_char(t.net->high())});
        if (!t.with_drivers) continue;
        t.driver_count = t.net->driver_count();
        for (Net::DriverId d = 0; d < t.driver_count; ++d)
            s.signals.push_back({t.net->name() + "." + t.net->driver_name(d), identifier(s.signals.size()),
                                 drive_char(t.net->driver_state(d))});
    }
    std::ostream& out = *s.out;
    out << "$version kelvane-sim $end\n$timescale 1 ns $end\n$scope module kelvane $end\n";
    for (const auto& sig : s.signals) out << "$var wire 1 " << sig.id << ' ' << sig.name << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n";
    s.last_ns = s.scheduler.now() / kPsPerNs;
    out << '#' << s.last_ns << "\n$dumpvars\n";
    for (const auto& sig : s.signals) out << sig.value << sig.id << '\n';
    out << "$end\n";
    s.recording = true;
}

void VcdWriter::finish() {
    State& s = *state_;
    if (!s.recording) return;
    const Picos ns = s.scheduler.now() / kPsPerNs;
    if (ns > s.last_ns) {
        *s.out << '#' << ns << '\n';
        s.last_ns = ns;
    }
    s.out->flush();
    s.recording = false;
}

}  // namespace ksim
