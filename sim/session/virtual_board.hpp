#pragma once
// The board with what is wired to it: a DS18B20 on the 1-Wire line, the console terminal on
// PA9/PA10, voltage sources on pins for the ADC, and optionally a waveform trace. The chip's die
// is at the sensor's temperature (its constant or its profile). The runner and the system tests
// all use it, through the session.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "devices/console_terminal.hpp"
#include "devices/ds18b20.hpp"
#include "devices/temperature_profile.hpp"
#include "trace/vcd_writer.hpp"

namespace ksim {

// A voltage source on a pin (--analog PA1=1.65).
struct AnalogSource {
    char port;
    unsigned pin;
    double volts;
};

struct VirtualBoardOptions {
    BoardOptions board;
    bool sensor = true;
    double temperature_c = 21.5;
    std::optional<TemperatureProfile> profile;
    std::vector<Picos> unplug_at;
    std::vector<Picos> plug_at;
    Ds18b20Timing sensor_timing;
    double bit_error_rate = 0.0;
    std::uint64_t seed = 1;
    std::vector<std::uint8_t> console_input;
    std::uint32_t console_baud = 115200;  // the terminal's rate, 8N1
    bool flood = false;
    std::vector<AnalogSource> analog;
    // B1 pressed at a board time for a while.
    struct Press {
        Picos at;
        Picos hold;
    };
    std::vector<Press> presses;
};

class VirtualBoard {
public:
    VirtualBoard(const VirtualBoardOptions& options, const ElfImage& image);

    // Writes the 1-Wire line, PA9 and PA10 (and every driver on them) and every other pin that is
    // driven or changes as a VCD; call before running.
    void trace_to(std::ostream& out);
    void finish_trace();
    bool tracing() const { return vcd_ != nullptr; }

    // Bytes the terminal decodes, with the time each one was complete. Errors: bad frames one by
    // one, or once, when the board sends at another rate than the terminal's, that rate.
    void on_console_byte(std::function<void(std::uint8_t, Picos)> fn) { byte_listeners_.push_back(std::move(fn)); }
    void on_console_error(std::function<void(const std::string&)> fn);
    const std::string& console_text() const { return console_text_; }

    Cpu::Stop run_until(Picos t) { return board.run_until(t); }

    // The sensor, made (unplugged) now if the board was built without one, so that it can be
    // plugged in later.
    Ds18b20& sensor_part();

    Board board;
    std::unique_ptr<Ds18b20> sensor;
    ConsoleTerminal terminal;

private:
    std::function<double(Picos)> room_celsius() const;
    void make_sensor();

    VirtualBoardOptions options_;
    std::unique_ptr<VcdWriter> vcd_;
    std::string console_text_;
    std::vector<std::function<void(std::uint8_t, Picos)>> byte_listeners_;
};

}  // namespace ksim
