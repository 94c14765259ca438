#pragma once
// A snapshot of a session's board: where it was (board time and core cycles) and how it got there
// (the image, the options it was built with and every action made on it, each at its board time).
// The board is deterministic, so building it afresh and replaying the actions to the same time
// gives back every register, every pending event and every byte it held: nothing a model holds
// can be left out of the capture, and the capture is small. Restoring costs the run from power-on
// (fast-forward makes an idle second of board time cost about a millisecond).
#include <cstdint>
#include <string>
#include <vector>

#include "session/virtual_board.hpp"

namespace ksim {

// Something done to the board from outside, at a board time.
struct Action {
    enum class Kind : std::uint8_t { Temperature, Plug, Unplug, Button, Press, Console, Analog, Memory };
    Kind kind = Kind::Temperature;
    Picos time = 0;             // the board time it was made at
    std::uint64_t cycles = 0;   // the core's cycle count then (a check on the replay)
    double value = 0;           // Temperature: degC; Analog: volts
    std::uint64_t number = 0;   // Button: pressed; Press: hold in ps; Memory: address
    std::string text = {};      // Console and Memory: the bytes; Analog: the pin
};

struct Snapshot {
    static constexpr unsigned kFormatVersion = 1;

    std::string image_path;
    std::uint64_t image_hash = 0;  // FNV-1a of the image's loadable bytes and entry
    VirtualBoardOptions options;
    Picos fault_grace = 0;
    std::vector<Action> actions;
    Picos time = 0;
    std::uint64_t cycles = 0;

    // A text file: "kelvane-snapshot 1" and one field a line. Throws std::runtime_error with what
    // is wrong (unreadable, another format version, a malformed line).
    void save(const std::string& path) const;
    static Snapshot load(const std::string& path);
};

// The hash Snapshot::image_hash holds for `image`.
std::uint64_t image_hash(const ElfImage& image);

}  // namespace ksim
