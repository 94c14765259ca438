// _kelvane: the session layer for the kelvane package (python/kelvane), conversions only. Board
// times cross as whole picoseconds; the package turns them into seconds.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "board_session.hpp"
#include "scenario_bindings.hpp"

namespace py = pybind11;
using kelvane_py::BoardSession;

namespace {

// A snapshot file that cannot be read or written, or a snapshot that does not fit its board.
struct SnapshotError : std::runtime_error {
    using runtime_error::runtime_error;
};

template <typename Fn>
auto snapshot_errors(Fn&& fn) {
    try {
        return fn();
    } catch (const py::error_already_set&) {
        throw;
    } catch (const std::invalid_argument&) {
        throw;  // the session's own errors stay ValueErrors
    } catch (const ksim::LoadError&) {
        throw;  // the snapshot's image: an ImageError
    } catch (const std::runtime_error& e) {
        throw SnapshotError(e.what());
    }
}

py::bytes bytes_of(const std::vector<std::uint8_t>& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

std::span<const std::uint8_t> span_of(std::string_view data) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

py::dict registers_of(const ksim::Registers& regs) {
    static const char* const kNames[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                           "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    py::dict out;
    for (unsigned i = 0; i < 16; ++i) out[kNames[i]] = regs.r[i];
    out["xpsr"] = regs.xpsr;
    out["msp"] = regs.msp;
    out["psp"] = regs.psp;
    out["primask"] = regs.primask;
    out["control"] = regs.control;
    return out;
}

py::tuple report_of(const ksim::Report& r) {
    return py::make_tuple(ksim::finding_name(r.kind), r.time, r.pc, r.message);
}

void bind_snapshot(py::module_& m) {
    py::class_<ksim::Snapshot>(m, "Snapshot")
        .def_readonly("time_ps", &ksim::Snapshot::time)
        .def_readonly("cycles", &ksim::Snapshot::cycles)
        .def_readonly("image_path", &ksim::Snapshot::image_path)
        .def_property_readonly("action_count", [](const ksim::Snapshot& s) { return s.actions.size(); })
        .def("save", [](const ksim::Snapshot& s, const std::string& path) { snapshot_errors([&] { s.save(path); }); })
        .def_static("load", [](const std::string& path) { return snapshot_errors([&] { return ksim::Snapshot::load(path); }); });
}

void bind_session(py::module_& m) {
    using ksim::Session;
    py::class_<BoardSession>(m, "Session")
        .def(py::init<const std::string&, const py::dict&>(), py::arg("elf_path"), py::arg("options"))
        .def(py::init([](const ksim::Snapshot& s) { return snapshot_errors([&] { return new BoardSession(s); }); }))
        // Time and runs
        .def("now_ps", [](BoardSession& b) { return b.session().now(); })
        .def("cycles", [](BoardSession& b) { return b.session().cycles(); })
        .def("run_until", &BoardSession::run_until)
        .def("run_until_console", &BoardSession::run_until_console)
        .def("run_until_pin", &BoardSession::run_until_pin)
        .def_property(
            "speed", [](BoardSession& b) { return b.session().speed(); },
            [](BoardSession& b, double factor) { b.session().set_speed(factor); })
        .def("interrupt", [](BoardSession& b) { b.session().interrupt(); })
        .def("exited", [](BoardSession& b) { return b.session().exited(); })
        .def("exit_status", [](BoardSession& b) { return b.session().exit_status(); })
        // What happened
        .def("console_since",
             [](BoardSession& b, std::size_t start) {
                 const std::string& text = b.session().console_text();
                 const auto& times = b.session().console_times();
                 start = std::min(start, text.size());
                 return py::make_tuple(py::bytes(text.data() + start, text.size() - start),
                                       std::vector<ksim::Picos>(times.begin() + static_cast<std::ptrdiff_t>(start), times.end()));
             })
        .def("findings",
             [](BoardSession& b) {
                 py::list out;
                 for (const ksim::Report& r : b.session().findings()) out.append(report_of(r));
                 return out;
             })
        .def("finding_count", [](BoardSession& b) { return b.session().finding_count(); })
        .def("fault",
             [](BoardSession& b) -> py::object {
                 const auto& fault = b.session().fault();
                 if (!fault) return py::none();
                 return py::make_tuple(ksim::finding_name(fault->kind), fault->time, fault->message,
                                       registers_of(fault->registers));
             })
        // Actions
        .def("set_temperature", [](BoardSession& b, double c) { b.session().set_temperature(c); })
        .def("temperature", [](BoardSession& b) { return b.session().temperature(); })
        .def("plug_sensor", [](BoardSession& b) { b.session().plug_sensor(); })
        .def("unplug_sensor", [](BoardSession& b) { b.session().unplug_sensor(); })
        .def("sensor_plugged", [](BoardSession& b) { return b.session().sensor_plugged(); })
        .def("set_button", [](BoardSession& b, bool pressed) { b.session().set_button(pressed); })
        .def("press_button", [](BoardSession& b, ksim::Picos hold) { b.session().press_button(hold); })
        .def("console_write", [](BoardSession& b, const py::bytes& data) { b.session().console_write(span_of(std::string_view(data))); })
        .def("set_analog", [](BoardSession& b, const std::string& pin, double volts) { b.session().set_analog(pin, volts); })
        .def("write_memory",
             [](BoardSession& b, std::uint32_t address, const py::bytes& data) {
                 return b.session().write_memory(address, span_of(std::string_view(data)));
             })
        // Queries
        .def("pin", [](BoardSession& b, const std::string& name) { return b.session().pin(name); })
        .def("leds", [](BoardSession& b) { return b.session().leds(); })
        .def("read_memory",
             [](BoardSession& b, std::uint32_t address, std::size_t length) {
                 return bytes_of(b.session().read_memory(address, length));
             })
        .def("registers", [](BoardSession& b) { return registers_of(b.session().registers()); })
        .def("symbol", [](BoardSession& b, const std::string& name) { return b.session().symbol(name); })
        .def("image_path", [](BoardSession& b) { return b.session().image().path(); })
        // Snapshots and the trace
        .def("snapshot", [](BoardSession& b) { return b.session().snapshot(); })
        .def("restore", [](BoardSession& b, const ksim::Snapshot& s) { snapshot_errors([&] { b.restore(s); }); })
        .def("vcd_path", &BoardSession::vcd_path)
        .def("close_trace", &BoardSession::close_trace);
}

}  // namespace

PYBIND11_MODULE(_kelvane, m) {
    m.doc() = "The kelvane virtual board's session layer (use the kelvane package)";
    py::register_exception<ksim::LoadError>(m, "ImageError");
    py::register_exception<SnapshotError>(m, "SnapshotError");
    bind_snapshot(m);
    bind_session(m);
    kelvane_py::bind_scenarios(m);
}
