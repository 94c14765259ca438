#pragma once
// Typed reads of a scenario's YAML nodes: each refuses what it cannot take with a ScenarioError at
// the node's line and column. Numbers are read from the scalar's text, strictly (no ".inf", no
// trailing text), so that a file means the same to every reader.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "session/scenario.hpp"

namespace ksim::scenario_yaml {

// A user's text inside a message: control characters as \xNN, at most `longest` characters of it.
std::string shown(std::string_view text, std::size_t longest = 40);

class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const YAML::Mark& mark, const std::string& message) const;
    [[noreturn]] void fail(const YAML::Node& node, const std::string& message) const { fail(node.Mark(), message); }

    std::string string(const YAML::Node& node, std::string_view what) const;
    double number(const YAML::Node& node, std::string_view what, double low, double high) const;
    std::uint64_t whole_number(const YAML::Node& node, std::string_view what) const;
    bool boolean(const YAML::Node& node, std::string_view what) const;  // true/false or 1/0
    Picos duration(const YAML::Node& node, std::string_view what) const;
    // A pin of the package ("PC8", "pa0"), upper-cased.
    std::string pin(const YAML::Node& node) const;

    // Calls `each` for every key of a mapping in file order; refuses a node that is not a mapping,
    // a key given twice and a key not in `known`.
    void each_key(const YAML::Node& map, std::string_view what, const std::vector<std::string_view>& known,
                  const std::function<void(const std::string&, const YAML::Node& key, const YAML::Node& value)>& each) const;

    const std::string& file() const { return file_; }

private:
    std::string file_;
};

}  // namespace ksim::scenario_yaml
