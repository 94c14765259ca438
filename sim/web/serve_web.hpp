#pragma once
// kelvane-sim --web: the session's board run paced to the wall clock, watched and driven from
// browser pages. The board runs on the calling thread, slice by slice; between slices it applies
// what the pages asked (at the board time it has then, logged as the session's actions) and, at
// most kFramesPerSecond times a second of wall time, sends the pages what changed.
#include <csignal>
#include <string>

#include "session/session.hpp"
#include "web/request_guard.hpp"

namespace ksim::web {

struct WebOptions {
    ListenAddress address{"127.0.0.1", 8080};
    double speed = 1;  // 0: as fast as possible
};

inline constexpr double kFramesPerSecond = 30;

// Serves until `interrupted` is set; prints the page's address on stderr. 0 when interrupted, 1
// when it cannot listen.
int serve_web(Session& session, const WebOptions& options, const volatile std::sig_atomic_t& interrupted);

}  // namespace ksim::web
