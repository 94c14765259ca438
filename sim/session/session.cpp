#include "session/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "board/debug_access.hpp"

namespace ksim {

const char* run_end_name(RunEnd end) {
    switch (end) {
        case RunEnd::Deadline: return "deadline";
        case RunEnd::Condition: return "condition";
        case RunEnd::Exited: return "exited";
        case RunEnd::Fault: return "fault";
        case RunEnd::Halted: return "halted";
        case RunEnd::Interrupted: return "interrupted";
    }
    return "?";
}

std::optional<std::pair<char, unsigned>> parse_pin(std::string_view name) {
    if (name.size() < 3 || std::toupper(static_cast<unsigned char>(name[0])) != 'P') return std::nullopt;
    const char port = static_cast<char>(std::toupper(static_cast<unsigned char>(name[1])));
    unsigned pin = 0;
    const auto [end, ec] = std::from_chars(name.data() + 2, name.data() + name.size(), pin);
    if (ec != std::errc{} || end != name.data() + name.size() || !PinNets::bonded(port, pin)) return std::nullopt;
    return std::pair{port, pin};
}

Session::Session(ElfImage image, SessionOptions options)
    : image_(std::move(image)), options_(std::move(options)) {
    build_board();
}

Session::~Session() = default;

void Session::build_board() {
    vb_ = std::make_unique<VirtualBoard>(options_.board, image_);
    console_text_.clear();
    console_times_.clear();
    fault_.reset();
    fault_deadline_ = kNever;
    temperature_.reset();
    plug_request_.reset();
    wire_listeners();
}

void Session::wire_listeners() {
    Board& board = vb_->board;
    vb_->on_console_byte([this](std::uint8_t b, Picos t) {
        console_text_.push_back(static_cast<char>(b));
        console_times_.push_back(t);
        if (!replaying_)
            for (auto& fn : console_listeners_) fn(b, t);
        check_condition();
    });
    vb_->on_console_error([this](const std::string& what) {
        if (!replaying_)
            for (auto& fn : console_error_listeners_) fn(what);
    });
    board.diag.set_sink([this](const Report& r) {
        if (r.kind == Finding::HardFault || r.kind == Finding::Lockup) record_fault(r.kind, r.message, r.time);
        if (!replaying_)
            for (auto& fn : finding_listeners_) fn(r);
        check_condition();
    });
    for (Led* led : {&board.ld3, &board.ld4}) {
        const std::string name = led->name().substr(0, led->name().find(' '));
        led->on_change([this, name](bool lit) {
            if (replaying_) return;
            for (auto& fn : led_listeners_) fn(name, lit, vb_->board.scheduler.now());
        });
    }
    for (const auto& [port, pin] : watched_)
        board.pins(port, pin).subscribe([this](bool) { check_condition(); });
    for (const PinListener& l : pin_listeners_) {
        Net& net = board.pins(l.port, l.pin);
        net.subscribe([this, fn = l.fn](bool high) {
            if (!replaying_) fn(high, vb_->board.scheduler.now());
        });
    }
}

// --- Running -------------------------------------------------------------------------------------

Picos Session::now() const { return vb_->board.now(); }
std::uint64_t Session::cycles() const { return vb_->board.cpu.cycles(); }
bool Session::exited() const { return vb_->board.cpu.exited(); }
int Session::exit_status() const { return vb_->board.cpu.exit_status(); }

void Session::check_condition() {
    if (condition_ == nullptr || condition_met_ || !*condition_ || !(*condition_)()) return;
    condition_met_ = true;
    vb_->board.cpu.request_stop();
}

void Session::record_fault(Finding kind, const std::string& message, Picos time) {
    if (!fault_) fault_ = FaultInfo{kind, time, message, registers()};
    // A debugger is shown the fault instead; without one, the image's handler has a grace.
    if (kind == Finding::HardFault && !vb_->board.cpu.halting_debug())
        fault_deadline_ = std::min(fault_deadline_, time + options_.fault_grace);
}

RunResult Session::run_for(Picos duration, const Condition& stop_when) {
    return run_until(now() + duration, stop_when);
}

RunResult Session::run_until(Picos deadline, const Condition& stop_when) {
    condition_ = &stop_when;
    condition_met_ = false;
    const RunResult result = run_until_inner(deadline, stop_when);
    condition_ = nullptr;
    for (auto& fn : slice_listeners_) fn();
    return result;
}

RunResult Session::run_until_inner(Picos deadline, const Condition& stop_when) {
    Board& board = vb_->board;
    if (stop_when && stop_when()) return {RunEnd::Condition, now()};
    pacer_.resume(now());
    for (;;) {
        if (board.cpu.exited()) return {RunEnd::Exited, now()};
        if (board.cpu.locked_up()) return {RunEnd::Fault, now()};
        if (interrupted_.load()) return {RunEnd::Interrupted, now()};
        if (now() >= fault_deadline_) return {RunEnd::Fault, now()};
        if (now() >= deadline) return {RunEnd::Deadline, now()};
        const Cpu::Stop stop = board.run_until(std::min({deadline, fault_deadline_, now() + kSlice}));
        switch (stop) {
            case Cpu::Stop::Requested:
                if (condition_met_) return {RunEnd::Condition, now()};
                break;
            case Cpu::Stop::Halted: return {RunEnd::Halted, now()};
            case Cpu::Stop::Exited: return {RunEnd::Exited, now()};
            case Cpu::Stop::Lockup:
                record_fault(Finding::Lockup, "lockup", now());
                return {RunEnd::Fault, now()};
            case Cpu::Stop::Deadline: break;
        }
        if (now() < deadline)
            for (auto& fn : slice_listeners_) fn();
        pacer_.pace(now());
    }
}

Cpu::Stop Session::step_to(Picos until) {
    const Cpu::Stop stop = vb_->board.run_until(until);
    pacer_.pace(now());
    return stop;
}

// --- What happens --------------------------------------------------------------------------------

const std::vector<Report>& Session::findings() const { return vb_->board.diag.reports(); }
std::uint64_t Session::finding_count() const { return vb_->board.diag.count(); }

Net& Session::net_of(std::string_view name) const {
    const auto pin = parse_pin(name);
    if (!pin) throw SessionError(fmt::format("'{}' is not a pin of the STM32F051R8 (PA0-15, PB0-15, PC0-15, PD2, PF0-1, PF4-7)", name));
    return vb_->board.pins(pin->first, pin->second);
}

void Session::on_pin_change(std::string_view name, std::function<void(bool, Picos)> fn) {
    net_of(name);  // throws for a pin the package lacks
    const auto [port, pin] = *parse_pin(name);
    pin_listeners_.push_back({port, pin, fn});
    vb_->board.pins(port, pin).subscribe([this, fn = std::move(fn)](bool high) {
        if (!replaying_) fn(high, vb_->board.scheduler.now());
    });
    watch_pin(name);
}

void Session::on_led_change(std::function<void(const std::string&, bool, Picos)> fn) {
    led_listeners_.push_back(std::move(fn));
}

void Session::watch_pin(std::string_view name) {
    net_of(name);
    const auto pin = *parse_pin(name);
    if (std::find(watched_.begin(), watched_.end(), pin) != watched_.end()) return;
    watched_.push_back(pin);
    vb_->board.pins(pin.first, pin.second).subscribe([this](bool) { check_condition(); });
}

// --- Actions -------------------------------------------------------------------------------------

void Session::log(Action action) {
    action.time = now();
    action.cycles = cycles();
    apply(action);
    if (!replaying_) actions_.push_back(std::move(action));
}

void Session::apply(const Action& a) {
    Board& board = vb_->board;
    switch (a.kind) {
        case Action::Kind::Temperature:
            vb_->sensor_part().set_temperature(a.value);
            board.set_die_temperature(a.value);
            temperature_ = a.value;
            break;
        case Action::Kind::Plug:
            vb_->sensor_part().connect_at(board.now());
            plug_request_ = {board.now(), true};
            break;
        case Action::Kind::Unplug:
            vb_->sensor_part().disconnect_at(board.now());
            plug_request_ = {board.now(), false};
            break;
        case Action::Kind::Button: board.set_button(a.number != 0); break;
        case Action::Kind::Press: board.press_button(board.now(), a.number); break;
        case Action::Kind::Console: vb_->terminal.send({a.text.begin(), a.text.end()}); break;
        case Action::Kind::Analog: {
            const auto [port, pin] = *parse_pin(a.text);
            board.set_pin_volts(port, pin, a.value);
            break;
        }
        case Action::Kind::Memory: {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(a.text.data());
            debug_write(board, static_cast<std::uint32_t>(a.number), {bytes, a.text.size()});
            break;
        }
    }
}

void Session::set_temperature(double celsius) {
    if (!std::isfinite(celsius) || celsius < Ds18b20::kMinCelsius || celsius > Ds18b20::kMaxCelsius)
        throw SessionError(fmt::format("{} is not a temperature the sensor measures (-55 to 125 C)", celsius));
    log({.kind = Action::Kind::Temperature, .value = celsius});
}

double Session::temperature() const {
    if (temperature_) return *temperature_;
    if (options_.board.profile) return options_.board.profile->at(now());
    return options_.board.temperature_c;
}

void Session::plug_sensor() { log({.kind = Action::Kind::Plug}); }
void Session::unplug_sensor() { log({.kind = Action::Kind::Unplug}); }

bool Session::sensor_plugged() const {
    // A plug or unplug made at this instant takes effect with the events at it: until they run,
    // what was asked is the answer; after, the part's own state (which --unplug/--plug times move).
    if (plug_request_ && plug_request_->first == now()) return plug_request_->second;
    return vb_->sensor != nullptr && vb_->sensor->connected();
}

void Session::set_button(bool pressed) { log({.kind = Action::Kind::Button, .number = pressed ? 1u : 0u}); }

void Session::press_button(Picos hold) { log({.kind = Action::Kind::Press, .number = hold}); }

void Session::console_write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    log({.kind = Action::Kind::Console, .text = std::string(bytes.begin(), bytes.end())});
}

