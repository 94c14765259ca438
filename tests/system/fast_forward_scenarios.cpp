#include "fast_forward_scenarios.hpp"

#include "firmware_run.hpp"

namespace kelvane_test {

namespace {

using Options = ksim::VirtualBoardOptions;

Options firmware_options(void (*tweak)(Options&) = nullptr) {
    Options o;
    if (tweak) tweak(o);
    return o;
}

}  // namespace

std::vector<Scenario> scenarios() {
    const std::string firmware = KELVANE_FIRMWARE_ELF;
    const std::string probe = KELVANE_DRIVER_PROBE_ELF;
    ksim::VirtualBoardOptions typing;
    typing.console_input = {'p', 'o', 'l', 'l', '\r', 0x00, 0xFF, 'x'};
    std::vector<Scenario> table = {
        {"sensor", firmware, firmware_options(), 3.5, Skips::Most},
        {"no_sensor", firmware, firmware_options([](Options& o) { o.sensor = false; }), 3.5, Skips::Most},
        {"hot_plug", firmware, firmware_options([](Options& o) {
             o.unplug_at = {seconds(1.5)};
             o.plug_at = {seconds(2.6)};
         }),
         4.5, Skips::Most},
        {"bit_errors", firmware, firmware_options([](Options& o) {
             o.bit_error_rate = 0.01;
             o.seed = 3;
         }),
         3.5, Skips::Most},
        {"console_flood", firmware, firmware_options([](Options& o) { o.flood = true; }), 2.5, Skips::Most},
        {"dead_crystal", firmware, firmware_options([](Options& o) { o.board.hse_fails = true; }), 3.5, Skips::Most},
        {"system_memory_boot", firmware, firmware_options([](Options& o) { o.board.boot = ksim::BootMode::SystemMemory; }),
         3.5, Skips::Most},
        {"memory_record", firmware, firmware_options(), 0.15, Skips::Most, -1, true},
        {"driver_probe", probe, firmware_options(), 5.0, Skips::Some},
        {"driver_probe_no_sensor", probe, firmware_options([](Options& o) { o.sensor = false; }), 5.0, Skips::Some},
        {"flag_from_handler", kLoopImage, {}, 0.02, Skips::Most, 0, true},
        {"dma_counter", kLoopImage, {}, 0.02, Skips::Most, 1, true},
        {"systick_value", kLoopImage, {}, 0.02, Skips::None, 2, true},
        {"systick_countflag", kLoopImage, {}, 0.02, Skips::None, 3, true},
        {"rdr", kLoopImage, typing, 0.02, Skips::None, 4, true},
        {"store", kLoopImage, {}, 0.02, Skips::None, 5, true},
        {"counter", kLoopImage, {}, 0.02, Skips::Most, 6, true},
        {"sleep", kLoopImage, {}, 0.02, Skips::None, 7, true},
        {"unclocked", kLoopImage, {}, 0.005, Skips::None, 8, true},
        {"timer_flag", kLoopImage, {}, 0.02, Skips::Most, 9, true},
        {"timer_flag_unscheduled", kLoopImage, {}, 0.02, Skips::None, 10, true},
        {"adc_eoc", kLoopImage, {}, 0.02, Skips::Most, 11, true},
        {"timer_counter", kLoopImage, {}, 0.02, Skips::None, 12, true},
        {"delay_countdown", kLoopImage, {}, 0.02, Skips::Most, 13, true},
        {"delay_up_unsigned", kLoopImage, {}, 0.02, Skips::Most, 14, true},
        {"counter_wraps", kLoopImage, {}, 0.02, Skips::Most, 15, true},
        {"counter_signed", kLoopImage, {}, 0.02, Skips::Most, 16, true},
        {"counter_kept_in_memory", kLoopImage, {}, 0.02, Skips::Most, 17, true},
        {"counter_kept_in_memory_unrecorded", kLoopImage, {}, 0.02, Skips::Most, 17, false, false},
        {"dma_counted", kLoopImage, {}, 0.02, Skips::Most, 18, true},
        {"dma_counted_unrecorded", kLoopImage, {}, 0.02, Skips::Most, 18, false, false},
        {"timeout_expires", kLoopImage, {}, 0.02, Skips::Some, 19, true},
        {"counted_systick_value", kLoopImage, {}, 0.02, Skips::None, 20, true},
        {"store_through_pointer", kLoopImage, {}, 0.02, Skips::None, 21, true},
        {"blinky_nop_delays", kBlinkyImage, {}, 0.3, Skips::Most, -1, false},
        {"blinky_nop_delays_unrecorded", kBlinkyImage, {}, 0.3, Skips::Most, -1, false, false},
        {"sensor_unrecorded", firmware, firmware_options(), 3.5, Skips::Most, -1, false, false},
        {"console_flood_hot_plug", firmware, firmware_options([](Options& o) {
             o.flood = true;
             o.unplug_at = {seconds(0.9)};
             o.plug_at = {seconds(1.7)};
         }),
         2.5, Skips::Most},
        {"console_flood_unrecorded", firmware, firmware_options([](Options& o) { o.flood = true; }), 2.5, Skips::Most,
         -1, false, false},
    };
    return table;
}

}  // namespace kelvane_test
