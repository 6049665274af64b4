// The sidecar line protocol at its two hot spots.
//   cmake --preset release && cmake --build --preset release -j4 --target ipc_bench
//   taskset -c 4-7 build/release/bench/ipc_bench
// Targets on one core: 500,000 typical small events (STATUS, BROWSER_NAVIGATE) decoded a second,
// framing included, and no slower than Node.js reading the same lines with readline and
// JSON.parse ("ratio" of BM_DecodeAgainstNodeReader at most 1); a COMPUTER_USE_RESULT with a
// 2 MiB base64Image written in under 5 ms.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/ipc.hpp"
#include "node_samples.hpp"

namespace ipc = tovrel::ipc;

namespace {

constexpr std::string_view kStatus =
    R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":2,)"
    R"("httpsEnabled":true,"httpsPort":3848,"certFingerprint":null})"
    "\n";
constexpr std::string_view kNavigate =
    R"({"type":"BROWSER_NAVIGATE","requestId":"r-1042","tabId":"17","url":"https://a.example/path?q=1"})"
    "\n";

constexpr std::size_t kRead = 4096;

// About 256 KiB of the two small events in turn; the number of lines is counted into `lines`.
std::string small_event_stream(std::size_t& lines) {
    std::string stream;
    lines = 0;
    while (stream.size() < 256 * 1024) {
        stream += lines % 2 == 0 ? kStatus : kNavigate;
        ++lines;
    }
    return stream;
}

// The stream decoded in reads of 4 KiB, as a pipe gives them: lines cut at arbitrary places.
std::size_t decode_stream(std::string_view stream) {
    std::size_t events = 0;
    std::string carry;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
        auto decoded = ipc::parse_ipc_lines(carry, stream.substr(at, kRead));
        events += decoded.size();
        benchmark::DoNotOptimize(decoded);
    }
    return events;
}

void BM_DecodeSmallEvents(benchmark::State& state) {
    std::size_t lines = 0;
    const std::string stream = small_event_stream(lines);
    std::size_t events = 0;
    for (auto _ : state) events += decode_stream(stream);
    if (events != lines * state.iterations()) state.SkipWithError("lines were lost");
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_DecodeSmallEvents)->Unit(benchmark::kMillisecond);

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Seconds per round of Node.js reading the stream in `file`, after its own warm-up.
std::vector<double> node_reader_rounds(const std::filesystem::path& file, int rounds) {
    return node_samples("node-line-reader.cjs",
                        {file.string(), std::to_string(kRead), std::to_string(rounds)});
}

// The same stream read by this decoder and by Node.js (readline and JSON.parse, which only
// parses where this decoder also checks every member), rounds of the two in turn so that both
// see the same machine. "ratio" is this decoder's median time per round over Node.js's: at
// most 1 is the target.
void BM_DecodeAgainstNodeReader(benchmark::State& state) {
    constexpr int kRounds = 20;
    std::size_t lines = 0;
    const std::string stream = small_event_stream(lines);
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tovrel-ipc-bench-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    const std::filesystem::path file = pattern;
    std::ofstream(file, std::ios::binary) << stream;
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < 5; ++i) decode_stream(stream);
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const auto began = std::chrono::steady_clock::now();
            const std::size_t events = decode_stream(stream);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
            if (events != lines) state.SkipWithError("lines were lost");
            ours.push_back(took.count());
        }
        auto node = node_reader_rounds(file, kRounds);
        theirs.insert(theirs.end(), node.begin(), node.end());
    }
    std::filesystem::remove(file);
    const double our_median = median(ours);
    const double node_median = median(theirs);
    state.counters["events/s"] = static_cast<double>(lines) / our_median;
    state.counters["node_events/s"] = static_cast<double>(lines) / node_median;
    state.counters["ratio"] = our_median / node_median;
}
BENCHMARK(BM_DecodeAgainstNodeReader)->Iterations(3)->Unit(benchmark::kMillisecond);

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
