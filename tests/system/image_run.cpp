#include "image_run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

namespace kelvane_test {

std::string image_path(const std::string& name) { return std::string(KELVANE_TEST_IMAGE_DIR) + "/" + name + ".elf"; }

ImageRun::ImageRun(const std::string& name) : image(ksim::ElfImage::load(image_path(name))) {
    board.cpu.set_semihosting_output([this](int, std::string_view text) {
        for (char c : text) {
            if (!open) lines.push_back({board.now(), {}});
            open = c != '\n';
            if (open) lines.back().text.push_back(c);
        }
    });
    board.load(image);
}

std::uint32_t ImageRun::symbol_value(const char* name, unsigned index) {
    const auto address = image.symbol(name);
    EXPECT_TRUE(address.has_value()) << name;
    return address ? board.peek(*address + 4 * index, 4) : 0;
}

std::vector<std::string> ImageRun::texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

std::map<std::string, std::vector<std::pair<long long, char>>> read_vcd(const std::string& vcd) {
    std::map<std::string, std::string> names;
    const std::regex var("\\$var wire 1 (\\S+) (\\S+) \\$end");
    for (std::sregex_iterator it(vcd.begin(), vcd.end(), var), end; it != end; ++it) names[(*it)[1]] = (*it)[2];
    std::map<std::string, std::vector<std::pair<long long, char>>> changes;
    std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
    long long now = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '$') continue;
        if (line[0] == '#') {
            now = std::stoll(line.substr(1));
        } else if (names.count(line.substr(1))) {
            changes[names[line.substr(1)]].emplace_back(now, line[0]);
        }
    }
    return changes;
}

std::vector<std::string> command_lines(const std::string& command, int& status) {
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return lines;
    }
    std::string line;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    status = ::pclose(pipe);
    return lines;
}

}  // namespace kelvane_test
