#include "session/scenario_runner.hpp"

#include <fmt/format.h>

#include <chrono>

namespace ksim {

namespace {

std::string seconds(Picos t) { return fmt::format("{:.6f} s", static_cast<double>(t) / 1e12); }

// Why a run that should have reached its condition (or its deadline) did not.
std::string early_end(const Session& session, const RunResult& run) {
    switch (run.end) {
        case RunEnd::Exited: return fmt::format("the image exited with status {} at {}", session.exit_status(), seconds(run.time));
        case RunEnd::Fault:
            return session.fault() ? fmt::format("{} at {}", session.fault()->message, seconds(session.fault()->time))
                                   : fmt::format("the core faulted at {}", seconds(run.time));
        case RunEnd::Interrupted: return fmt::format("interrupted at {}", seconds(run.time));
        case RunEnd::Halted: return fmt::format("halted by a debugger at {}", seconds(run.time));
        default: return fmt::format("run ended ({}) at {}", run_end_name(run.end), seconds(run.time));
    }
}

class StepRunner {
public:
    StepRunner(Session& session, ScenarioResult& result) : s_(session), result_(result) {}

    // An empty string when the step passed, else why it failed.
    std::string operator()(const step::WaitSerial& w) {
        std::optional<ConsolePattern::Match> match;
        const RunResult run = wait_for(w.pattern, w.timeout, match);
        if (match) {
            cursor_ = match->end;
            return {};
        }
        if (run.end == RunEnd::Deadline) return fmt::format("not seen within {}", format_duration(w.timeout));
        return early_end(s_, run);
    }

    std::string operator()(const step::ExpectSerialNot& e) {
        std::optional<ConsolePattern::Match> match;
        const RunResult run = wait_for(e.pattern, e.window, match);
        if (match) {
            const std::string& text = s_.console_text();
            return fmt::format("seen at {}: \"{}\"", seconds(s_.console_times()[match->end - 1]),
                               console_tail(text.substr(match->begin, match->end - match->begin), 80));
        }
        return run.end == RunEnd::Deadline ? std::string{} : early_end(s_, run);
    }

    std::string operator()(const step::Record& r) {
        std::optional<ConsolePattern::Match> match;
        const RunResult run = wait_for(r.pattern, r.timeout, match);
        if (!match) return run.end == RunEnd::Deadline ? fmt::format("not seen within {}", format_duration(r.timeout)) : early_end(s_, run);
        cursor_ = match->end;
        result_.records.emplace_back(r.name, match->value);
        return {};
    }

    std::string operator()(const step::SetTemperature& t) {
        s_.set_temperature(t.celsius);
        return {};
    }
    std::string operator()(const step::SetPlugged& p) {
        p.plugged ? s_.plug_sensor() : s_.unplug_sensor();
        return {};
    }
    std::string operator()(const step::SetButton& b) {
        s_.set_button(b.pressed);
        return {};
    }
    std::string operator()(const step::Press& p) {
        s_.press_button(p.hold);
        return {};
    }
    std::string operator()(const step::Delay& d) {
        const RunResult run = s_.run_for(d.duration);
        return run.end == RunEnd::Deadline ? std::string{} : early_end(s_, run);
    }
    std::string operator()(const step::ExpectPin& e) {
        const bool high = s_.pin(e.pin);
        if (high == e.high) return {};
        return fmt::format("{} is {}, expected {}", e.pin, high ? 1 : 0, e.high ? 1 : 0);
    }
    std::string operator()(const step::WaitPin& w) {
        s_.watch_pin(w.pin);
        const RunResult run = s_.run_for(w.timeout, [&] { return s_.pin(w.pin) == w.high; });
        if (run.end == RunEnd::Condition) return {};
        if (run.end == RunEnd::Deadline)
            return fmt::format("{} did not become {} within {}", w.pin, w.high ? 1 : 0, format_duration(w.timeout));
        return early_end(s_, run);
    }
    std::string operator()(const step::WriteSerial& w) {
        s_.console_write({reinterpret_cast<const std::uint8_t*>(w.bytes.data()), w.bytes.size()});
        return {};
    }

private:
    // Runs until the pattern shows in the console's text after the cursor, or for `limit`.
    RunResult wait_for(const ConsolePattern& pattern, Picos limit, std::optional<ConsolePattern::Match>& match) {
        std::size_t searched = static_cast<std::size_t>(-1);  // the text's length at the last search
        const RunResult run = s_.run_for(limit, [&] {
            const std::string& text = s_.console_text();
            if (text.size() == searched) return false;  // a pin or a finding woke it, not a byte
            searched = text.size();
            match = pattern.search(text, cursor_);
            return match.has_value();
        });
        if (run.end != RunEnd::Condition) match.reset();
        return run;
    }

    Session& s_;
    ScenarioResult& result_;
    std::size_t cursor_ = 0;  // the console text after the last wait's match
};

}  // namespace

ScenarioResult run_scenario(Session& session, const Scenario& scenario) {
    using Clock = std::chrono::steady_clock;
    const auto wall_start = Clock::now();
    ScenarioResult result;
    result.steps.resize(scenario.steps.size());
    StepRunner runner(session, result);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        StepOutcome& outcome = result.steps[i];
        const auto step_start = Clock::now();
        outcome.start = session.now();
        outcome.message = std::visit(runner, scenario.steps[i].action);
        outcome.end = session.now();
        outcome.wall_seconds = std::chrono::duration<double>(Clock::now() - step_start).count();
        outcome.state = outcome.message.empty() ? StepOutcome::State::Passed : StepOutcome::State::Failed;
        if (!outcome.message.empty()) {
            result.failed_step = i;
            result.message = outcome.message;
            break;
        }
    }
    result.passed = !result.failed_step;
    result.board_time = session.now();
    result.wall_seconds = std::chrono::duration<double>(Clock::now() - wall_start).count();
    return result;
}

ScenarioResult run_scenario(const Scenario& scenario, const ElfImage& image) {
    Session session(image, SessionOptions{scenario.board});
    return run_scenario(session, scenario);
}

std::string console_tail(const std::string& text, std::size_t bytes) {
    const std::size_t from = text.size() > bytes ? text.size() - bytes : 0;
    std::string out = from > 0 ? "..." : "";
    for (std::size_t i = from; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c >= 0x7F) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    return out;
}

std::string describe_failure(const Scenario& scenario, const ScenarioResult& result, const std::string& console) {
    if (result.passed) return {};
    const std::size_t i = *result.failed_step;
    const ScenarioStep& step = scenario.steps[i];
    return fmt::format("{}:{}: step {} failed: {}: {}\n  board time: {}\n  console tail: \"{}\"\n", scenario.file,
                       step.line, i + 1, step.summary, result.message, seconds(result.board_time), console_tail(console));
}

}  // namespace ksim
