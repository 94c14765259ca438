// The board served to a GDB client (kelvane-sim --gdb, in-process): attached with no points, and
// with four breakpoints and two watchpoints that the firmware's busy loop does not touch. Compare
// sim/wall with BM_BoardFirmware, the same board without a debugger.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <csignal>
#include <future>
#include <thread>

#include "rsp_client.hpp"
#include "runner/gdb_run.hpp"

namespace {

using namespace ksim;

constexpr double kSimulatedSeconds = 5.0;

void BM_BoardUnderGdb(benchmark::State& state) {
    const bool with_points = state.range(0) != 0;
    const ElfImage image = ElfImage::load(KELVANE_FIRMWARE_ELF);
    // Breakpoints on code that runs once at start-up or never; watchpoints on SRAM between the
    // firmware's data and its stack, which nothing touches.
    std::vector<std::string> points;
    for (const char* function : {"Default_Handler", "SystemInit", "OW_Init", "Usart_init"})
        points.push_back(fmt::format("Z1,{:x},2", *image.symbol_address(function)));
    points.push_back("Z2,20001000,4");
    points.push_back("Z4,20001100,4");

    for (auto _ : state) {
        Session session(image, SessionOptions{});
        std::promise<std::string> listening;
        std::thread server([&] {
            GdbRunOptions options{{"127.0.0.1", 0}, static_cast<Picos>(kSimulatedSeconds * 1e12),
                                  [&](const std::string& address) { listening.set_value(address); }};
            run_with_gdb(session, options);
        });
        {
            test::RspClient client(listening.get_future().get());
            client.stop_acks();
            if (with_points)
                for (const std::string& point : points) client.request(point);
            // Continue from every stop until the run's end (W00).
            for (auto reply = client.request("c", 60'000); reply && reply->starts_with('T');)
                reply = client.request("c", 60'000);
        }
        server.join();
        if (!session.console_text().starts_with("Hello 1wire21.5")) state.SkipWithError("the firmware did not print its reading");
    }
    state.counters["sim/wall"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSimulatedSeconds,
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BoardUnderGdb)->ArgName("points")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime();

}  // namespace
