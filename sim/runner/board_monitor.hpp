#pragma once
// The monitor commands of kelvane-sim --gdb: the runner's board actions (reset, the sensor, the
// console), taking effect at the current board time.
#include "gdb/monitor.hpp"
#include "session/session.hpp"

namespace ksim {

gdb::Monitor board_monitor(Session& session);

// "\r", "\n", "\t", "\\" and "\xNN" in typed text become the bytes they name.
std::vector<std::uint8_t> unescape_typed(std::string_view text);

}  // namespace ksim
