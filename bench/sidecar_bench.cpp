// The sidecar host against a real Node.js test sidecar. Targets: the round trip of a small
// command and its answer has a median of at most 150 us, and of at most a Node.js parent's
// with the same child and lines (ratio <= 1.0); a flooding sidecar delivers at least
// 50,000 events per second, none lost; a 2 MiB line passes the pipe and the decoder in under
// 20 ms. Starting Node.js is never timed.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "node_samples.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "sidecar/sidecar.hpp"

namespace {

using namespace std::chrono_literals;
namespace sidecar = tovrel::sidecar;
namespace ipc = tovrel::ipc;
using Clock = std::chrono::steady_clock;

tovrel::runtime::SystemClock g_clock;
tovrel::runtime::TaskPool g_pool;
const tovrel::platform::StandardFiles g_files;

// One running test sidecar in `mode`, READY already received.
class Run {
  public:
    explicit Run(const std::string& mode, std::vector<std::pair<std::string, std::string>> env = {})
        : context_{facts_, g_pool, g_clock, g_files, refuse} {
        facts_.env["TEST_SIDECAR_MODE"] = mode;
        for (auto& [name, value] : env) facts_.env[name] = value;
        facts_.tar.reset();
        state_.config.node_path = "/usr/bin/node";
        state_.config.bundle_path =
            std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/sidecar/test-sidecar.cjs";
        state_.config.data_dir = std::filesystem::temp_directory_path() / "tovrel-sidecar-bench";
        state_.config.host_disclosure = {"linux", {}, {}};
        auto events = sidecar::start_sidecar(state_, context_);
        if (!events) throw std::runtime_error(events.error().display());
        events_ = std::move(*events);
        if (!std::holds_alternative<ipc::event::Ready>(next())) {
            throw std::runtime_error("the sidecar did not start with READY");
        }
    }
    ~Run() { sidecar::stop_sidecar(state_, 2s); }

    ipc::IpcEvent next() {
        auto event = events_.recv_for(10s);
        if (!event) throw std::runtime_error("the sidecar went quiet");
        return std::move(*event);
    }
    sidecar::SidecarState& state() { return state_; }

  private:
    static std::expected<tovrel::sidecar_overlay::ActivatedBundle, std::string> refuse(
        const tovrel::platform::Files&, const std::filesystem::path&,
        const std::optional<std::filesystem::path>&, const tovrel::disclosure::HostDisclosure&,
        std::chrono::system_clock::time_point) {
        return std::unexpected(std::string("benchmark"));
    }

