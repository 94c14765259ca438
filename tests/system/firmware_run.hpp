#pragma once
// Runs the real firmware image on the virtual board and keeps what the console showed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/virtual_board.hpp"

namespace kelvane_test {

struct ConsoleLine {
    std::string text;      // without the "\r\n"
    ksim::Picos first_byte;  // time the first byte was complete
    ksim::Picos end;         // time the "\n" was complete
};

class FirmwareRun {
public:
    explicit FirmwareRun(const ksim::VirtualBoardOptions& options = {});

    void run_for_seconds(double s);
    std::vector<ConsoleLine> lines() const;  // complete lines only
    const std::string& text() const { return vb.console_text(); }
    std::uint32_t symbol(const char* name) const;

    static const ksim::ElfImage& image();

    ksim::VirtualBoard vb;

private:
    std::vector<std::pair<std::uint8_t, ksim::Picos>> bytes_;
};

inline ksim::Picos seconds(double s) { return static_cast<ksim::Picos>(s * 1e12 + 0.5); }
inline double to_ms(ksim::Picos t) { return static_cast<double>(t) / 1e9; }

}  // namespace kelvane_test
