// Runtime primitives: how fast a stopped sleep returns, and what channels and the semaphore
// cost. Target: a sleep stopped from another thread returns within 5 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/runtime.hpp"
#include "wake_ups.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::runtime::BoundedChannel;
using tovrel::runtime::FifoSemaphore;
using tovrel::runtime::SleepResult;
using tovrel::runtime::SystemClock;
using tovrel::runtime::UnboundedChannel;

// From request_stop() to the sleeping thread running again.
void BM_StoppedSleepReturns(benchmark::State& state) {
    tovrel::bench::time_wake_ups<std::stop_source>(
        state,
        [](std::stop_source& stop) {
            SystemClock clock;
            const auto result = clock.sleep_for(1h, stop.get_token());
            benchmark::DoNotOptimize(result == SleepResult::Stopped);
        },
        [](std::stop_source& stop) { stop.request_stop(); });
}
BENCHMARK(BM_StoppedSleepReturns)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

// The machine's own floor: a bare condition variable wake-up, for comparison.
void BM_BareConditionVariableWake(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    tovrel::bench::time_wake_ups<std::stop_source>(
        state,
        [&](std::stop_source& stop) {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return stop.stop_requested(); });
        },
        [&](std::stop_source& stop) {
            {
                std::lock_guard guard(mutex);
                stop.request_stop();
            }
            cv.notify_all();
        });
}
BENCHMARK(BM_BareConditionVariableWake)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

constexpr int kMessages = 100'000;

// One producer thread sends kMessages through a fresh channel; this thread receives them all.
template <class MakeChannel>
void pump(benchmark::State& state, MakeChannel make) {
    for (auto _ : state) {
        auto [tx, rx] = make();
        std::thread producer([t = std::move(tx)]() mutable {
            for (int i = 0; i < kMessages; ++i) (void)t.send(i);
        });
        long sum = 0;
        while (auto v = rx.recv()) sum += *v;
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_BoundedChannelThroughput(benchmark::State& state) {
    pump(state, [&] { return BoundedChannel<int>(static_cast<std::size_t>(state.range(0))); });
}
BENCHMARK(BM_BoundedChannelThroughput)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_UnboundedChannelThroughput(benchmark::State& state) {
    pump(state, [] { return UnboundedChannel<int>(); });
}
BENCHMARK(BM_UnboundedChannelThroughput)->Unit(benchmark::kMillisecond);

void BM_SemaphoreUncontended(benchmark::State& state) {
    FifoSemaphore sem(1);
    for (auto _ : state) {
        auto permit = sem.acquire();
        benchmark::DoNotOptimize(permit);
    }
}
BENCHMARK(BM_SemaphoreUncontended);

}  // namespace

BENCHMARK_MAIN();
