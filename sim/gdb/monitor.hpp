#pragma once
// Monitor commands (GDB's `monitor LINE`, the qRcmd packet): a table of named actions, each
// with its usage and a line of help; `help` lists them.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ksim::gdb {

class Monitor {
public:
    // Gets the rest of the line after the command's name, trimmed; returns the text to show.
    using Action = std::function<std::string(std::string_view args)>;

    void add(std::string name, std::string usage, std::string help, Action action);
    // Runs one line; the text ends in a newline.
    std::string run(std::string_view line) const;
    std::string help() const;

private:
    struct Command {
        std::string name;
        std::string usage;
        std::string help;
        Action action;
    };
    std::vector<Command> commands_;
};

}  // namespace ksim::gdb
