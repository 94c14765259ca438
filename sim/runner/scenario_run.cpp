#include "runner/scenario_run.hpp"

#include <cstdio>
#include <fstream>

#include "runner/console_printer.hpp"
#include "runner/exit_status.hpp"
#include "runner/options.hpp"
#include "session/scenario_junit.hpp"
#include "session/scenario_runner.hpp"

namespace ksim {

int run_scenario_file(const ScenarioRunOptions& options, const std::function<void(Session*)>& running) {
    std::optional<Scenario> scenario;
    try {
        scenario = load_scenario_file(options.scenario_path);
    } catch (const ScenarioError& e) {
        std::fprintf(stderr, "kelvane-sim: %s\n", e.what());
        return kExitUsage;
    }
    const std::string image_path = options.image_path.empty() ? scenario->image : options.image_path;
    if (image_path.empty()) {
        std::fprintf(stderr, "kelvane-sim: %s names no image: give one\n", options.scenario_path.c_str());
        return kExitUsage;
    }
    std::optional<ElfImage> image;
    try {
        image = ElfImage::load(image_path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvane-sim: %s\n", one_line(e.what()).c_str());
        return kExitLoadError;
    }

    Session session(std::move(*image), SessionOptions{scenario->board});
    ProgressLine no_progress(false, kNever);
    ConsolePrinter printer(options.timestamps, no_progress);
    session.on_console_byte([&](std::uint8_t b, Picos t) { printer.byte(b, t); });
    running(&session);
    const ScenarioResult result = run_scenario(session, *scenario);
    running(nullptr);
    std::fflush(stdout);
    if (!printer.at_line_start()) std::putchar('\n');

    if (!options.junit_path.empty()) {
        std::ofstream out(options.junit_path, std::ios::binary);
        write_junit(out, {{&*scenario, &result, session.console_text()}});
        if (!out) {
            std::fprintf(stderr, "kelvane-sim: --junit: cannot write %s\n", options.junit_path.c_str());
            return kExitUsage;
        }
    }
    if (result.passed) {
        std::fprintf(stderr, "kelvane-sim: %s: %zu steps passed at %.6f s\n", scenario->file.c_str(), scenario->steps.size(),
                     static_cast<double>(result.board_time) / 1e12);
        return 0;
    }
    std::fprintf(stderr, "kelvane-sim: %s", describe_failure(*scenario, result, session.console_text()).c_str());
    return kExitScenarioFailed;
}

}  // namespace ksim