void Session::set_analog(std::string_view pin, double volts) {
    net_of(pin);
    if (!std::isfinite(volts) || volts < 0 || volts > Adc::kDefaultVdda)
        throw SessionError(fmt::format("{} V on {} is outside 0 to {} V", volts, pin, Adc::kDefaultVdda));
    log({.kind = Action::Kind::Analog, .value = volts, .text = std::string(pin)});
}

bool Session::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (std::uint64_t{address} + bytes.size() > 0x1'0000'0000ULL) return false;
    // Logged even when it stops part way: the replay stops at the same byte.
    Action action{.kind = Action::Kind::Memory, .time = now(), .cycles = cycles(), .number = address,
                  .text = std::string(bytes.begin(), bytes.end())};
    const bool whole = debug_write(vb_->board, address, bytes);
    if (!replaying_) actions_.push_back(std::move(action));
    return whole;
}

// --- Queries -------------------------------------------------------------------------------------

bool Session::pin(std::string_view name) const { return net_of(name).high(); }

std::map<std::string, bool> Session::leds() const {
    return {{"LD3", vb_->board.ld3.lit()}, {"LD4", vb_->board.ld4.lit()}};
}

std::vector<std::uint8_t> Session::read_memory(std::uint32_t address, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    if (std::uint64_t{address} + length > 0x1'0000'0000ULL) length = 0x1'0000'0000ULL - address;
    out.resize(debug_read(vb_->board, address, {out.data(), length}));
    return out;
}

