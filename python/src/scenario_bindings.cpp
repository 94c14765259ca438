#include "scenario_bindings.hpp"

#include <pybind11/stl.h>

#include "session/scenario_board_options.hpp"
#include "session/scenario_runner.hpp"

namespace py = pybind11;

namespace kelvane_py {

namespace {

py::dict info_of(const ksim::Scenario& s) {
    py::dict out;
    out["name"] = s.name;
    out["image"] = s.image.empty() ? py::object(py::none()) : py::object(py::str(s.image));
    out["steps"] = s.steps.size();
    return out;
}

py::dict result_of(const ksim::Scenario& s, const ksim::ScenarioResult& r, const std::string& console) {
    py::dict out;
    out["passed"] = r.passed;
    out["failed_step"] = r.failed_step ? py::object(py::int_(*r.failed_step + 1)) : py::object(py::none());
    out["failed_line"] = r.failed_step ? py::object(py::int_(s.steps[*r.failed_step].line)) : py::object(py::none());
    out["message"] = ksim::describe_failure(s, r, console);
    out["board_time_ps"] = r.board_time;
    py::list records;
    for (const auto& [name, value] : r.records) records.append(py::make_tuple(name, py::bytes(value).attr("decode")("latin-1")));
    out["records"] = records;
    out["console"] = py::bytes(console);
    return out;
}

}  // namespace

void bind_scenarios(py::module_& m) {
    py::register_exception<ksim::ScenarioError>(m, "ScenarioError", PyExc_ValueError);

    m.def("scenario_info",
          [](const std::string& text, const std::string& file, const ksim::ScenarioParams& params) {
              return info_of(ksim::load_scenario(text, file, params));
          },
          py::arg("text"), py::arg("file"), py::arg("params"));
    m.def("run_scenario",
          [](const std::string& text, const std::string& file, const std::string& image_path,
             const ksim::ScenarioParams& params) {
              const ksim::Scenario scenario = ksim::load_scenario(text, file, params);
              const ksim::ElfImage image = ksim::ElfImage::load(image_path);
              ksim::ScenarioResult result;
              std::string console;
              {
                  py::gil_scoped_release released;
                  ksim::Session session(image, ksim::SessionOptions{scenario.board});
                  result = ksim::run_scenario(session, scenario);
                  console = session.console_text();
              }
              return result_of(scenario, result, console);
          },
          py::arg("text"), py::arg("file"), py::arg("image_path"), py::arg("params"));
    m.def("scenario_is_board_option", [](const std::string& name) { return ksim::is_board_option(name); });
    m.def("scenario_board_option_names", [] {
        std::vector<std::string> names;
        for (const auto name : ksim::board_option_names()) names.emplace_back(name);
        return names;
    });
}

}  // namespace kelvane_py
