#pragma once
// A scenario's `board:` mapping: the options kelvane-sim takes on its command line, by the names
// kelvane.Board takes them (temp, bit_error_rate, presence_high_us, ...).
#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "session/scenario_yaml.hpp"

namespace ksim {

bool is_board_option(std::string_view name);
const std::vector<std::string_view>& board_option_names();

// Sets one option from its YAML value; `folder` is where a relative temp_profile path starts.
void apply_board_option(VirtualBoardOptions& options, const std::string& name, const YAML::Node& value,
                        const scenario_yaml::Reader& reader, const std::string& folder);

}  // namespace ksim
