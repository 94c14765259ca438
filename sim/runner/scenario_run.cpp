#include "runner/scenario_run.hpp"

#include <cstdio>
#include <csignal>
#include <fstream>

#include "session/scenario_junit.hpp"
#include "session/scenario_runner.hpp"

namespace ksim {

int run_scenario_file(const ScenarioRunOptions& options, const volatile std::sig_atomic_t& interrupted) {
    std::optional<Scenario> scenario;
    try {
        scenario = load_scenario_file(options.scenario_path);
    } catch (const ScenarioError& e) {
        std::fprintf(stderr, "kelvane-sim: %s\n", e.what());
        return kExitScenarioBadFile;
    }
    const std::string image_path = options.image_path.empty() ? scenario->image : options.image_path;
    if (image_path.empty()) {
        std::fprintf(stderr, "kelvane-sim: %s names no image: give one\n", options.scenario_path.c_str());
        return kExitScenarioBadFile;
    }
    std::optional<ElfImage> image;
    try {
        image = ElfImage::load(image_path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvane-sim: %s\n", e.what());
        return 1;
    }

    Session session(*image, SessionOptions{scenario->board});
    bool line_start = true;
    session.on_console_byte([&](std::uint8_t b, Picos t) {
        if (options.timestamps && line_start) std::printf("[%12.6f] ", static_cast<double>(t) / 1e12);
        std::putchar(b);
        line_start = b == '\n';
        if (b == '\n') std::fflush(stdout);
    });
    session.on_slice([&] {
        if (interrupted) session.interrupt();
    });
    const ScenarioResult result = run_scenario(session, *scenario);
    std::fflush(stdout);
    if (!line_start) std::putchar('\n');

    if (!options.junit_path.empty()) {
        std::ofstream out(options.junit_path, std::ios::binary);
        write_junit(out, {{&*scenario, &result, session.console_text()}});
        if (!out) {
            std::fprintf(stderr, "kelvane-sim: --junit: cannot write %s\n", options.junit_path.c_str());
            return kExitScenarioBadFile;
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
