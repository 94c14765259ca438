#include "session/scenario_board_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "devices/ds18b20.hpp"
#include "session/session.hpp"
#include "soc/adc.hpp"

namespace ksim {

const std::vector<std::string_view>& board_option_names() {
    static const std::vector<std::string_view> names = {
        "temp",  "temp_profile", "sensor", "unplug_at", "plug_at",   "presence_high_us", "presence_low_us", "bit_error_rate",
        "seed",  "hse_fail",     "hse_fail_at", "boot", "flood", "strict", "fast_forward", "analog"};
    return names;
}

bool is_board_option(std::string_view name) {
    const auto& names = board_option_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// One duration or a list of them.
std::vector<Picos> durations(const YAML::Node& value, std::string_view what, const scenario_yaml::Reader& reader) {
    std::vector<Picos> out;
    if (!value.IsSequence()) return {reader.duration(value, what)};
    for (const auto& item : value) out.push_back(reader.duration(item, what));
    return out;
}

Picos microseconds(double us) { return static_cast<Picos>(std::llround(us * static_cast<double>(kPsPerUs))); }

}  // namespace

void apply_board_option(VirtualBoardOptions& options, const std::string& name, const YAML::Node& value,
                        const scenario_yaml::Reader& reader, const std::string& folder) {
    if (name == "temp") {
        options.temperature_c = reader.number(value, "temp", Ds18b20::kMinCelsius, Ds18b20::kMaxCelsius);
    } else if (name == "temp_profile") {
        std::filesystem::path path = reader.string(value, "temp_profile");
        if (path.is_relative()) path = std::filesystem::path(folder) / path;
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            reader.fail(value, fmt::format("temp_profile: no file {}", scenario_yaml::shown(path.string(), 160)));
        try {
            options.profile = TemperatureProfile::parse_csv(path.string());
        } catch (const std::exception& e) {
            reader.fail(value, fmt::format("temp_profile: {}", scenario_yaml::shown(e.what(), 160)));
        }
    } else if (name == "sensor") {
        options.sensor = reader.boolean(value, "sensor");
    } else if (name == "unplug_at") {
        options.unplug_at = durations(value, name, reader);
    } else if (name == "plug_at") {
        options.plug_at = durations(value, name, reader);
    } else if (name == "presence_high_us") {
        options.sensor_timing.tPDHIGH = microseconds(reader.number(value, name, 0, 1e6));
    } else if (name == "presence_low_us") {
        options.sensor_timing.tPDLOW = microseconds(reader.number(value, name, 0, 1e6));
    } else if (name == "bit_error_rate") {
        options.bit_error_rate = reader.number(value, name, 0, 1);
    } else if (name == "seed") {
        options.seed = reader.whole_number(value, name);
    } else if (name == "hse_fail") {
        options.board.hse_fails = reader.boolean(value, name);
    } else if (name == "hse_fail_at") {
        options.board.hse_fail_at = reader.duration(value, name);
    } else if (name == "boot") {
        const std::string boot = reader.string(value, name);
        if (boot != "flash" && boot != "system") reader.fail(value, fmt::format("boot must be flash or system, not '{}'", scenario_yaml::shown(boot)));
        options.board.boot = boot == "system" ? BootMode::SystemMemory : BootMode::MainFlash;
    } else if (name == "flood") {
        options.flood = reader.boolean(value, name);
    } else if (name == "strict") {
        options.board.strict = reader.boolean(value, name);
    } else if (name == "fast_forward") {
        options.board.fast_forward = reader.boolean(value, name);
    } else if (name == "analog") {
        // {PA1: 1.65, PC0: 0.4}
        if (!value.IsMap()) reader.fail(value, "analog must be a mapping of pins to volts (PA1: 1.65)");
        options.analog.clear();
        for (const auto& entry : value) {
            const auto pin = parse_pin(reader.pin(entry.first));
            options.analog.push_back({pin->first, pin->second, reader.number(entry.second, "volts", 0, Adc::kDefaultVdda)});
        }
    }
}

}  // namespace ksim
