#include "board/stm32f051.hpp"

#include <algorithm>
#include <tuple>

#include "soc/system_memory.hpp"

namespace ksim {

namespace {

// The USARTs' pins (STM32F051 datasheet, alternate function tables): PA9/PA10 and PB6/PB7 for
// USART1, PA2/PA3 and PA14/PA15 for USART2. Our firmware uses PA9, PA10 and PA2 (half-duplex).
struct UsartPin {
    char port;
    unsigned pin;
    unsigned af;
};
constexpr UsartPin kUsart1Tx[] = {{'A', 9, 1}, {'B', 6, 0}};
constexpr UsartPin kUsart1Rx[] = {{'A', 10, 1}, {'B', 7, 0}};
constexpr UsartPin kUsart2Tx[] = {{'A', 2, 1}, {'A', 14, 1}};
constexpr UsartPin kUsart2Rx[] = {{'A', 3, 1}, {'A', 15, 1}};

// The timers' channel pins (STM32F051x8 datasheet, alternate function tables of ports A and B,
// and PC6-PC9 as TIM3's on AF0). Timers by their index in Stm32f051::timers_: TIM1, 2, 3, 6, 14, 15,
// 16, 17.
struct TimerPin {
    unsigned timer;
    unsigned channel;
    bool complementary;  // CHxN
    char port;
    unsigned pin;
    unsigned af;
};
constexpr unsigned kTim1 = 0, kTim2 = 1, kTim3 = 2, kTim14 = 4, kTim15 = 5, kTim16 = 6, kTim17 = 7;
constexpr TimerPin kTimerPins[] = {
    {kTim1, 1, false, 'A', 8, 2},   {kTim1, 2, false, 'A', 9, 2},   {kTim1, 3, false, 'A', 10, 2},
    {kTim1, 4, false, 'A', 11, 2},  {kTim1, 1, true, 'A', 7, 2},    {kTim1, 1, true, 'B', 13, 2},
    {kTim1, 2, true, 'B', 0, 2},    {kTim1, 2, true, 'B', 14, 2},   {kTim1, 3, true, 'B', 1, 2},
    {kTim1, 3, true, 'B', 15, 2},   {kTim2, 1, false, 'A', 0, 2},   {kTim2, 1, false, 'A', 5, 2},
    {kTim2, 1, false, 'A', 15, 2},  {kTim2, 2, false, 'A', 1, 2},   {kTim2, 2, false, 'B', 3, 2},
    {kTim2, 3, false, 'A', 2, 2},   {kTim2, 3, false, 'B', 10, 2},  {kTim2, 4, false, 'A', 3, 2},
    {kTim2, 4, false, 'B', 11, 2},  {kTim3, 1, false, 'A', 6, 1},   {kTim3, 1, false, 'B', 4, 1},
    {kTim3, 1, false, 'C', 6, 0},   {kTim3, 2, false, 'A', 7, 1},   {kTim3, 2, false, 'B', 5, 1},
    {kTim3, 2, false, 'C', 7, 0},   {kTim3, 3, false, 'B', 0, 1},   {kTim3, 3, false, 'C', 8, 0},
    {kTim3, 4, false, 'B', 1, 1},   {kTim3, 4, false, 'C', 9, 0},   {kTim14, 1, false, 'A', 4, 4},
    {kTim14, 1, false, 'A', 7, 4},  {kTim14, 1, false, 'B', 1, 0},  {kTim15, 1, false, 'A', 2, 0},
    {kTim15, 1, false, 'B', 14, 1}, {kTim15, 2, false, 'A', 3, 0},  {kTim15, 2, false, 'B', 15, 1},
    {kTim15, 1, true, 'B', 15, 3},  {kTim16, 1, false, 'A', 6, 5},  {kTim16, 1, false, 'B', 8, 2},
    {kTim16, 1, true, 'B', 6, 2},   {kTim17, 1, false, 'A', 7, 5},  {kTim17, 1, false, 'B', 9, 2},
    {kTim17, 1, true, 'B', 7, 2},
};

// ADC_IN0-15: PA0-PA7, PB0, PB1, PC0-PC5.
struct AnalogPin {
    char port;
    unsigned pin;
};
constexpr AnalogPin kAdcPins[16] = {{'A', 0}, {'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'A', 5},
                                    {'A', 6}, {'A', 7}, {'B', 0}, {'B', 1}, {'C', 0}, {'C', 1},
                                    {'C', 2}, {'C', 3}, {'C', 4}, {'C', 5}};
// The pad's level when the pin drives it (VDDIO taken equal to VDDA).
constexpr double kVdd = Adc::kDefaultVdda;

// The timers and USARTs keep their addresses in their configurations; the memory map is the
// chip's one table of them.
static_assert(timers::kTim1.base == memmap::kTim1 && timers::kTim2.base == memmap::kTim2 &&
              timers::kTim3.base == memmap::kTim3 && timers::kTim6.base == memmap::kTim6 &&
              timers::kTim14.base == memmap::kTim14 && timers::kTim15.base == memmap::kTim15 &&
              timers::kTim16.base == memmap::kTim16 && timers::kTim17.base == memmap::kTim17);
static_assert(Usart::kUsart1Base == memmap::kUsart1 && Usart::kUsart2Base == memmap::kUsart2);

}  // namespace

Stm32f051::Stm32f051(const ChipOptions& options) : Stm32f051(options, {}, Unconnected{}) { connect(options); }

Stm32f051::Stm32f051(const ChipOptions& options, std::span<const PinNets::Given> board_nets, Unconnected)
    : system_memory(system_memory_loader()),
      pins(scheduler, board_nets),
      syscfg(bus, options.boot, &diag),
      usart1("USART1", scheduler, clocks, diag, cpu.interrupts(), dma,
             Usart::Wiring{irq::kUsart1, DmaRequest::Usart1Tx, DmaRequest::Usart1Rx}),
      usart2("USART2", scheduler, clocks, diag, cpu.interrupts(), dma,
             Usart::Wiring{irq::kUsart2, DmaRequest::Usart2Tx, DmaRequest::Usart2Rx}),
      ports_{{{'A', 0, &gpioa, ClockGate::GpioA},
              {'B', 1, &gpiob, ClockGate::GpioB},
              {'C', 2, &gpioc, ClockGate::GpioC},
              {'D', 3, &gpiod, ClockGate::GpioD},
              {'F', 5, &gpiof, ClockGate::GpioF}}},
      timers_{{{&tim1, ClockGate::Tim1, Dbgmcu::APB2_FZ_DBG_TIM1_STOP},
               {&tim2, ClockGate::Tim2, Dbgmcu::APB1_FZ_DBG_TIM2_STOP},
               {&tim3, ClockGate::Tim3, Dbgmcu::APB1_FZ_DBG_TIM3_STOP},
               {&tim6, ClockGate::Tim6, Dbgmcu::APB1_FZ_DBG_TIM6_STOP},
               {&tim14, ClockGate::Tim14, Dbgmcu::APB1_FZ_DBG_TIM14_STOP},
               {&tim15, ClockGate::Tim15, Dbgmcu::APB2_FZ_DBG_TIM15_STOP},
               {&tim16, ClockGate::Tim16, Dbgmcu::APB2_FZ_DBG_TIM16_STOP},
               {&tim17, ClockGate::Tim17, Dbgmcu::APB2_FZ_DBG_TIM17_STOP}}} {}

void Stm32f051::connect(const ChipOptions& options) {
    diag.set_strict(options.strict);
    cpu.fast_forward().set_enabled(options.fast_forward);
    rcc.set_hse_fails(options.hse_fails);
    if (options.hse_fail_at != kNever) rcc.fail_hse_at(options.hse_fail_at);
    system_memory.resize(memmap::kSystemMemorySize, 0xFF);
    map_blocks();
    wire_pins();
    wire_timers();
    wire_adc();
    wire_exti();
    wire_resets_and_power();
    power_on_reset();
}

void Stm32f051::map_blocks() {
    bus.add_memory("flash", memmap::kFlashBase, flash, false);
    bus.add_memory("SRAM", memmap::kSramBase, sram, true);
    bus.add_memory("system memory", memmap::kSystemMemoryBase, system_memory, false);

    // A block held in reset takes no access, like one whose clock is off.
    auto gate = [this](ClockGate g) { return [this, g] { return rcc.clocked(g); }; };
    bus.add_peripheral(Rcc::kBase, rcc);
    bus.add_peripheral(FlashInterface::kBase, flash_interface);
    bus.add_peripheral(Syscfg::kBase, syscfg, gate(ClockGate::Syscfg));
    bus.add_peripheral(Exti::kBase, exti);
    for (const Port& port : ports_)
        bus.add_peripheral(memmap::gpio(port.letter), *port.gpio, gate(port.gate));
    bus.add_peripheral(Dma::kBase, dma, gate(ClockGate::Dma1));
    bus.add_peripheral(Usart::kUsart1Base, usart1, gate(ClockGate::Usart1));
    bus.add_peripheral(Usart::kUsart2Base, usart2, gate(ClockGate::Usart2));
    bus.add_peripheral(Crc::kBase, crc, gate(ClockGate::Crc));
    bus.add_peripheral(Pwr::kBase, pwr, gate(ClockGate::Pwr));
    bus.add_peripheral(Wwdg::kBase, wwdg, gate(ClockGate::Wwdg));
    // The IWDG runs from the LSI and the debug unit answers the debugger: neither has a gate.
    bus.add_peripheral(Iwdg::kBase, iwdg);
    bus.add_peripheral(Dbgmcu::kBase, dbgmcu);
    for (const TimerSlot& t : timers_) bus.add_peripheral(t.timer->config().base, *t.timer, gate(t.gate));
    bus.add_peripheral(Adc::kBase, adc, gate(ClockGate::Adc));
    for (const memmap::NamedBlock& block : memmap::kUnmodelledBlocks) {
        unmodelled.push_back(std::make_unique<UnmodelledBlock>(block.name, block.base, memmap::kBlockSize, diag));
        bus.add_peripheral(block.base, *unmodelled.back());
    }
}

void Stm32f051::wire_pins() {
    for (const Port& port : ports_)
        for (unsigned n = 0; n < GpioPort::kPins; ++n)
            if (Net* net = pins.at(port.letter, n)) port.gpio->attach(n, *net);

    // Each pin's port resolved once: the TX output runs on every bit.
    struct AfPin {
        GpioPort* gpio;
        unsigned pin, af;
    };
    auto resolve = [this](const UsartPin (&pins)[2]) {
        std::array<AfPin, 2> out{};
        for (unsigned i = 0; i < 2; ++i) out[i] = AfPin{&gpio(pins[i].port), pins[i].pin, pins[i].af};
        return out;
    };
    for (const auto& [usart_binding, tx_binding, rx_binding] :
         {std::tuple{&usart1, resolve(kUsart1Tx), resolve(kUsart1Rx)},
          std::tuple{&usart2, resolve(kUsart2Tx), resolve(kUsart2Rx)}}) {
        // Named copies: clang 14 cannot capture structured bindings.
        Usart* usart = usart_binding;
        const auto tx = tx_binding;
        usart->set_tx_output([tx](Drive d) {
            for (const AfPin& p : tx) p.gpio->set_af_output(p.pin, p.af, d);
        });
        for (const AfPin& p : rx_binding) p.gpio->on_af_input(p.pin, p.af, [usart](bool high) { usart->rx_pin_input(high); });
        // Half-duplex: the receiver listens on the TX pin.
        for (const AfPin& p : tx) p.gpio->on_af_input(p.pin, p.af, [usart](bool high) { usart->tx_pin_input(high); });
    }

    for (Net* net : pins.all())
        net->on_contention([this](const std::string& name) {
            diag.report(Finding::Contention, "a push-pull high fights a low on net " + name);
        });
}

GpioPort& Stm32f051::gpio(char port) {
    return *std::find_if(ports_.begin(), ports_.end(), [port](const Port& p) { return p.letter == port; })->gpio;
}

void Stm32f051::wire_timers() {
    for (unsigned t = 0; t < timers_.size(); ++t) {
        Timer& timer = *timers_[t].timer;
        for (unsigned ch = 1; ch <= timer.config().channels; ++ch) {
            for (const bool complementary : {false, true}) {
                // The channel's output goes to every pin that can carry it; each pin shows it
                // while its AFR selects it.
                std::vector<std::pair<GpioPort*, TimerPin>> outs;
                for (const TimerPin& p : kTimerPins)
                    if (p.timer == t && p.channel == ch && p.complementary == complementary)
                        outs.emplace_back(&gpio(p.port), p);
                if (outs.empty()) continue;
                auto drive = [outs](Drive d) {
                    for (const auto& [port, p] : outs) port->set_af_output(p.pin, p.af, d);
                };
                if (complementary) timer.set_complementary_output(ch, drive);
                else timer.set_output(ch, drive);
            }
        }
        for (const TimerPin& p : kTimerPins)
            if (p.timer == t && !p.complementary)
                gpio(p.port).on_af_input(p.pin, p.af, [&timer, ch = p.channel](bool high) { timer.channel_input(ch, high); });

        rcc.on_peripheral_reset(timers_[t].gate, [&timer] { timer.reset(); });
        rcc.on_clock_change(timers_[t].gate, [&timer](bool on) { timer.set_clocked(on); });
        auto acknowledge = [this, &timer](DmaRequest r) {
            dma.on_acknowledge(r, [&timer, r](bool) { timer.dma_acknowledged(r); });
        };
        if (timer.config().up_request) acknowledge(*timer.config().up_request);
        for (const auto& r : timer.config().cc_request)
            if (r) acknowledge(*r);
    }
}

void Stm32f051::wire_adc() {
    adc.set_pin_volts([this](unsigned channel) {
        const AnalogPin p = kAdcPins[channel];
        GpioPort& port = gpio(p.port);
        // A pin that drives its pad shows its output level; otherwise the source on it.
        switch (port.drive(p.pin)) {
            case Drive::High: return kVdd;
            case Drive::Low: return 0.0;
            case Drive::Release: break;
        }
        return pin_volts_[static_cast<unsigned>(p.port - 'A')][p.pin];
    });
    adc.set_pin_analog([this](unsigned channel) { return gpio(kAdcPins[channel].port).analog(kAdcPins[channel].pin); });
    adc.set_hsi14_running([this] { return rcc.hsi14_ready(); });
    adc.set_hsi14_request([this](bool wanted) { rcc.request_hsi14(wanted); }, [this] { return rcc.hsi14_on(); });
    rcc.on_hsi14_change([this] { adc.clock_changed(); });
    rcc.on_peripheral_reset(ClockGate::Adc, [this] { adc.reset(); });
    rcc.on_clock_change(ClockGate::Adc, [this](bool on) { adc.set_clocked(on); });
    dma.on_acknowledge(DmaRequest::Adc, [this](bool end_of_transfer) { adc.dma_acknowledged(end_of_transfer); });
    // EXTSEL: TRG0 TIM1_TRGO, TRG1 TIM1_CC4, TRG2 TIM2_TRGO, TRG3 TIM3_TRGO, TRG4 TIM15_TRGO.
    adc.connect_trigger(0, tim1.trgo());
    adc.connect_trigger(1, tim1.cc_event(4));
    adc.connect_trigger(2, tim2.trgo());
    adc.connect_trigger(3, tim3.trgo());
    adc.connect_trigger(4, tim15.trgo());
}

void Stm32f051::set_pin_volts(char port, unsigned pin, double volts) {
    pin_volts_.at(static_cast<unsigned>(port - 'A')).at(pin) = volts;
}

void Stm32f051::wire_exti() {
    exti.set_event_output([this] { cpu.signal_event(); });
    for (const Port& port : ports_)
        port.gpio->set_input_listener([this, code = port.exti_code](unsigned pin, bool high) {
            if (syscfg.exti_port(pin) == code) exti.set_input(pin, high);
        });
    syscfg.on_exti_selection([this] {
        for (unsigned line = 0; line < GpioPort::kPins; ++line) refresh_exti_line(line);
    });
}

void Stm32f051::refresh_exti_line(unsigned line) {
    const unsigned code = syscfg.exti_port(line);
    const auto port = std::find_if(ports_.begin(), ports_.end(), [code](const Port& p) { return p.exti_code == code; });
    exti.set_input(line, port != ports_.end() && port->gpio->level(line));
}

void Stm32f051::wire_resets_and_power() {
    cpu.set_flash_wait_states([this] { return flash_interface.wait_states(); });
    cpu.set_flash_prefetch([this] { return flash_interface.prefetch_enabled(); });
    flash_interface.watch(clocks);
    rcc.set_interrupt_lines(cpu.interrupts());
    rcc.on_peripheral_reset(ClockGate::Syscfg, [this] { syscfg.reset(); });
    for (const Port& port : ports_) rcc.on_peripheral_reset(port.gate, [gpio = port.gpio] { gpio->reset(); });
    rcc.on_peripheral_reset(ClockGate::Usart1, [this] { usart1.reset(); });
    rcc.on_peripheral_reset(ClockGate::Usart2, [this] { usart2.reset(); });
    rcc.on_peripheral_reset(ClockGate::Wwdg, [this] { wwdg.reset(); });
    rcc.on_clock_change(ClockGate::Wwdg, [this](bool on) { wwdg.set_clocked(on); });
    rcc.on_peripheral_reset(ClockGate::Pwr, [this] { pwr.reset(); });
    rcc.on_clock_change(ClockGate::Dma1, [this](bool on) { dma.set_clocked(on); });
    rcc.on_clock_change(ClockGate::Usart1, [this](bool on) { usart1.set_clocked(on); });
    rcc.on_clock_change(ClockGate::Usart2, [this](bool on) { usart2.set_clocked(on); });
    usart1.set_kernel_clock([this] { return rcc.usart1_clock_hz(); });
    dma.set_remap([this](DmaRequest r) { return syscfg.dma_remapped(r); });

    reset_blocks_ = {&flash_interface, &syscfg, &exti, &gpioa, &gpiob, &gpioc, &gpiod, &gpiof, &dma,
                     &usart1,          &usart2, &crc,  &iwdg,  &wwdg,  &adc};
    for (const TimerSlot& t : timers_) reset_blocks_.push_back(t.timer);

    cpu.set_on_system_reset([this] { system_reset(requested_reset_.value_or(ResetCause::Software)); });
    cpu.set_sleep_listener([this](bool asleep) {
        const bool deep = (cpu.exceptions().scr() & ExceptionController::kScrSleepDeep) != 0;
        pwr.core_sleep(asleep, deep, exti.pending() != 0);
    });
    pwr.set_mode_listener([this](Pwr::Mode mode) { low_power_mode(mode); });
    pwr.set_standby_wakeup([this] { request_reset(ResetCause::Standby); });
    pins('A', 0).subscribe([this](bool high) { pwr.wakeup_pin(1, high); });
    pins('C', 13).subscribe([this](bool high) { pwr.wakeup_pin(2, high); });
}

void Stm32f051::low_power_mode(Pwr::Mode mode) {
    switch (mode) {
        case Pwr::Mode::Run:
        case Pwr::Mode::Sleep: rcc.leave_stop(); return;
        case Pwr::Mode::Stop: rcc.enter_stop(); return;
        case Pwr::Mode::Standby:
            // The core domain powers down: every block but the IWDG and PWR loses its state and
            // the core sleeps with nothing left to wake it; a wake-up pin or the IWDG resets the chip.
            rcc.system_reset(ResetCause::Standby);
            if (iwdg.running()) rcc.hold_lsi_on();
            rcc.enter_stop();
            for (Peripheral* p : reset_blocks_)
                if (p != &iwdg) p->reset();
            cpu.reset_private_peripherals();
            return;
    }
}

void Stm32f051::reset_peripherals() {
    for (Peripheral* p : reset_blocks_) p->reset();
}

void Stm32f051::load(const ElfImage& image) {
    image.place(flash, sram);
    power_on_reset();
}

void Stm32f051::power_on_reset() {
    requested_reset_.reset();
    rcc.reset();
    pwr.power_on_reset();
    dbgmcu.reset();
    reset_peripherals();
    cpu.reset_private_peripherals();
    cpu.reset();
}

void Stm32f051::system_reset(ResetCause cause) {
    requested_reset_.reset();
    rcc.system_reset(cause);
    pwr.reset();
    reset_peripherals();
    cpu.reset_private_peripherals();
    cpu.reset();
}

void Stm32f051::request_reset(ResetCause cause) {
    if (!requested_reset_) requested_reset_ = cause;
    cpu.request_system_reset();
}

void Stm32f051::set_debug_halt(bool halted) {
    iwdg.set_frozen(halted && (dbgmcu.apb1_freeze() & Dbgmcu::APB1_FZ_DBG_IWDG_STOP) != 0);
    wwdg.set_frozen(halted && (dbgmcu.apb1_freeze() & Dbgmcu::APB1_FZ_DBG_WWDG_STOP) != 0);
    for (const TimerSlot& t : timers_)
        t.timer->set_frozen(halted && ((t.timer->config().apb2 ? dbgmcu.apb2_freeze() : dbgmcu.apb1_freeze()) & t.freeze) != 0);
}

Cpu::Stop Stm32f051::run_until(Picos until) {
    if (cpu.exited()) return Cpu::Stop::Exited;
    if (cpu.locked_up()) return Cpu::Stop::Lockup;
    if (cpu.now() >= until) return Cpu::Stop::Deadline;
    // The core runs the events on its way, each at the first instruction boundary at or after it.
    const Cpu::Stop stop = cpu.run_until(until);
    scheduler.run_until(cpu.now());
    return stop;
}

std::uint32_t Stm32f051::peek(std::uint32_t address, unsigned width) {
    const std::uint8_t* p = bus.host(address, width);
    if (p == nullptr) return 0;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace ksim
