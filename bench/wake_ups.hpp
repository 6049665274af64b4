#pragma once
// Timing how soon a blocked thread runs again after it is woken, shared by the benchmarks of
// stoppable waits. Reports percentiles in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tovrel::bench {

/// Each iteration: a fresh `Context`, a thread that blocks in `wait(context)`, a moment for it
/// to fall asleep, then `wake(context)`; the sample is the time from the wake to the thread
/// running again.
template <class Context, class Wait, class Wake>
void time_wake_ups(benchmark::State& state, Wait wait, Wake wake) {
    using namespace std::chrono_literals;
    std::vector<double> samples;
    for (auto _ : state) {
        Context context;
        std::atomic<std::chrono::steady_clock::rep> woke{0};
        std::thread sleeper([&] {
            wait(context);
            woke = std::chrono::steady_clock::now().time_since_epoch().count();
        });
        std::this_thread::sleep_for(1ms);  // let it fall asleep
        const auto asked = std::chrono::steady_clock::now();
        wake(context);
        sleeper.join();
        const std::chrono::duration<double> took =
            std::chrono::steady_clock::duration(woke.load()) - asked.time_since_epoch();
        samples.push_back(took.count());
        state.SetIterationTime(took.count());
    }
    std::ranges::sort(samples);
    const auto at = [&](double q) {
        return samples[static_cast<std::size_t>(q * double(samples.size() - 1))] * 1e6;
    };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["worst_us"] = samples.back() * 1e6;
}

}  // namespace tovrel::bench
