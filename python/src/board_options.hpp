#pragma once
// The keyword options of kelvane.Board, as kelvane-sim's command line names them, turned into the
// session's options. Anything unknown or out of range is a ksim::SessionError (ValueError in
// Python) naming the option; a value of the wrong type is a TypeError.
#include <pybind11/pybind11.h>

#include <string>

#include "session/session.hpp"

namespace kelvane_py {

struct BoardOptions {
    ksim::SessionOptions session;
    std::string vcd_path;  // empty: no trace
};

BoardOptions board_options(const pybind11::dict& options);

}  // namespace kelvane_py
