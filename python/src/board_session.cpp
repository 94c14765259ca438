#include "board_session.hpp"

#include <Python.h>

namespace kelvane_py {

namespace py = pybind11;

namespace {

// How often a run without the GIL lets Python's signal handlers (Ctrl-C) run, in wall time.
constexpr auto kSignalCheckPeriod = std::chrono::milliseconds(50);

ksim::ElfImage load_image(const std::string& path) {
    py::gil_scoped_release release;
    return ksim::ElfImage::load(path);
}

}  // namespace

BoardSession::BoardSession(const std::string& elf_path, const py::dict& options) {
    BoardOptions converted = board_options(options);
    session_ = std::make_unique<ksim::Session>(load_image(elf_path), std::move(converted.session));
    if (!converted.vcd_path.empty()) start_trace(converted.vcd_path);
    session_->on_slice([this] { check_signals(); });
}

BoardSession::BoardSession(const ksim::Snapshot& snapshot) {
    ksim::SessionOptions options{snapshot.options, snapshot.fault_grace};
    session_ = std::make_unique<ksim::Session>(load_image(snapshot.image_path), std::move(options));
    restore(snapshot);
    session_->on_slice([this] { check_signals(); });
}

BoardSession::~BoardSession() { close_trace(); }

void BoardSession::start_trace(const std::string& path) {
    vcd_ = std::make_unique<std::ofstream>(path, std::ios::binary);
    if (!*vcd_) {
        vcd_.reset();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    vcd_path_ = path;
    session_->board().trace_to(*vcd_);
}

void BoardSession::close_trace() {
    if (!vcd_) return;
    session_->board().finish_trace();
    vcd_->close();
    vcd_.reset();
}

void BoardSession::check_signals() {
    if (!running_ || signalled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_signal_check_) return;
    next_signal_check_ = now + kSignalCheckPeriod;
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) {
        // The handler's exception stays set for this thread until the run returns.
        signalled_ = true;
        session_->interrupt();
    }
}

BoardSession::RunEnd BoardSession::run(ksim::Picos deadline, const ksim::Session::Condition& stop_when) {
    ksim::RunResult result{};
    {
        py::gil_scoped_release release;
        running_ = true;
        next_signal_check_ = std::chrono::steady_clock::now() + kSignalCheckPeriod;
        try {
            result = session_->run_until(deadline, stop_when);
        } catch (...) {
            running_ = false;
            throw;
        }
        running_ = false;
    }
    if (signalled_) {
        signalled_ = false;
        session_->clear_interrupt();
        throw py::error_already_set();
    }
    return {ksim::run_end_name(result.end), result.time};
}

BoardSession::RunEnd BoardSession::run_until(ksim::Picos deadline) { return run(deadline, {}); }

BoardSession::RunEnd BoardSession::run_until_console(ksim::Picos deadline) {
    const std::size_t seen = session_->console_text().size();
    return run(deadline, [this, seen] { return session_->console_text().size() > seen; });
}

BoardSession::RunEnd BoardSession::run_until_pin(ksim::Picos deadline, const std::string& pin, bool level) {
    session_->watch_pin(pin);
    return run(deadline, [this, &pin, level] { return session_->pin(pin) == level; });
}

void BoardSession::restore(const ksim::Snapshot& snapshot) {
    // The board is built afresh: a trace of the old one cannot go on.
    close_trace();
    py::gil_scoped_release release;
    session_->restore(snapshot);
}

}  // namespace kelvane_py
