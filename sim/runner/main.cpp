// kelvane-sim: runs a firmware image on the virtual board.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include "runner/console_printer.hpp"
#include "runner/exit_status.hpp"
#include "runner/gdb_run.hpp"
#include "runner/options.hpp"
#include "runner/progress_line.hpp"
#include "runner/scenario_run.hpp"
#include "web/serve_web.hpp"

namespace {

using namespace ksim;

Session* g_session = nullptr;
void on_interrupt(int signal) {
    if (g_session != nullptr) g_session->interrupt();
    std::signal(signal, SIG_DFL);  // a second Ctrl-C ends the process at once
}

void print_lockup(const Session& session) {
    const Registers r = session.registers();
    std::fprintf(stderr, "kelvane-sim: core locked up at %s, pc=0x%08X\n", format_time(session.now()).c_str(), r.r[15]);
    for (unsigned n = 0; n < 16; ++n) std::fprintf(stderr, "  r%-2u = 0x%08X%s", n, r.r[n], n % 4 == 3 ? "\n" : "");
    std::fprintf(stderr, "  xpsr = 0x%08X\n", r.xpsr);
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse_runner_options(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const RunnerOptions& opts = std::get<RunnerOptions>(parsed);
    if (!opts.scenario_path.empty()) {
        std::signal(SIGINT, on_interrupt);
        std::signal(SIGTERM, on_interrupt);
        return run_scenario_file({opts.scenario_path, opts.image_path, opts.junit_path, opts.timestamps},
                                 [](Session* running) { g_session = running; });
    }
    const bool strict = opts.session.board.board.strict;

    std::optional<ElfImage> image;
    try {
        image = ElfImage::load(opts.image_path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvane-sim: %s\n", one_line(e.what()).c_str());
        return kExitLoadError;
    }

    std::ofstream vcd;
    if (!opts.vcd_path.empty()) {
        vcd.open(opts.vcd_path, std::ios::binary);
        if (!vcd) {
            std::fprintf(stderr, "kelvane-sim: --vcd: cannot write %s\n", opts.vcd_path.c_str());
            return kExitUsage;
        }
    }

    Session session(std::move(*image), opts.session);
    Board& board = session.board().board;

    ProgressLine progress(!opts.realtime && opts.gdb.empty() && opts.web.empty() && isatty(STDERR_FILENO) != 0, opts.end);
    ConsolePrinter printer(opts.timestamps, progress);
    session.on_console_byte([&](std::uint8_t b, Picos t) { printer.byte(b, t); });
    session.on_console_error([&](const std::string& what) {
        progress.wipe();
        std::fprintf(stderr, "terminal: %s\n", what.c_str());
    });
    board.cpu.set_semihosting_output([&](int fd, std::string_view text) {
        progress.wipe();
        std::fwrite(text.data(), 1, text.size(), fd == 2 ? stderr : stdout);
        std::fflush(fd == 2 ? stderr : stdout);
    });
    unsigned printed_findings = 0;
    constexpr unsigned kMaxPrintedFindings = 20;
    session.on_finding([&](const Report& r) {
        const bool fault = r.kind == Finding::HardFault || r.kind == Finding::Lockup;
        // A block the board does not model is named even without --strict, once.
        if (!strict && !fault && r.kind != Finding::UnmodelledBlock) return;
        if (++printed_findings > kMaxPrintedFindings) return;
        progress.wipe();
        std::fprintf(stderr, "kelvane-sim: %s at %s, pc=0x%08X: %s\n", finding_name(r.kind), format_time(r.time).c_str(),
                     r.pc, r.message.c_str());
    });
    if (opts.leds) {
        session.on_led_change([&](const std::string& name, bool lit, Picos t) {
            progress.wipe();
            const Led& led = name == "LD3" ? board.ld3 : board.ld4;
            std::fprintf(stderr, "[%12.6f] %s %s\n", static_cast<double>(t) / 1e12, led.name().c_str(), lit ? "on" : "off");
        });
    }
    if (vcd.is_open()) session.board().trace_to(vcd);
    if (opts.realtime) session.set_speed(1);

    g_session = &session;
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);

    RunOutcome outcome;
    outcome.strict = strict;
    if (!opts.gdb.empty()) {
        try {
            const GdbRunResult result = run_with_gdb(session, {*parse_gdb_address(opts.gdb), opts.end});
            outcome.end = result.end;
            outcome.killed = result.killed;
            outcome.fault_unshown = session.fault().has_value() && !result.fault_shown;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kelvane-sim: %s\n", one_line(e.what()).c_str());
            return kExitLoadError;
        }
    } else if (!opts.web.empty()) {
        const GdbAddress address = *parse_gdb_address(opts.web);
        // The page runs the board paced to the wall clock; its speed control changes the pace.
        session.on_slice([&] { std::fflush(stdout); });
        try {
            outcome.end = web::serve_web(session, {.address = {address.host, address.port}, .speed = 1, .end = opts.end});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kelvane-sim: --web: %s\n", one_line(e.what()).c_str());
            return kExitLoadError;
        }
        outcome.fault_unshown = session.fault().has_value();
    } else {
        session.on_slice([&] {
            if (opts.realtime) std::fflush(stdout);  // a line in progress ("Hello 1wire") shows at once
            progress.update(session.now(), printer.at_line_start());
        });
        outcome.end = session.run_until(opts.end).end;
        outcome.fault_unshown = session.fault().has_value();
    }
    g_session = nullptr;
    progress.wipe();
    session.board().finish_trace();
    std::fflush(stdout);

    outcome.image_status = session.exit_status();
    outcome.findings = session.finding_count();
    if (!outcome.killed && outcome.end == RunEnd::Fault && board.cpu.locked_up())
        print_lockup(session);  // a HardFault's finding has its own dump
    const int status = exit_status(outcome);
    if (status == kExitStrict)
        std::fprintf(stderr, "kelvane-sim: %llu finding(s) in strict mode\n",
                     static_cast<unsigned long long>(outcome.findings));
    return status;
}
