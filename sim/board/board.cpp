#include "board/board.hpp"

#include "soc/system_memory.hpp"

namespace ksim {

namespace {
constexpr unsigned kAf1 = 1;
constexpr unsigned kPinOneWire = 2;
constexpr unsigned kPinConsoleTx = 9;
constexpr unsigned kPinConsoleRx = 10;
}  // namespace

Board::Board(const BoardOptions& options)
    : system_memory(system_memory_loader()),
      syscfg(bus, options.boot),
      usart1("USART1", scheduler, clocks, diag, cpu.interrupts(), dma,
             Usart::Wiring{irq::kUsart1, DmaRequest::Usart1Tx, DmaRequest::Usart1Rx}),
      usart2("USART2", scheduler, clocks, diag, cpu.interrupts(), dma,
             Usart::Wiring{irq::kUsart2, DmaRequest::Usart2Tx, DmaRequest::Usart2Rx}) {
    diag.set_strict(options.strict);
    cpu.fast_forward().set_enabled(options.fast_forward);
    rcc.set_hse_fails(options.hse_fails);
    system_memory.resize(memmap::kSystemMemorySize, 0xFF);
    wire_up();
    reset();
}

void Board::wire_up() {
    bus.add_memory("flash", memmap::kFlashBase, flash, false);
    bus.add_memory("SRAM", memmap::kSramBase, sram, true);
    bus.add_memory("system memory", memmap::kSystemMemoryBase, system_memory, false);

    auto gate = [this](ClockGate g) { return [this, g] { return rcc.enabled(g); }; };
    bus.add_peripheral(Rcc::kBase, rcc);
    bus.add_peripheral(FlashInterface::kBase, flash_interface);
    bus.add_peripheral(Syscfg::kBase, syscfg, gate(ClockGate::Syscfg));
    bus.add_peripheral(GpioPort::kGpioABase, gpioa, gate(ClockGate::GpioA));
    bus.add_peripheral(Dma::kBase, dma, gate(ClockGate::Dma1));
    bus.add_peripheral(Usart::kUsart1Base, usart1, gate(ClockGate::Usart1));
    bus.add_peripheral(Usart::kUsart2Base, usart2, gate(ClockGate::Usart2));

    cpu.set_flash_wait_states([this] { return flash_interface.wait_states(); });
    flash_interface.watch(clocks);
    rcc.set_interrupt_lines(cpu.interrupts());
    rcc.on_peripheral_reset(ClockGate::Syscfg, [this] { syscfg.reset(); });
    rcc.on_peripheral_reset(ClockGate::GpioA, [this] { gpioa.reset(); });
    rcc.on_peripheral_reset(ClockGate::Usart1, [this] { usart1.reset(); });
    rcc.on_peripheral_reset(ClockGate::Usart2, [this] { usart2.reset(); });
    dma.set_remap([this](DmaRequest r) { return syscfg.dma_remapped(r); });

    gpioa.attach(kPinOneWire, onewire);
    gpioa.attach(kPinConsoleTx, console_tx);
    gpioa.attach(kPinConsoleRx, console_rx);
    usart1.set_tx_output([this](bool high) { gpioa.set_af_output(kPinConsoleTx, kAf1, high); });
    gpioa.on_af_input(kPinConsoleRx, kAf1, [this](bool high) { usart1.rx_pin_input(high); });
    // Half-duplex: USART2's receiver listens on its own TX pin.
    usart2.set_tx_output([this](bool high) { gpioa.set_af_output(kPinOneWire, kAf1, high); });
    gpioa.on_af_input(kPinOneWire, kAf1, [this](bool high) { usart2.tx_pin_input(high); });

    for (Net* net : {&onewire, &console_tx, &console_rx})
        net->on_contention([this](const std::string& name) {
            diag.report(Finding::Contention, "a push-pull high fights a low on net " + name);
        });
}

void Board::load(const ElfImage& image) {
    image.place(flash, sram);
    reset();
}

void Board::reset() {
    for (Peripheral* p : std::initializer_list<Peripheral*>{&rcc, &flash_interface, &syscfg, &gpioa, &dma, &usart1, &usart2})
        p->reset();
    cpu.reset_private_peripherals();
    cpu.reset();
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
