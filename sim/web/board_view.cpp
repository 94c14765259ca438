#include "web/board_view.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ksim::web {

namespace {

using nlohmann::json;

constexpr const char* kLedNames[2] = {"LD3", "LD4"};
constexpr std::size_t kLineKept = 256;

std::int64_t ns(Picos time) { return static_cast<std::int64_t>(time / 1000); }

// The reading a console line ends with ("22.8", "Hello 1wire-10.1"); none for "no sensor".
std::optional<double> reading_in(std::string_view line) {
    std::size_t start = line.size();
    while (start > 0 && ((line[start - 1] >= '0' && line[start - 1] <= '9') || line[start - 1] == '.')) --start;
    if (start > 0 && line[start - 1] == '-') --start;
    const std::string_view token = line.substr(start);
    if (token.find('.') == std::string_view::npos) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return value;
}

const char* kind_name(Command::Kind kind) {
    switch (kind) {
        case Command::Kind::Temperature: return "temperature";
        case Command::Kind::Plugged: return "plugged";
        case Command::Kind::Button: return "button";
        case Command::Kind::Console: return "console";
        default: return "other";
    }
}

template <typename Points>
json points_json(const Points& points) {
    json out = json::array();
    for (const auto& [time, value] : points) out.push_back({ns(time), value});
    return out;
}

template <typename Edges>
json edges_json(const Edges& edges) {
    json diffs = json::array();
    std::int64_t previous = edges.times.empty() ? 0 : ns(edges.times.front());
    for (Picos time : edges.times) {
        diffs.push_back(ns(time) - previous);
        previous = ns(time);
    }
    return {{"high", edges.high},
            {"t0", edges.times.empty() ? 0 : ns(edges.times.front())},
            {"d", std::move(diffs)},
            {"gap", edges.gap}};
}

json transaction_json(const OneWireTransaction& t) {
    json out = {{"start", ns(t.start)},       {"end", ns(t.end)},           {"reset", t.reset},
                {"presence", t.presence},     {"bytes", t.bytes},           {"extra_bits", t.extra_bits},
                {"commands", t.commands},     {"crc", nullptr}};
    if (t.crc_ok) out["crc"] = *t.crc_ok ? "ok" : "bad";
    return out;
}

json action_json(const RecordedAction& action) {
    json out = {{"t", ns(action.time)}, {"kind", kind_name(action.command.kind)}};
    switch (action.command.kind) {
        case Command::Kind::Temperature: out["value"] = action.command.value; break;
        case Command::Kind::Plugged:
        case Command::Kind::Button: out["value"] = action.command.flag; break;
        case Command::Kind::Console: out["text"] = action.command.text; break;
        default: break;
    }
    return out;
}

std::string dump(const json& frame) { return frame.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

BoardView::BoardView(Session& session) : session_(session) {
    const VirtualBoardOptions& options = session.options().board;
    start_ = {options.temperature_c, options.seed, options.sensor};
    temperature_ = session.temperature();
    plugged_ = session.sensor_plugged();
    onewire_.high = onewire_pending_.high = session.pin("PA2");
    tx_.high = tx_pending_.high = session.pin("PA9");
    const auto lit = session.leds();
    for (int i = 0; i < 2; ++i) {
        leds_[i].name = kLedNames[i];
        const auto it = lit.find(kLedNames[i]);
        leds_[i].lit = it != lit.end() && it->second;
        leds_[i].since = interval_start_ = session.now();
    }
    session.on_console_byte([this](std::uint8_t byte, Picos time) { console_byte(byte, time); });
    session.on_pin_change("PA2", [this](bool high, Picos time) {
        add_edge(onewire_pending_, time, high);
        decoder_.edge(time, high);
    });
    session.on_pin_change("PA9", [this](bool high, Picos time) { add_edge(tx_pending_, time, high); });
    session.on_led_change([this](const std::string& led, bool lit, Picos time) { led_change(led, lit, time); });
    sample_temperature(session.now());
}

void BoardView::console_byte(std::uint8_t byte, Picos time) {
    console_pending_ += static_cast<char>(byte);
    if (byte != '\n') {
        if (byte != '\r' && line_.size() < kLineKept) line_ += static_cast<char>(byte);
        return;
    }
    if (const auto reading = reading_in(line_)) {
        readings_pending_.emplace_back(time, *reading);
        sample_temperature(time);
    }
    line_.clear();
}

void BoardView::add_edge(Edges& pending, Picos time, bool high) {
    pending.times.push_back(time);
    pending.high = high;
    if (pending.times.size() > kEdgesPerFrame) {
        // More than a frame may carry (a fast run): the oldest go, and the page is told of the gap.
        pending.times.erase(pending.times.begin(), pending.times.begin() + kEdgesPerFrame / 2);
        pending.gap = true;
    }
}

void BoardView::led_change(const std::string& name, bool lit, Picos time) {
    for (Led& led : leds_) {
        if (!name.starts_with(led.name) || led.lit == lit) continue;
        if (led.lit) led.lit_time += time - std::max(led.since, interval_start_);
        led.lit = lit;
        led.since = time;
    }
}

void BoardView::sample_temperature(Picos time) { temps_pending_.emplace_back(time, session_.temperature()); }

void BoardView::record(const Command& command) {
    if (command.kind == Command::Kind::Button) button_ = command.flag;
    actions_pending_.push_back({session_.now(), command});
    if (command.kind == Command::Kind::Temperature) sample_temperature(session_.now());
}

void BoardView::slice() { decoder_.idle(session_.now()); }

void BoardView::fold(Points& kept, Points& pending) {
    kept.insert(kept.end(), pending.begin(), pending.end());
    while (kept.size() > kPointsKept) kept.pop_front();
    pending.clear();
}

void BoardView::fold(Edges& kept, Edges& pending) {
    if (pending.gap) kept.times.clear();
    kept.times.insert(kept.times.end(), pending.times.begin(), pending.times.end());
    kept.high = pending.high;
    while (!kept.times.empty() &&
           (kept.times.size() > kEdgesKept || kept.times.back() - kept.times.front() > kWireKept))
        kept.times.pop_front();
    pending.times.clear();
    pending.gap = false;
}

std::string BoardView::take_frame(const RunState& run) {
    const Picos now = session_.now();
    std::lock_guard lock(mutex_);
    time_ = now;
    cycles_ = session_.cycles();
    run_ = run;
    for (int i = 0; i < 2; ++i) {
        Led& led = leds_[i];
        const Picos interval = now - interval_start_;
        const Picos lit = led.lit_time + (led.lit ? now - std::max(led.since, interval_start_) : 0);
        // A paused board keeps its last brightness until its LED changes.
        if (interval > 0) leds_shown_[i].duty = static_cast<double>(lit) / static_cast<double>(interval);
        else if (leds_shown_[i].lit != led.lit) leds_shown_[i].duty = led.lit ? 1 : 0;
        leds_shown_[i].lit = led.lit;
        led.lit_time = 0;
    }
    interval_start_ = now;
    button_shown_ = button_;
    plugged_ = session_.sensor_plugged();
    temperature_ = session_.temperature();
    const bool new_transaction = decoder_.finished() != decoded_sent_;
    if (new_transaction) {
        decoded_ = decoder_.last();
        decoded_sent_ = decoder_.finished();
    }

    const json delta = frame_json("frame", {console_pending_, readings_pending_, temps_pending_, onewire_pending_,
                                            tx_pending_, new_transaction && decoded_ ? &*decoded_ : nullptr,
                                            actions_pending_});

    console_ += console_pending_;
    if (console_.size() > kConsoleKept) console_.erase(0, console_.size() - kConsoleKept);
    console_pending_.clear();
    fold(readings_, readings_pending_);
    fold(temps_, temps_pending_);
    fold(onewire_, onewire_pending_);
    fold(tx_, tx_pending_);
    for (RecordedAction& action : actions_pending_) actions_.push_back(std::move(action));
    actions_pending_.clear();
    return dump(delta);
}

json BoardView::status_json() const {
    json leds = json::object();
    for (int i = 0; i < 2; ++i) leds[kLedNames[i]] = {{"lit", leds_shown_[i].lit}, {"duty", leds_shown_[i].duty}};
    return {{"time", ns(time_)},
            {"cycles", cycles_},
            {"paused", run_.paused},
            {"speed", run_.speed},
            {"rate", run_.rate},
            {"ended", run_.ended},
            {"leds", std::move(leds)},
            {"b1", button_shown_},
            {"plugged", plugged_},
            {"temperature", temperature_}};
}

std::string BoardView::full_frame() const {
    std::lock_guard lock(mutex_);
    const std::size_t shown = std::min(actions_.size(), kActionsShown);
    return dump(frame_json("full", {console_, readings_, temps_, onewire_, tx_, decoded_ ? &*decoded_ : nullptr,
                                    std::span(actions_).last(shown)}));
}

json BoardView::frame_json(const char* type, const FrameParts& parts) const {
    json frame = status_json();
    frame["type"] = type;
    frame["console"] = parts.console;
    frame["readings"] = points_json(parts.readings);
    frame["temps"] = points_json(parts.temps);
    frame["wire"] = {{"onewire", edges_json(parts.onewire)}, {"tx", edges_json(parts.tx)}};
    if (parts.decoded) frame["decoded"] = transaction_json(*parts.decoded);
    json actions = json::array();
    for (const RecordedAction& action : parts.actions) actions.push_back(action_json(action));
    frame["actions"] = std::move(actions);
    return frame;
}

std::string BoardView::wire_vcd(Picos window) const {
    std::lock_guard lock(mutex_);
    const Picos from = time_ > window ? time_ - window : 0;
    std::string out = fmt::format(
        "$comment kelvane-sim: the last {} of the 1-Wire line and the console TX $end\n"
        "$timescale 1 ns $end\n$scope module board $end\n"
        "$var wire 1 ! onewire $end\n$var wire 1 \" pa9 $end\n$upscope $end\n$enddefinitions $end\n",
        scenario_duration(time_ - from));
    // Each net's level at `from`, then the changes of both in time order.
    const auto first_after = [from](const Edges& edges) {
        std::size_t i = 0;
        while (i < edges.times.size() && edges.times[i] <= from) ++i;
        return i;
    };
    std::size_t a = first_after(onewire_), b = first_after(tx_);
    const auto level_at = [](const Edges& edges, std::size_t i) {
        return i < edges.times.size() ? edges.level_before(i) : edges.high;
    };
    out += fmt::format("#{}\n$dumpvars\n{}!\n{}\"\n$end\n", ns(from), level_at(onewire_, a) ? 1 : 0,
                       level_at(tx_, b) ? 1 : 0);
    std::int64_t last = ns(from);
    while (a < onewire_.times.size() || b < tx_.times.size()) {
        const bool take_a = b >= tx_.times.size() || (a < onewire_.times.size() && onewire_.times[a] <= tx_.times[b]);
        const Edges& edges = take_a ? onewire_ : tx_;
        std::size_t& i = take_a ? a : b;
        const std::int64_t at = ns(edges.times[i]);
        if (at != last) out += fmt::format("#{}\n", at);
        last = at;
        out += fmt::format("{}{}\n", level_at(edges, i + 1) ? 1 : 0, take_a ? '!' : '"');
        ++i;
    }
    if (ns(time_) != last) out += fmt::format("#{}\n", ns(time_));
    return out;
}

std::string BoardView::scenario() const {
    std::lock_guard lock(mutex_);
    return scenario_yaml(start_, actions_, time_);
}

}  // namespace ksim::web
