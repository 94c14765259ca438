#pragma once
// kelvane-sim's command line: what it asks for, checked and read (files included) before the
// board is built.
#include <string>
#include <variant>

#include "session/session.hpp"

namespace ksim {

struct RunnerOptions {
    std::string image_path;
    SessionOptions session;
    Picos end = kNever;  // --seconds
    std::string vcd_path;
    std::string gdb;     // [HOST:]PORT, empty without --gdb
    std::string web;     // [HOST:]PORT, empty without --web
    bool timestamps = false;
    bool realtime = false;
    bool leds = false;
    // --scenario: the file's steps on the image, with the file's board options.
    std::string scenario_path;
    std::string junit_path;  // --junit, empty without
};

// The options, or the status to exit with at once (0 after --help; 2 for a bad option or file,
// with the reason on stderr).
// The image may be left out with --scenario, whose file names one.
std::variant<RunnerOptions, int> parse_runner_options(int argc, char** argv);

// A message on one line: line ends become spaces.
std::string one_line(std::string text);

}  // namespace ksim
