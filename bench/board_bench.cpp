// The whole board running the firmware image: core, peripherals, the DS18B20 on the 1-Wire line
// and the console terminal, as kelvane-sim runs it, with the fast-forward (fast:1, kelvane-sim's
// default) and without it (fast:0, --no-fast-forward) in the same run. sim/wall is simulated
// seconds per wall second; skipped is the share of the core's instructions that were not
// interpreted.
#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>

#include "session/virtual_board.hpp"

namespace {

using namespace ksim;

// Enough board time for a few hundred milliseconds of wall time either way.
double simulated_seconds(bool fast) { return fast ? 60.0 : 5.0; }

// An ostream that drops what it is given, so that the trace costs its formatting but no disk.
class NullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void run_board(benchmark::State& state, bool traced_and_flooded) {
    const ElfImage image = ElfImage::load(KELVANE_FIRMWARE_ELF);
    const bool fast = state.range(0) != 0;
    const double seconds = simulated_seconds(fast);
    NullBuffer null_buffer;
    std::ostream null_stream(&null_buffer);
    double skipped = 0;
    for (auto _ : state) {
        VirtualBoardOptions options;
        options.flood = traced_and_flooded;
        options.board.fast_forward = fast;
        VirtualBoard vb(options, image);
        if (traced_and_flooded) vb.trace_to(null_stream);
        vb.run_until(static_cast<Picos>(seconds * 1e12));
        vb.finish_trace();
        if (!vb.console_text().starts_with("Hello 1wire21.5")) state.SkipWithError("the firmware did not print its reading");
        skipped = static_cast<double>(vb.board.cpu.fast_forward().counters().instructions) /
                  static_cast<double>(vb.board.cpu.instructions());
    }
    state.counters["sim/wall"] = benchmark::Counter(static_cast<double>(state.iterations()) * seconds,
                                                    benchmark::Counter::kIsRate);
    state.counters["skipped"] = skipped;
}

void BM_BoardFirmware(benchmark::State& state) { run_board(state, false); }
void BM_BoardFirmwareTracedAndFlooded(benchmark::State& state) { run_board(state, true); }

BENCHMARK(BM_BoardFirmware)->ArgName("fast")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BoardFirmwareTracedAndFlooded)->ArgName("fast")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
