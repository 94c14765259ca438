#include "gdb/monitor.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ksim::gdb {

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}
}  // namespace

void Monitor::add(std::string name, std::string usage, std::string help, Action action) {
    commands_.push_back(Command{std::move(name), std::move(usage), std::move(help), std::move(action)});
}

std::string Monitor::help() const {
    std::size_t width = 4;
    for (const auto& c : commands_) width = std::max(width, c.usage.size());
    std::string text = "monitor commands:\n";
    text += fmt::format("  {:<{}}  {}\n", "help", width, "this list");
    for (const auto& c : commands_) text += fmt::format("  {:<{}}  {}\n", c.usage, width, c.help);
    return text;
}

std::string Monitor::run(std::string_view line) const {
    line = trim(line);
    const std::string_view name = line.substr(0, line.find_first_of(" \t"));
    if (name.empty() || name == "help") return help();
    for (const auto& c : commands_) {
        if (c.name != name) continue;
        std::string text = c.action(trim(line.substr(name.size())));
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
        return text;
    }
    return fmt::format("unknown monitor command '{}'; 'monitor help' lists them\n", name);
}

}  // namespace ksim::gdb
