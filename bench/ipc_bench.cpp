// The sidecar line protocol at its two hot spots.
//   cmake --preset release && cmake --build --preset release -j3 --target ipc_bench
//   build/release/bench/ipc_bench
// Targets on one core: 500,000 typical small events (STATUS, BROWSER_NAVIGATE) decoded a second,
// framing included; a COMPUTER_USE_RESULT with a 2 MiB base64Image written in under 5 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "ipc/ipc.hpp"

namespace ipc = tovrel::ipc;

namespace {

constexpr std::string_view kStatus =
    R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":2,)"
    R"("httpsEnabled":true,"httpsPort":3848,"certFingerprint":null})"
    "\n";
constexpr std::string_view kNavigate =
    R"({"type":"BROWSER_NAVIGATE","requestId":"r-1042","tabId":"17","url":"https://a.example/path?q=1"})"
    "\n";

// Reads of 4 KiB, as a pipe gives them: lines cut at arbitrary places.
void BM_DecodeSmallEvents(benchmark::State& state) {
    std::string stream;
    std::size_t lines = 0;
    while (stream.size() < 256 * 1024) {
        stream += lines % 2 == 0 ? kStatus : kNavigate;
        ++lines;
    }
    constexpr std::size_t kRead = 4096;
    std::size_t events = 0;
    for (auto _ : state) {
        std::string carry;
        for (std::size_t at = 0; at < stream.size(); at += kRead) {
            auto decoded = ipc::parse_ipc_lines(carry, std::string_view(stream).substr(at, kRead));
            events += decoded.size();
            benchmark::DoNotOptimize(decoded);
        }
    }
    if (events != lines * state.iterations()) state.SkipWithError("lines were lost");
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_DecodeSmallEvents)->Unit(benchmark::kMillisecond);

void BM_EncodeScreenshotResult(benchmark::State& state) {
    std::string image(2 * 1024 * 1024, 'Q');
    for (std::size_t i = 0; i < image.size(); i += 61) image[i] = "+/=A9z"[i % 6];
    const ipc::IpcCommand command =
        ipc::command::ComputerUseResult{"r1", "clicked", std::nullopt, image, 1920, 1080};
    for (auto _ : state) {
        auto text = ipc::serialize_ipc_command(command);
        if (!text) state.SkipWithError("the command was refused");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(image.size() * state.iterations()));
}
BENCHMARK(BM_EncodeScreenshotResult)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
