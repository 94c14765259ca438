#include "runner/board_monitor.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "gdb/encoding.hpp"

namespace ksim {

std::vector<std::uint8_t> unescape_typed(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const char e = text[++i];
            if (e == 'r') {
                c = '\r';
            } else if (e == 'n') {
                c = '\n';
            } else if (e == 't') {
                c = '\t';
            } else if (e == 'x' && i + 2 < text.size() && gdb::hex_digit(text[i + 1]) && gdb::hex_digit(text[i + 2])) {
                c = static_cast<char>(*gdb::hex_digit(text[i + 1]) << 4 | *gdb::hex_digit(text[i + 2]));
                i += 2;
            } else {
                c = e;  // "\\" and any other escaped character stand for themselves
            }
        }
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    return bytes;
}

gdb::Monitor board_monitor(Session& session) {
    gdb::Monitor monitor;
    Board& board = session.board().board;
    monitor.add("reset", "reset", "whole-board system reset; the core waits at the reset vector", [&session, &board](std::string_view) {
        session.mark_changed_outside("a monitor reset");
        board.reset();
        return fmt::format("board reset: pc=0x{:08x} sp=0x{:08x}", board.cpu.pc(), board.cpu.reg(13));
    });
    monitor.add("time", "time", "board time and core cycles", [&session](std::string_view) {
        return fmt::format("board time {}, {} cycles", format_time(session.now()), session.cycles());
    });
    monitor.add("temp", "temp C", "the sensor measures C degrees (-55 to 125) from now on", [&session](std::string_view args) {
        double celsius = 0;
        const auto [end, ec] = std::from_chars(args.data(), args.data() + args.size(), celsius);
        if (args.empty() || ec != std::errc{} || end != args.data() + args.size() || !std::isfinite(celsius) ||
            celsius < Ds18b20::kMinCelsius || celsius > Ds18b20::kMaxCelsius)
            return fmt::format("temp: '{}' is not a temperature from -55 to 125", args);
        session.set_temperature(celsius);
        return fmt::format("sensor at {} C from {}", celsius, format_time(session.now()));
    });
    monitor.add("unplug", "unplug", "disconnect the sensor", [&session](std::string_view) {
        session.unplug_sensor();
        return fmt::format("sensor unplugged at {}", format_time(session.now()));
    });
    monitor.add("plug", "plug", "connect the sensor; it powers up afresh", [&session](std::string_view) {
        session.plug_sensor();
        return fmt::format("sensor plugged in at {}", format_time(session.now()));
    });
    monitor.add("console", "console TEXT", "type TEXT into the console (\\r, \\n, \\t, \\\\, \\xNN)",
                [&session](std::string_view args) {
                    const auto bytes = unescape_typed(args);
                    session.console_write(bytes);
                    return fmt::format("{} byte(s) typed at {}", bytes.size(), format_time(session.now()));
                });
    monitor.add("press", "press [MS]", "press the user button B1 now for MS ms (default 200)", [&session](std::string_view args) {
        double ms = 200;
        if (!args.empty()) {
            const auto [end, ec] = std::from_chars(args.data(), args.data() + args.size(), ms);
            if (ec != std::errc{} || end != args.data() + args.size() || !std::isfinite(ms) || ms <= 0 || ms > 1e9)
                return fmt::format("press: '{}' is not a time in ms", args);
        }
        session.press_button(static_cast<Picos>(std::llround(ms * 1e9)));
        return fmt::format("button B1 pressed for {} ms at {}", ms, format_time(session.now()));
    });
    return monitor;
}

}  // namespace ksim
