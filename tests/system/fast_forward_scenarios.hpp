#pragma once
// The scenarios every exactness check runs: the firmware in its situations, the driver probe,
// and the loops of poll_loops.elf (each entered with its number in r0).
#include <ostream>
#include <string>
#include <vector>

#include "session/virtual_board.hpp"

namespace kelvane_test {

const std::string kLoopImage = std::string(KELVANE_TEST_IMAGE_DIR) + "/poll_loops.elf";
const std::string kBlinkyImage = std::string(KELVANE_TEST_IMAGE_DIR) + "/nop_blinky.elf";

// Most: the run is mostly waiting, and most of it is skipped.
enum class Skips { Most, Some, None };

struct Scenario {
    const char* name;
    std::string image;
    ksim::VirtualBoardOptions options;
    double seconds;
    Skips skips;
    int entry = -1;              // r0 after reset (poll_loops.elf's scenario number)
    bool record_memory = false;  // the bus record holds SRAM and flash accesses too
    // Without a bus record: a counting loop's plan is kept from one instruction run to the next
    // only then (a record needs each run's accesses measured).
    bool record_bus = true;
};

inline void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::vector<Scenario> scenarios();

}  // namespace kelvane_test
