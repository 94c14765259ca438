// The core alone on a compute loop: a bitwise CRC-32 over a buffer in SRAM (loads, shifts,
// conditional and loop branches), run from flash at 48 MHz with one wait state. Its loops count,
// so the fast-forward (fast:1) skips none of them: the difference to fast:0 is what watching
// costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bus/bus.hpp"
#include "core/cpu.hpp"

namespace {

using namespace ksim;

const std::uint16_t kCrcLoop[] = {
    0x4907,  // start:  ldr  r1, =buffer
    0x4A08,  //         ldr  r2, =length
    0x4B08,  //         ldr  r3, =polynomial
    0x780C,  // outer:  ldrb r4, [r1]
    0x3101,  //         adds r1, #1
    0x4060,  //         eors r0, r4
    0x2508,  //         movs r5, #8
    0x0840,  // inner:  lsrs r0, r0, #1
    0xD300,  //         bcc  1f
    0x4058,  //         eors r0, r3
    0x3D01,  // 1:      subs r5, #1
    0xD1FA,  //         bne  inner
    0x3A01,  //         subs r2, #1
    0xD1F4,  //         bne  outer
    0xE7F0,  //         b    start
    0xBF00,  //         (pad)
};
constexpr std::uint32_t kBuffer = 0x2000'0000, kLength = 256, kPolynomial = 0xEDB8'8320;

void BM_CoreCrcLoop(benchmark::State& state) {
    Diagnostics diag;
    Scheduler scheduler;
    Clocks clocks;
    clocks.set(48'000'000, 48'000'000, 48'000'000);
    std::vector<std::uint8_t> flash(memmap::kFlashSize, 0xFF), sram(memmap::kSramSize, 0);
    Bus bus(diag);
    bus.add_memory("flash", memmap::kFlashBase, flash, false);
    bus.add_memory("SRAM", memmap::kSramBase, sram, true);
    Cpu cpu(bus, scheduler, clocks, diag);
    cpu.set_flash_wait_states([] { return 1u; });
    cpu.fast_forward().set_enabled(state.range(0) != 0);

    auto put32 = [&](std::uint32_t off, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) flash[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, memmap::kSramBase + memmap::kSramSize);
    put32(4, (memmap::kFlashBase + 0x100) | 1);
    for (std::size_t i = 0; i < std::size(kCrcLoop); ++i) {
        flash[0x100 + 2 * i] = static_cast<std::uint8_t>(kCrcLoop[i]);
        flash[0x100 + 2 * i + 1] = static_cast<std::uint8_t>(kCrcLoop[i] >> 8);
    }
    put32(0x100 + 2 * std::size(kCrcLoop), kBuffer);  // literal pool, word-aligned
    put32(0x104 + 2 * std::size(kCrcLoop), kLength);
    put32(0x108 + 2 * std::size(kCrcLoop), kPolynomial);
    for (std::uint32_t i = 0; i < kLength; ++i) sram[i] = static_cast<std::uint8_t>(i * 7 + 1);
    cpu.reset();

    const std::uint64_t start = cpu.instructions();
    for (auto _ : state) {
        cpu.run_until(cpu.now() + 10 * kPsPerMs);  // 480 000 cycles per iteration
    }
    if (diag.any(Finding::HardFault)) state.SkipWithError("the loop faulted");
    const double instructions = static_cast<double>(cpu.instructions() - start);
    state.counters["instr/s"] = benchmark::Counter(instructions, benchmark::Counter::kIsRate);
    state.counters["sim/wall"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoreCrcLoop)->ArgName("fast")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
