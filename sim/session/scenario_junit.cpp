#include "session/scenario_junit.hpp"

#include <fmt/format.h>

namespace ksim {

namespace {

// Text for an attribute or an element: markup escaped, and the control characters XML 1.0 cannot
// hold at all shown as \xNN.
std::string xml(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\r': out += "&#13;"; break;
            case '\n': out += "&#10;"; break;
            case '\t': out += "&#9;"; break;
            default:
                if (c < 0x20 || c == 0x7F || c >= 0x80) out += fmt::format("\\x{:02x}", c);
                else out += ch;
        }
    }
    return out;
}

}  // namespace

void write_junit(std::ostream& out, const std::vector<ScenarioReport>& runs) {
    std::size_t tests = 0, failures = 0;
    for (const auto& run : runs) {
        tests += run.scenario->steps.size();
        failures += run.result->passed ? 0 : 1;
    }
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << fmt::format("<testsuites tests=\"{}\" failures=\"{}\">\n", tests, failures);
    for (const auto& run : runs) {
        const Scenario& s = *run.scenario;
        const ScenarioResult& r = *run.result;
        std::size_t skipped = 0;
        for (const auto& step : r.steps) skipped += step.state == StepOutcome::State::NotRun ? 1 : 0;
        out << fmt::format(
            "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" skipped=\"{}\" time=\"{:.6f}\" file=\"{}\">\n",
            xml(s.name), s.steps.size(), r.passed ? 0 : 1, skipped, r.wall_seconds, xml(s.file));
        out << "    <properties>\n";
        out << fmt::format("      <property name=\"board_time\" value=\"{:.12f}\"/>\n", static_cast<double>(r.board_time) / 1e12);
        for (const auto& [name, value] : r.records)
            out << fmt::format("      <property name=\"record.{}\" value=\"{}\"/>\n", xml(name), xml(value));
        out << "    </properties>\n";
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const ScenarioStep& step = s.steps[i];
            const StepOutcome& o = r.steps[i];
            out << fmt::format("    <testcase classname=\"{}\" name=\"{:02} line {}: {}\" time=\"{:.6f}\" file=\"{}\" line=\"{}\"",
                               xml(s.name), i + 1, step.line, xml(step.summary), o.wall_seconds, xml(s.file), step.line);
            if (o.state == StepOutcome::State::Passed) {
                out << "/>\n";
                continue;
            }
            out << ">\n";
            if (o.state == StepOutcome::State::NotRun)
                out << "      <skipped message=\"an earlier step failed\"/>\n";
            else
                out << fmt::format("      <failure message=\"{}\">{}&#10;board time: {:.6f} s&#10;console tail: {}</failure>\n",
                                   xml(o.message), xml(o.message), static_cast<double>(o.end) / 1e12,
                                   xml(console_tail(run.console)));
            out << "    </testcase>\n";
        }
        out << fmt::format("    <system-out>{}</system-out>\n", xml(run.console));
        out << "  </testsuite>\n";
    }
    out << "</testsuites>\n";
}

}  // namespace ksim
