#pragma once
// kelvane-sim --web: the session's board run paced to the wall clock, watched and driven from
// browser pages. The board runs on the calling thread, slice by slice; between slices it applies
// what the pages asked (at the board time it has then, as the session's logged actions) and, at
// most kFramesPerSecond times a second of wall time, sends the pages what changed. The pace is
// the session's own (Session::set_speed), which the pages change.
#include <string>

#include "session/session.hpp"
#include "web/request_guard.hpp"

namespace ksim::web {

struct WebOptions {
    ListenAddress address{"127.0.0.1", 8080};
    double speed = 1;   // 0: as fast as possible
    Picos end = kNever;  // the board stops here (the pages still watch it)
};

inline constexpr double kFramesPerSecond = 30;

// Serves until the session is interrupted (Session::interrupt(), as Ctrl-C does); prints the
// page's address on stderr. The board keeps being served after it exits, faults or reaches
// `end`, so that the pages show why it stopped. Returns how the board's run ended: Interrupted,
// or the end it came to before. Throws std::runtime_error when it cannot listen.
RunEnd serve_web(Session& session, const WebOptions& options);

}  // namespace ksim::web
