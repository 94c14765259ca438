#pragma once
// The STM32F0DISCOVERY with our sensor, around its STM32F051R8: LD4 (blue) on PC8 and LD3 (green)
// on PC9, the user button B1 on PA0 with its pull-down, the 8 MHz crystal on HSE, the DS18B20's
// 1-Wire line on PA2 with its 4.7 kOhm pull-up, and the console's lines on PA9 and PA10.
#include "board/stm32f051.hpp"
#include "devices/led.hpp"
#include "devices/push_button.hpp"

namespace ksim {

// The crystal's failures are the board's; the rest chooses how the chip runs.
using BoardOptions = ChipOptions;

class DiscoveryBoard : public Stm32f051 {
public:
    explicit DiscoveryBoard(const BoardOptions& options = {});

    // The user button B1: held down or let go now; or pressed at `at` for `duration`.
    void set_button(bool pressed) { button.set(pressed); }
    void press_button(Picos at, Picos duration) { button.press(at, duration); }

    // The nets our firmware uses keep their names: the 1-Wire line is PA2's net.
    Net& onewire;     // PA2, open drain with the external pull-up
    Net& console_tx;  // PA9 to the terminal
    Net& console_rx;  // PA10 from the terminal

    Led ld3{"LD3 green", pins('C', 9)};
    Led ld4{"LD4 blue", pins('C', 8)};
    PushButton button{"B1", scheduler, pins('A', 0)};
};

}  // namespace ksim
