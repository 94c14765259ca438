#include "board/board.hpp"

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

// The board's resistors: the 1-Wire pull-up our wiring asks for, and the weak pull-down that
// keeps the user button's pin low while the button is up.
constexpr std::uint32_t kOneWirePullUpOhms = 4'700;
constexpr std::uint32_t kButtonPullDownOhms = 220'000;

constexpr std::uint32_t kGpioBase = 0x4800'0000;
constexpr std::uint32_t kGpioStride = 0x400;

// Blocks of the STM32F051x8 (RM0091 memory map) the board does not model. They answer, name
// themselves on their first access and read as zero. COMP_CSR, inside SYSCFG, is SYSCFG's.
struct BlockAddress {
    const char* name;
    std::uint32_t base;
};
constexpr BlockAddress kUnmodelledBlocks[] = {
    {"TIM2", 0x4000'0000},  {"TIM3", 0x4000'0400},  {"TIM6", 0x4000'1000},  {"TIM14", 0x4000'2000},
    {"RTC", 0x4000'2800},   {"SPI2", 0x4000'3800},  {"I2C1", 0x4000'5400},  {"I2C2", 0x4000'5800},
    {"DAC", 0x4000'7400},   {"CEC", 0x4000'7800},   {"ADC", 0x4001'2400},   {"TIM1", 0x4001'2C00},
    {"SPI1", 0x4001'3000},  {"TIM15", 0x4001'4000}, {"TIM16", 0x4001'4400}, {"TIM17", 0x4001'4800},
    {"TSC", 0x4002'4000},
};
constexpr std::uint32_t kUnmodelledBlockSize = 0x400;

}  // namespace

Board::Board(const BoardOptions& options)
    : system_memory(system_memory_loader()),
      syscfg(bus, options.boot, &diag),
      usart1("USART1", scheduler, clocks, diag, cpu.interrupts(), dma,
             Usart::Wiring{irq::kUsart1, DmaRequest::Usart1Tx, DmaRequest::Usart1Rx}),
      usart2("USART2", scheduler, clocks, diag, cpu.interrupts(), dma,
             Usart::Wiring{irq::kUsart2, DmaRequest::Usart2Tx, DmaRequest::Usart2Rx}),
      ports_{{{'A', 0, &gpioa, ClockGate::GpioA},
              {'B', 1, &gpiob, ClockGate::GpioB},
              {'C', 2, &gpioc, ClockGate::GpioC},
              {'D', 3, &gpiod, ClockGate::GpioD},
              {'F', 5, &gpiof, ClockGate::GpioF}}} {
    diag.set_strict(options.strict);
    cpu.fast_forward().set_enabled(options.fast_forward);
    rcc.set_hse_fails(options.hse_fails);
    if (options.hse_fail_at != kNever) rcc.fail_hse_at(options.hse_fail_at);
    system_memory.resize(memmap::kSystemMemorySize, 0xFF);
    map_blocks();
    wire_pins();
    wire_exti();
    wire_resets_and_power();
    power_on_reset();
}

void Board::map_blocks() {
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
        bus.add_peripheral(kGpioBase + kGpioStride * static_cast<std::uint32_t>(port.letter - 'A'), *port.gpio,
                           gate(port.gate));
    bus.add_peripheral(Dma::kBase, dma, gate(ClockGate::Dma1));
    bus.add_peripheral(Usart::kUsart1Base, usart1, gate(ClockGate::Usart1));
    bus.add_peripheral(Usart::kUsart2Base, usart2, gate(ClockGate::Usart2));
    bus.add_peripheral(Crc::kBase, crc, gate(ClockGate::Crc));
    bus.add_peripheral(Pwr::kBase, pwr, gate(ClockGate::Pwr));
    bus.add_peripheral(Wwdg::kBase, wwdg, gate(ClockGate::Wwdg));
    // The IWDG runs from the LSI and the debug unit answers the debugger: neither has a gate.
    bus.add_peripheral(Iwdg::kBase, iwdg);
    bus.add_peripheral(Dbgmcu::kBase, dbgmcu);
    for (const BlockAddress& block : kUnmodelledBlocks) {
        unmodelled.push_back(std::make_unique<UnmodelledBlock>(block.name, block.base, kUnmodelledBlockSize, diag));
        bus.add_peripheral(block.base, *unmodelled.back());
    }
}

