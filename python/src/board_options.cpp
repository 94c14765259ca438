#include "board_options.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <map>
#include <string_view>

#include "soc/adc.hpp"

namespace kelvane_py {

namespace py = pybind11;
using ksim::Picos;
using ksim::SessionError;

namespace {

// Board times as kelvane-sim takes them: seconds, up to what picoseconds hold with room to spare.
constexpr double kMaxSeconds = 1e6;

template <typename T>
T value_of(std::string_view name, const py::handle& value, const char* what) {
    // A bool is an int in Python; a flag given 1 or a number given True is a slip worth naming.
    const bool is_bool = py::isinstance<py::bool_>(value);
    if constexpr (std::is_same_v<T, bool>) {
        if (!is_bool) throw py::type_error(fmt::format("option '{}' takes True or False, not {}", name, what));
    } else if (is_bool) {
        throw py::type_error(fmt::format("option '{}' takes {}, not a bool", name, what));
    }
    try {
        return value.cast<T>();
    } catch (const py::cast_error&) {
        throw py::type_error(fmt::format("option '{}' takes {}, not {}", name, what,
                                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>()));
    }
}

double number_within(std::string_view name, const py::handle& value, double low, double high) {
    const double number = value_of<double>(name, value, "a number");
    if (!std::isfinite(number) || number < low || number > high)
        throw SessionError(fmt::format("option '{}': {} is outside {} to {}", name, number, low, high));
    return number;
}

Picos seconds(std::string_view name, const py::handle& value) {
    return static_cast<Picos>(std::llround(number_within(name, value, 0, kMaxSeconds) * 1e12));
}

Picos microseconds(std::string_view name, const py::handle& value) {
    return static_cast<Picos>(std::llround(number_within(name, value, 0, 1e6) * 1e6));
}

std::vector<Picos> times(std::string_view name, const py::handle& value) {
    std::vector<Picos> result;
    for (const py::handle item : value_of<py::iterable>(name, value, "a list of board times in seconds"))
        result.push_back(seconds(name, item));
    return result;
}

ksim::AnalogSource analog_source(const py::handle& pin, const py::handle& volts) {
    const std::string name = value_of<std::string>("analog", pin, "pin names (\"PA1\")");
    const auto parsed = ksim::parse_pin(name);
    if (!parsed) throw SessionError(fmt::format("option 'analog': '{}' is not a pin of the STM32F051R8", name));
    return {parsed->first, parsed->second, number_within("analog " + name, volts, 0, ksim::Adc::kDefaultVdda)};
}

using Setter = std::function<void(BoardOptions&, std::string_view, const py::handle&)>;

const std::map<std::string_view, Setter>& setters() {
    static const std::map<std::string_view, Setter> table = {
        {"temp",
         [](BoardOptions& o, auto name, auto v) { o.session.board.temperature_c = number_within(name, v, -55, 125); }},
        {"temp_profile",
         [](BoardOptions& o, auto name, auto v) {
             try {
                 o.session.board.profile = ksim::TemperatureProfile::parse_csv(value_of<std::string>(name, v, "a path"));
             } catch (const ksim::ProfileError& e) {
                 throw SessionError(fmt::format("option 'temp_profile': {}", e.what()));
             }
         }},
        {"sensor", [](BoardOptions& o, auto name, auto v) { o.session.board.sensor = value_of<bool>(name, v, "a flag"); }},
        {"seed",
         [](BoardOptions& o, auto name, auto v) {
             o.session.board.seed = value_of<std::uint64_t>(name, v, "a whole number from 0 to 2**64 - 1");
         }},
        {"hse_fail",
         [](BoardOptions& o, auto name, auto v) { o.session.board.board.hse_fails = value_of<bool>(name, v, "a flag"); }},
        {"hse_fail_at", [](BoardOptions& o, auto name, auto v) { o.session.board.board.hse_fail_at = seconds(name, v); }},
        {"boot",
         [](BoardOptions& o, auto name, auto v) {
             const std::string boot = value_of<std::string>(name, v, "\"flash\" or \"system\"");
             if (boot != "flash" && boot != "system")
                 throw SessionError(fmt::format("option 'boot': '{}' is neither \"flash\" nor \"system\"", boot));
             o.session.board.board.boot = boot == "system" ? ksim::BootMode::SystemMemory : ksim::BootMode::MainFlash;
         }},
        {"fast_forward",
         [](BoardOptions& o, auto name, auto v) { o.session.board.board.fast_forward = value_of<bool>(name, v, "a flag"); }},
        {"strict", [](BoardOptions& o, auto name, auto v) { o.session.board.board.strict = value_of<bool>(name, v, "a flag"); }},
        {"presence_high_us",
         [](BoardOptions& o, auto name, auto v) {
             o.session.board.sensor_timing.tPDHIGH = microseconds(name, v);
         }},
        {"presence_low_us",
         [](BoardOptions& o, auto name, auto v) {
             o.session.board.sensor_timing.tPDLOW = microseconds(name, v);
         }},
        {"bit_error_rate",
         [](BoardOptions& o, auto name, auto v) { o.session.board.bit_error_rate = number_within(name, v, 0, 1); }},
        {"unplug_at", [](BoardOptions& o, auto name, auto v) { o.session.board.unplug_at = times(name, v); }},
        {"plug_at", [](BoardOptions& o, auto name, auto v) { o.session.board.plug_at = times(name, v); }},
        {"console_input",
         [](BoardOptions& o, auto name, auto v) {
             const std::string bytes = value_of<py::bytes>(name, v, "bytes");
             o.session.board.console_input.assign(bytes.begin(), bytes.end());
         }},
        {"flood", [](BoardOptions& o, auto name, auto v) { o.session.board.flood = value_of<bool>(name, v, "a flag"); }},
        {"analog",
         [](BoardOptions& o, auto name, auto v) {
             for (const auto& [pin, volts] : value_of<py::dict>(name, v, "a dict of pin names and volts"))
                 o.session.board.analog.push_back(analog_source(pin, volts));
         }},
        {"vcd", [](BoardOptions& o, auto name, auto v) { o.vcd_path = py::str(value_of<py::object>(name, v, "a path")); }},
    };
    return table;
}

}  // namespace

BoardOptions board_options(const py::dict& options) {
    BoardOptions result;
    if (options.contains("temp") && options.contains("temp_profile") && !options["temp"].is_none() &&
        !options["temp_profile"].is_none())
        throw SessionError("options 'temp' and 'temp_profile' exclude each other");
    for (const auto& [key, value] : options) {
        const std::string name = py::str(key);
        const auto setter = setters().find(name);
        if (setter == setters().end()) {
            std::string known;
            for (const auto& [option, _] : setters()) known += fmt::format("{}{}", known.empty() ? "" : ", ", option);
            throw SessionError(fmt::format("unknown option '{}' (the options are {})", name, known));
        }
        if (!value.is_none()) setter->second(result, name, value);  // None: the default
    }
    return result;
}

}  // namespace kelvane_py