Registers Session::registers() const {
    const Cpu& cpu = vb_->board.cpu;
    Registers r;
    for (unsigned n = 0; n < 16; ++n) r.r[n] = cpu.reg(n);
    r.xpsr = cpu.xpsr();
    r.msp = cpu.msp();
    r.psp = cpu.psp();
    r.primask = cpu.primask() ? 1 : 0;
    r.control = cpu.control();
    return r;
}

std::optional<std::uint32_t> Session::symbol(std::string_view name) const { return image_.symbol_address(name); }

// --- Snapshots -----------------------------------------------------------------------------------

void Session::mark_changed_outside(std::string what) {
    if (!changed_outside_) changed_outside_ = std::move(what);
}

std::unique_ptr<Session> Session::from_snapshot(const Snapshot& s) {
    ElfImage image = ElfImage::load(s.image_path);
    if (image_hash(image) != s.image_hash)
        throw SessionError(fmt::format("{} is no longer the image the snapshot was taken of", s.image_path));
    SessionOptions options{s.options, s.fault_grace};
    auto session = std::make_unique<Session>(std::move(image), options);
    session->restore(s);
    return session;
}

Snapshot Session::snapshot() const {
    if (changed_outside_)
        throw SessionError(fmt::format("the board cannot be captured: {} changed it outside the session", *changed_outside_));
    Snapshot s;
    s.image_path = image_.path();
    s.image_hash = image_hash(image_);
    s.options = options_.board;
    s.fault_grace = options_.fault_grace;
    s.actions = actions_;
    s.time = now();
    s.cycles = cycles();
    return s;
}

void Session::restore(const Snapshot& s) {
    if (s.image_hash != image_hash(image_))
        throw SessionError(fmt::format("the snapshot is of another image ({}) than this board runs ({})", s.image_path,
                                       image_.path()));
    if (vb_->tracing()) throw SessionError("a board writing a VCD cannot be restored");
    options_.board = s.options;
    options_.fault_grace = s.fault_grace;
    replaying_ = true;
    try {
        build_board();
        for (const Action& a : s.actions) {
            vb_->board.run_until(a.time);
            if (cycles() != a.cycles)
                throw SessionError(fmt::format("the snapshot does not replay: at {} the core is at cycle {}, not {}",
                                               format_time(a.time), cycles(), a.cycles));
            apply(a);
        }
        vb_->board.run_until(s.time);
        if (cycles() != s.cycles)
            throw SessionError(fmt::format("the snapshot does not replay: at {} the core is at cycle {}, not {}",
                                           format_time(s.time), cycles(), s.cycles));
    } catch (...) {
        replaying_ = false;
        throw;
    }
    replaying_ = false;
    actions_ = s.actions;
    changed_outside_.reset();
    pacer_.restart(now());
}

}  // namespace ksim