void Board::wire_pins() {
    for (const Port& port : ports_)
        for (unsigned n = 0; n < GpioPort::kPins; ++n)
            if (Net* net = pins.at(port.letter, n)) port.gpio->attach(n, *net);
    onewire.set_external_pull(Pull::Up, kOneWirePullUpOhms);
    pins('A', 0).set_external_pull(Pull::Down, kButtonPullDownOhms);

    // Each pin's port resolved once: the TX output runs on every bit.
    struct AfPin {
        GpioPort* gpio;
        unsigned pin, af;
    };
    auto resolve = [this](const UsartPin (&pins)[2]) {
        std::array<AfPin, 2> out{};
        for (unsigned i = 0; i < 2; ++i) {
            const auto port = std::find_if(ports_.begin(), ports_.end(),
                                           [&](const Port& p) { return p.letter == pins[i].port; });
            out[i] = AfPin{port->gpio, pins[i].pin, pins[i].af};
        }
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

void Board::wire_exti() {
    exti.set_event_output([this] { cpu.signal_event(); });
    for (const Port& port : ports_)
        port.gpio->set_input_listener([this, code = port.exti_code](unsigned pin, bool high) {
            if (syscfg.exti_port(pin) == code) exti.set_input(pin, high);
        });
    syscfg.on_exti_selection([this] {
        for (unsigned line = 0; line < GpioPort::kPins; ++line) refresh_exti_line(line);
    });
}

void Board::refresh_exti_line(unsigned line) {
    const unsigned code = syscfg.exti_port(line);
    const auto port = std::find_if(ports_.begin(), ports_.end(), [code](const Port& p) { return p.exti_code == code; });
    exti.set_input(line, port != ports_.end() && port->gpio->level(line));
}

void Board::wire_resets_and_power() {
    cpu.set_flash_wait_states([this] { return flash_interface.wait_states(); });
    cpu.set_flash_prefetch([this] { return flash_interface.prefetch_enabled(); });
    flash_interface.watch(clocks);
    rcc.set_interrupt_lines(cpu.interrupts());
    rcc.on_peripheral_reset(ClockGate::Syscfg, [this] { syscfg.reset(); });
    for (const Port& port : ports_) rcc.on_peripheral_reset(port.gate, [gpio = port.gpio] { gpio->reset(); });
    rcc.on_peripheral_reset(ClockGate::Usart1, [this] { usart1.reset(); });
    rcc.on_peripheral_reset(ClockGate::Usart2, [this] { usart2.reset(); });
    rcc.on_peripheral_reset(ClockGate::Wwdg, [this] { wwdg.reset(); });
    rcc.on_peripheral_reset(ClockGate::Pwr, [this] { pwr.reset(); });
    rcc.on_clock_change(ClockGate::Dma1, [this](bool on) { dma.set_clocked(on); });
    rcc.on_clock_change(ClockGate::Usart1, [this](bool on) { usart1.set_clocked(on); });
    rcc.on_clock_change(ClockGate::Usart2, [this](bool on) { usart2.set_clocked(on); });
    usart1.set_kernel_clock([this] { return rcc.usart1_clock_hz(); });
    dma.set_remap([this](DmaRequest r) { return syscfg.dma_remapped(r); });

    reset_blocks_ = {&flash_interface, &syscfg, &exti, &gpioa, &gpiob, &gpioc, &gpiod, &gpiof,
                     &dma,             &usart1, &usart2, &crc, &iwdg,  &wwdg};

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

void Board::low_power_mode(Pwr::Mode mode) {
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

void Board::reset_peripherals() {
    for (Peripheral* p : reset_blocks_) p->reset();
}

void Board::load(const ElfImage& image) {
    image.place(flash, sram);
    power_on_reset();
}

void Board::power_on_reset() {
    requested_reset_.reset();
    rcc.reset();
    pwr.power_on_reset();
    dbgmcu.reset();
    reset_peripherals();
    cpu.reset_private_peripherals();
    cpu.reset();
}

void Board::system_reset(ResetCause cause) {
    requested_reset_.reset();
    rcc.system_reset(cause);
    pwr.reset();
    reset_peripherals();
    cpu.reset_private_peripherals();
    cpu.reset();
}

void Board::request_reset(ResetCause cause) {
    if (!requested_reset_) requested_reset_ = cause;
    cpu.request_system_reset();
}

void Board::set_debug_halt(bool halted) {
    iwdg.set_frozen(halted && (dbgmcu.apb1_freeze() & Dbgmcu::APB1_FZ_DBG_IWDG_STOP) != 0);
    wwdg.set_frozen(halted && (dbgmcu.apb1_freeze() & Dbgmcu::APB1_FZ_DBG_WWDG_STOP) != 0);
}

Cpu::Stop Board::run_until(Picos until) {
    if (cpu.exited()) return Cpu::Stop::Exited;
    if (cpu.locked_up()) return Cpu::Stop::Lockup;
    if (cpu.now() >= until) return Cpu::Stop::Deadline;
    // The core runs the events on its way, each at the first instruction boundary at or after it.
    const Cpu::Stop stop = cpu.run_until(until);
    scheduler.run_until(cpu.now());
    return stop;
}

std::uint32_t Board::peek(std::uint32_t address, unsigned width) {
    const std::uint8_t* p = bus.host(address, width);
    if (p == nullptr) return 0;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace ksim
