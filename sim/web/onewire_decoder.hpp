#pragma once
// Decodes a 1-Wire line from its level changes alone, as a logic analyser does: a low of 480 us
// or more is a reset, the slave's low right after it its presence pulse, a shorter low a time
// slot (under 15 us a 1, longer a 0, whoever held it), eight slots a byte, least significant bit
// first. A transaction runs from a reset to the next reset or to 2 ms of idle line. The CRC-8
// is checked where the protocol puts one: a ROM code (Read ROM, Match ROM) and the scratchpad
// a Read Scratchpad returns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "time/scheduler.hpp"

namespace ksim::web {

struct OneWireTransaction {
    Picos start = 0, end = 0;
    bool reset = false;     // it began with a reset pulse
    bool presence = false;  // a slave answered it
    std::vector<std::uint8_t> bytes;
    unsigned extra_bits = 0;      // slots after the last whole byte
    std::vector<std::string> commands;  // the ROM and function commands, named
    std::optional<bool> crc_ok;   // empty: no CRC-carrying block was read whole
};

class OneWireDecoder {
public:
    static constexpr Picos kResetMin = 480 * kPsPerUs;
    static constexpr Picos kSlotOneMax = 15 * kPsPerUs;
    static constexpr Picos kIdleEnd = 2 * kPsPerMs;

    // Each change of the line, in time order.
    void edge(Picos time, bool high);
    // Ends a transaction that has been idle long enough by `now`.
    void idle(Picos now);
    // The last finished transaction and a count of them (to tell a new one from the same).
    const std::optional<OneWireTransaction>& last() const { return last_; }
    std::uint64_t finished() const { return finished_; }

private:
    void finish();
    void slot(bool bit);

    std::optional<OneWireTransaction> current_;
    std::optional<OneWireTransaction> last_;
    std::uint64_t finished_ = 0;
    bool high_ = true;
    Picos fell_ = 0;
    Picos reset_rose_ = kNever;  // the end of the current transaction's reset, until its presence
    Picos last_edge_ = 0;
    std::uint8_t byte_ = 0;
    unsigned bits_ = 0;
};

}  // namespace ksim::web
