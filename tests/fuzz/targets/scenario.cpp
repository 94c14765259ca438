// The scenario loader: any text is either a scenario whose every step sits on a line of the text,
// or a one-line error naming a line and column of it.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "session/scenario.hpp"

namespace {

using namespace ksim;

int line_count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1; }

void check_scenario(const Scenario& scenario, const std::string& text) {
    FUZZ_CHECK(!scenario.name.empty(), "a scenario without a name");
    for (const ScenarioStep& step : scenario.steps) {
        FUZZ_CHECK(step.line >= 1 && step.line <= line_count(text), "step '{}' on line {} of {}", step.summary, step.line,
                   line_count(text));
        FUZZ_CHECK(!step.keyword.empty() && !step.summary.empty(), "a step without its keyword or summary");
        std::visit(
            [](const auto& s) {
                if constexpr (requires { s.pattern; }) FUZZ_CHECK(!s.pattern.matches_empty(), "a wait that passes at once");
            },
            step.action);
    }
    const double t = scenario.board.temperature_c;
    FUZZ_CHECK(t >= -55 && t <= 125, "board temperature {}", t);
    FUZZ_CHECK(scenario.board.bit_error_rate >= 0 && scenario.board.bit_error_rate <= 1, "bit error rate {}",
               scenario.board.bit_error_rate);
}

void check_error(const ScenarioError& e, const std::string& text) {
    fuzz::check_one_line_error(e.what(), "input.yaml:");
    // yaml-cpp may place an error one line past the last (at the end of the text).
    FUZZ_CHECK(e.line >= 1 && e.line <= line_count(text) + 1, "'{}' names line {} of {}", e.what(), e.line,
               line_count(text));
    FUZZ_CHECK(e.column >= 1, "'{}' names column {}", e.what(), e.column);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        check_scenario(load_scenario(text, "input.yaml"), text);
    } catch (const ScenarioError& e) {
        check_error(e, text);
    }
    return 0;
}
