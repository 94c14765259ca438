#include "web/serve_web.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "web/board_view.hpp"
#include "web/command_queue.hpp"
#include "web/web_server.hpp"

namespace ksim::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFrameInterval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kFramesPerSecond));
constexpr auto kRateInterval = std::chrono::milliseconds(500);

// The board's side of the loop: runs, pauses and steps, applies the pages' commands.
class BoardLoop {
public:
    BoardLoop(Session& session, const WebOptions& options) : session_(session), view_(session), end_(options.end) {
        run_.speed = options.speed;
        session_.set_speed(options.speed);
        rate_wall_ = Clock::now();
        rate_board_ = session.now();
    }

    BoardView& view() { return view_; }

    void apply(const Command& command) {
        switch (command.kind) {
            case Command::Kind::Temperature: session_.set_temperature(command.value); break;
            case Command::Kind::Plugged:
                if (command.flag == session_.sensor_plugged()) return;  // nothing changes, nothing to record
                command.flag ? session_.plug_sensor() : session_.unplug_sensor();
                break;
            case Command::Kind::Button: session_.set_button(command.flag); break;
            case Command::Kind::Console:
                session_.console_write({reinterpret_cast<const std::uint8_t*>(command.text.data()), command.text.size()});
                break;
            case Command::Kind::Pause: run_.paused = true; return;
            case Command::Kind::Run:
                run_.paused = false;
                session_.restart_pacing();  // from here: no catching up on the pause
                return;
            case Command::Kind::Step:
                run_.paused = true;
                steps_ += 1;
                return;
            case Command::Kind::Speed:
                run_.speed = command.value;
                session_.set_speed(run_.speed);
                return;
        }
        view_.record(command);
    }

    bool can_run() const { return !ended_ && (!run_.paused || steps_ > 0); }
    // How the board's run ended for good, if it did.
    std::optional<RunEnd> ended() const { return ended_; }

    // One slice of board time, to the next multiple of the slice, paced by the session.
    void run_slice() {
        if (run_.paused) --steps_;
        const Picos deadline = std::min((session_.now() / Session::kSlice + 1) * Session::kSlice, end_);
        const RunResult result = session_.run_until(deadline);
        if (result.end == RunEnd::Exited || result.end == RunEnd::Fault ||
            (result.end == RunEnd::Deadline && result.time >= end_)) {
            ended_ = result.end;
            run_.ended = run_end_name(result.end);
        }
        view_.slice();
    }

    RunState state() {
        const auto wall = Clock::now();
        if (run_.paused || !run_.ended.empty()) {
            run_.rate = 0;
            rate_wall_ = wall;
            rate_board_ = session_.now();
        } else if (wall - rate_wall_ >= kRateInterval) {
            const double seconds = std::chrono::duration<double>(wall - rate_wall_).count();
            run_.rate = static_cast<double>(session_.now() - rate_board_) / 1e12 / seconds;
            rate_wall_ = wall;
            rate_board_ = session_.now();
        }
        return run_;
    }

private:
    Session& session_;
    BoardView view_;
    Picos end_;
    std::optional<RunEnd> ended_;
    RunState run_;
    unsigned steps_ = 0;
    Clock::time_point rate_wall_;
    Picos rate_board_ = 0;
};

}  // namespace

RunEnd serve_web(Session& session, const WebOptions& options) {
    BoardLoop loop(session, options);
    CommandQueue commands;
    WebServer server(options.address, WebServer::Hooks{
                                          .full_frame = [&] { return loop.view().full_frame(); },
                                          .command = [&](Command command) { commands.push(std::move(command)); },
                                          .scenario = [&] { return loop.view().scenario(); },
                                          .wire_vcd = [&](Picos window) { return loop.view().wire_vcd(window); },
                                      });
    std::fprintf(stderr, "kelvane-sim: the board's page is at %s (Ctrl-C ends)\n", server.url().c_str());
    std::fflush(stderr);

    auto next_frame = Clock::now();
    while (!session.interrupted()) {
        // Waits for a command only while the board stands still, and never past the next frame.
        const auto wait = loop.can_run() ? Clock::duration::zero() : std::max(next_frame - Clock::now(), Clock::duration::zero());
        for (const Command& command : commands.take(wait)) loop.apply(command);
        if (loop.can_run()) loop.run_slice();
        if (Clock::now() >= next_frame) {
            const RunState state = loop.state();
            server.publish([&] { return loop.view().take_frame(state); });
            next_frame = Clock::now() + kFrameInterval;
        }
    }
    return loop.ended().value_or(RunEnd::Interrupted);
}

}  // namespace ksim::web
