#include "session/virtual_board.hpp"

#include <fmt/format.h>

namespace ksim {

namespace {
// One serial number for the board's sensor, so that every run shows the same ROM code.
constexpr std::uint64_t kSensorSerial = 0x0000'0B1E'5EED'01ULL;
}  // namespace

VirtualBoard::VirtualBoard(const VirtualBoardOptions& options, const ElfImage& image)
    : board(options.board),
      terminal(board.scheduler, board.console_tx, board.console_rx, options.console_baud),
      options_(options) {
    board.load(image);
    board.set_die_temperature(room_celsius());
    for (const AnalogSource& a : options.analog) board.set_pin_volts(a.port, a.pin, a.volts);
    for (const VirtualBoardOptions::Press& p : options.presses) board.press_button(p.at, p.hold);
    // A board without a sensor still has the part, unplugged, so that --plug can bring it in.
    if (options.sensor || !options.plug_at.empty()) {
        make_sensor();
        if (!options.sensor) sensor->disconnect_at(0);
        for (Picos t : options.unplug_at) sensor->disconnect_at(t);
        for (Picos t : options.plug_at) sensor->connect_at(t);
    }
    terminal.on_byte([this](std::uint8_t b) {
        console_text_.push_back(static_cast<char>(b));
        for (auto& fn : byte_listeners_) fn(b, board.scheduler.now());
    });
    if (!options.console_input.empty()) terminal.send(options.console_input);
    if (options.flood) terminal.start_flood(options.seed);
}

// The room's temperature, which the sensor measures and the chip's die sits at.
std::function<double(Picos)> VirtualBoard::room_celsius() const {
    if (options_.profile) return [profile = *options_.profile](Picos t) { return profile.at(t); };
    return [c = options_.temperature_c](Picos) { return c; };
}

void VirtualBoard::make_sensor() {
    sensor = std::make_unique<Ds18b20>(board.scheduler, board.onewire, kSensorSerial, options_.sensor_timing);
    sensor->set_temperature(room_celsius());
    if (options_.bit_error_rate > 0) sensor->set_read_bit_error_rate(options_.bit_error_rate, options_.seed);
}

Ds18b20& VirtualBoard::sensor_part() {
    if (!sensor) {
        make_sensor();
        sensor->disconnect_at(board.now());
    }
    return *sensor;
}

void VirtualBoard::on_console_error(std::function<void(const std::string&)> fn) {
    terminal.on_rate_mismatch([fn](std::uint32_t baud) {
        fn(fmt::format("the board sends at about {} Bd; try --console-baud {}", baud, baud));
    });
    terminal.on_error(std::move(fn));
}

void VirtualBoard::trace_to(std::ostream& out) {
    vcd_ = std::make_unique<VcdWriter>(out, board.scheduler);
    vcd_->add_net(board.onewire);
    vcd_->add_net(board.console_tx);
    vcd_->add_net(board.console_rx);
    // Every other pin, named after it, once something drives it or it changes.
    for (Net* net : board.pins.all())
        if (net != &board.onewire && net != &board.console_tx && net != &board.console_rx)
            vcd_->add_net(*net, false, true);
    vcd_->start();
}

void VirtualBoard::finish_trace() {
    if (vcd_) vcd_->finish();
}

}  // namespace ksim
