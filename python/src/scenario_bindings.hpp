#pragma once
// Scenario files for the kelvane package (kelvane.scenario): the loader and runner of sim/session.
#include <pybind11/pybind11.h>

namespace kelvane_py {

void bind_scenarios(pybind11::module_& m);

}  // namespace kelvane_py
