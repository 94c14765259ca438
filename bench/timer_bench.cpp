// A periodic interrupt at 1 kHz from a free-running timer (TIM2's update, its handler clearing
// UIF) against SysTick's at 1 kHz, both at 48 MHz with nothing else on the board: the cost of one
// simulated second of each, in scheduler events and wall time.
#include <benchmark/benchmark.h>

#include "core/systick.hpp"
#include "soc/timer.hpp"

namespace {

using namespace ksim;

constexpr Picos kSimulated = 10 * kPsPerSecond;

struct NoDma : DmaRequestLines {
    void set_dma_request(DmaRequest, bool) override {}
};

// Runs a handler for each interrupt, as an event at the same instant: the timer's clears UIF as
// firmware must; SysTick's has nothing to clear.
struct Handler : InterruptLines {
    explicit Handler(Scheduler& s) : s(s) {}
    void set_irq_line(unsigned, bool high) override {
        if (!high) return;
        ++count;
        s.at(s.now(), [this] { timer->write(tim::SR, 4, ~tim::SR_UIF); });
    }
    void pend_exception(unsigned) override {
        ++count;
        s.at(s.now(), [] {});
    }
    Scheduler& s;
    Timer* timer = nullptr;
    std::uint64_t count = 0;
};

// One board's worth of time at 48 MHz with TIM2 and SysTick on it, nothing started.
struct Board {
    Board() { clocks.set(48'000'000, 48'000'000, 48'000'000); }
    // TIM2 at 1 MHz ticks, an update every 1000: 1 kHz.
    void start_tim2(std::uint32_t dier) {
        tim2.write(tim::PSC, 4, 47);
        tim2.write(tim::ARR, 4, 999);
        tim2.write(tim::EGR, 4, tim::EGR_UG);
        tim2.write(tim::SR, 4, 0);
        tim2.write(tim::DIER, 4, dier);
        tim2.write(tim::CR1, 4, tim::CR1_CEN);
    }
    Scheduler s;
    Clocks clocks;
    Diagnostics diag;
    Handler handler{s};
    NoDma dma;
    Timer tim2{timers::kTim2, s, clocks, diag, handler, dma};
    SysTick systick{s, clocks, handler};
};

void report(benchmark::State& state, std::uint64_t interrupts) {
    state.counters["interrupts"] = static_cast<double>(interrupts);
    state.counters["sim/wall"] =
        benchmark::Counter(static_cast<double>(kSimulated / kPsPerSecond) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_Tim2UpdateIrq1kHz(benchmark::State& state) {
    std::uint64_t interrupts = 0;
    for (auto _ : state) {
        Board b;
        b.handler.timer = &b.tim2;
        b.start_tim2(tim::DIER_UIE);
        b.s.run_until(kSimulated);
        interrupts = b.handler.count;
    }
    report(state, interrupts);
}
BENCHMARK(BM_Tim2UpdateIrq1kHz)->Unit(benchmark::kMillisecond);

void BM_SysTick1kHz(benchmark::State& state) {
    std::uint64_t interrupts = 0;
    for (auto _ : state) {
        Board b;
        b.systick.write(SysTick::LOAD, 4, 47'999);
        b.systick.write(SysTick::VAL, 4, 0);
        b.systick.write(SysTick::CTRL, 4, SysTick::CTRL_ENABLE | SysTick::CTRL_TICKINT | SysTick::CTRL_CLKSOURCE);
        b.s.run_until(kSimulated);
        interrupts = b.handler.count;
    }
    report(state, interrupts);
}
BENCHMARK(BM_SysTick1kHz)->Unit(benchmark::kMillisecond);

// The same timer counting with its interrupt off: nothing is scheduled, so a second costs nothing.
void BM_Tim2FreeRunningNothingEnabled(benchmark::State& state) {
    for (auto _ : state) {
        Board b;
        b.start_tim2(0);
        b.s.run_until(kSimulated);
        benchmark::DoNotOptimize(b.tim2.counter());
    }
}
BENCHMARK(BM_Tim2FreeRunningNothingEnabled)->Unit(benchmark::kMicrosecond);

}  // namespace
