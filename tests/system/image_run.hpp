#pragma once
// A test image (tests/images) on the board, with every semihosting line and the time it was
// written; and what the system tests read back from a VCD or a command's output.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.hpp"

namespace kelvane_test {

std::string image_path(const std::string& name);

struct ImageRun {
    explicit ImageRun(const std::string& name);
    std::uint32_t symbol_value(const char* name, unsigned index = 0);
    std::vector<std::string> texts() const;

    struct Line {
        ksim::Picos time;
        std::string text;
    };
    ksim::ElfImage image;
    ksim::Board board;
    std::vector<Line> lines;
    bool open = false;
};

// Signal changes of a VCD by signal name: (time in ns, value).
std::map<std::string, std::vector<std::pair<long long, char>>> read_vcd(const std::string& vcd);

// The lines a shell command writes (stderr too, if it says 2>&1), and its exit status.
std::vector<std::string> command_lines(const std::string& command, int& status);

}  // namespace kelvane_test
