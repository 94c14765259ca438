#pragma once
// A session as the Python package holds it: the session, the VCD file it owns when one was asked
// for, and the runs made with the GIL released. Runs return the end's name and the board time;
// the package turns them into exceptions.
#include <pybind11/pybind11.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "board_options.hpp"
#include "session/session.hpp"

namespace kelvane_py {

class BoardSession {
public:
    BoardSession(const std::string& elf_path, const pybind11::dict& options);
    // A board built from a snapshot's image and options and brought to its state (without a VCD:
    // a trace starts at power-on).
    explicit BoardSession(const ksim::Snapshot& snapshot);
    ~BoardSession();

    using RunEnd = std::pair<std::string, ksim::Picos>;  // (run_end_name, board time)
    // To the deadline, or to the next console byte, or to the pin's level.
    RunEnd run_until(ksim::Picos deadline);
    RunEnd run_until_console(ksim::Picos deadline);
    RunEnd run_until_pin(ksim::Picos deadline, const std::string& pin, bool level);

    void restore(const ksim::Snapshot& snapshot);
    // Ends the VCD: the file holds the run so far.
    void close_trace();
    const std::string& vcd_path() const { return vcd_path_; }

    ksim::Session& session() { return *session_; }

private:
    void start_trace(const std::string& path);
    // Watches for Ctrl-C while a run holds no GIL.
    void check_signals();
    RunEnd run(ksim::Picos deadline, const ksim::Session::Condition& stop_when);

    std::unique_ptr<ksim::Session> session_;
    std::string vcd_path_;
    std::unique_ptr<std::ofstream> vcd_;
    bool running_ = false;  // a run without the GIL is under way
    bool signalled_ = false;  // a Python signal handler raised during the run
    std::chrono::steady_clock::time_point next_signal_check_;
};

}  // namespace kelvane_py