    tovrel::platform::sim::SimSystemFacts facts_;
    sidecar::StartContext context_;
    sidecar::SidecarState state_;
    sidecar::EventReceiver events_;
};

constexpr int kRoundTripRounds = 5;
constexpr int kRoundTripsPerRound = 1000;

double percentile(std::vector<double>& samples, double q) {
    std::ranges::sort(samples);
    return samples[static_cast<std::size_t>(double(samples.size()) * q)];
}

// One round of a Node.js parent talking to the same test sidecar with the same lines; its
// samples in microseconds.
std::vector<double> node_parent_round(int count) {
    const std::filesystem::path source(TOVREL_SOURCE_DIR);
    return node_samples(
        "node-parent-round-trip.cjs",
        {(source / "tests/fixtures/sidecar/test-sidecar.cjs").string(), std::to_string(count)});
}

// GET_STATUS out, the echo's answer back: send_command, the stdin path, Node.js, the stdout
// reader and the decoder. Rounds of the host alternate with rounds of a Node.js parent, so
// that both see the same load on a shared machine; `ratio` is the host's median over the
// parent's.
void BM_RoundTrip(benchmark::State& state) {
    std::vector<double> host;
    std::vector<double> node;
    for (auto _ : state) {
        Run run("echo");
        for (int round = 0; round < kRoundTripRounds; ++round) {
            for (int i = 0; i < kRoundTripsPerRound; ++i) {
                const auto began = Clock::now();
                if (!sidecar::send_command(run.state(), ipc::command::GetStatus{})) {
                    state.SkipWithError("send failed");
                    return;
                }
                const auto answer = run.next();
                const std::chrono::duration<double, std::micro> took = Clock::now() - began;
                benchmark::DoNotOptimize(answer);
                host.push_back(took.count());
            }
            auto theirs = node_parent_round(kRoundTripsPerRound);
            node.insert(node.end(), theirs.begin(), theirs.end());
        }
    }
    const double host_median = percentile(host, 0.5);
    const double node_median = percentile(node, 0.5);
    state.counters["host_median_us"] = host_median;
    state.counters["node_median_us"] = node_median;
    state.counters["ratio"] = host_median / node_median;
    state.counters["host_p99_us"] = percentile(host, 0.99);
    state.counters["node_p99_us"] = percentile(node, 0.99);
}
BENCHMARK(BM_RoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// Numbered ERROR events as fast as Node.js writes them, from READY to the last one.
void BM_Flood(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        Run run("flood", {{"TEST_SIDECAR_FLOOD", std::to_string(count)}});
        const auto began = Clock::now();
        for (int i = 0; i < count; ++i) {
            auto event = run.next();
            const auto* error = std::get_if<ipc::event::Error>(&event);
            if (!error || error->error != "event " + std::to_string(i)) {
                state.SkipWithError("an event was lost or out of order");
                return;
            }
        }
        const std::chrono::duration<double> took = Clock::now() - began;
        seconds += took.count();
        state.SetIterationTime(took.count());
    }
    state.counters["events_per_s"] =
        benchmark::Counter(double(count) * double(state.iterations()) / seconds);
}
BENCHMARK(BM_Flood)->Arg(200000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr std::size_t kBigBytes = std::size_t{2} << 20;

bool is_big_answer(const ipc::IpcEvent& event) {
    const auto* error = std::get_if<ipc::event::Error>(&event);
    return error && error->error.size() == kBigBytes;
}

void report_ms(benchmark::State& state, std::vector<double>& samples) {
    std::ranges::sort(samples);
    state.counters["median_ms"] = samples[samples.size() / 2] * 1e3;
    state.counters["worst_ms"] = samples.back() * 1e3;
}

// A 2 MiB answer, built by Node.js before it is asked, from the command to its arrival: Node.js
// writing it, the pipe, the stdout reader and the decoder.
void BM_BigLine(benchmark::State& state) {
    Run run("big-answer", {{"TEST_SIDECAR_BIG_BYTES", std::to_string(kBigBytes)}});
    std::vector<double> samples;
    for (auto _ : state) {
        const auto began = Clock::now();
        (void)sidecar::send_command(run.state(), ipc::command::GetStatus{});
        auto event = run.next();
        const std::chrono::duration<double> took = Clock::now() - began;
        if (!is_big_answer(event)) {
            state.SkipWithError("the big line did not arrive whole");
            return;
        }
        samples.push_back(took.count());
        state.SetIterationTime(took.count());
    }
    report_ms(state, samples);
}
BENCHMARK(BM_BigLine)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// The host's share alone: the same line written into a pipe by a thread of ours, read by the
// stdout reader and decoded.
void BM_BigLineHostShare(benchmark::State& state) {
    const std::string line = R"({"type":"ERROR","error":")" + std::string(kBigBytes, 'x') + "\"}\n";
    std::vector<double> samples;
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        tovrel::runtime::BoundedChannel<ipc::IpcEvent> events(sidecar::kEventChannelSlots);
        g_pool.spawn_blocking(
            [pipe = tovrel::process::PipeReader(fds[0]), tx = std::move(events.sender)]() mutable {
                sidecar::read_sidecar_stdout(std::move(pipe), std::move(tx));
            });
        tovrel::process::PipeWriter writer(fds[1]);
        const auto began = Clock::now();
        std::thread feed([&] { (void)writer.write_all(line); });
        auto event = events.receiver.recv_for(10s);
        const std::chrono::duration<double> took = Clock::now() - began;
        feed.join();
        if (!event || !is_big_answer(*event)) {
            state.SkipWithError("the big line did not arrive whole");
            return;
        }
        samples.push_back(took.count());
        state.SetIterationTime(took.count());
    }
    report_ms(state, samples);
}
BENCHMARK(BM_BigLineHostShare)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
