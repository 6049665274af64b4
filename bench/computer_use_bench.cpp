// Desktop control: how soon an action waiting in `interruptible_sleep` (real clock) runs again
// after the user stops or pauses the agent. Target: p50 <= 0.1 ms, p99 <= 2 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "computer_use/computer_use.hpp"

namespace {

using namespace std::chrono_literals;
namespace cu = tovrel::computer_use;

// Each iteration: a thread starts a 30 s wait in a fresh session, falls asleep, and `interrupt`
// ends the session; the sample is the time from the interruption to the thread running again.
template <class Interrupt>
void time_wakes(benchmark::State& state, Interrupt interrupt) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto controller = cu::new_computer_use_controller(tovrel::runtime::process_pool());
        const auto token = cu::session_token(controller, controller.stop_generation->load());
        std::atomic<std::chrono::steady_clock::rep> woke{0};
        std::thread action([&] {
            const auto result =
                cu::interruptible_sleep(tovrel::runtime::SystemClock::instance(), 30s, token);
            woke = std::chrono::steady_clock::now().time_since_epoch().count();
            benchmark::DoNotOptimize(result.has_value());
        });
        std::this_thread::sleep_for(1ms);  // let it fall asleep
        const auto asked = std::chrono::steady_clock::now();
        interrupt(controller);
        action.join();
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

void BM_WaitWakesAfterStop(benchmark::State& state) {
    time_wakes(state, [](const cu::ComputerUseController& c) { cu::raise_stop_generation(c); });
}
BENCHMARK(BM_WaitWakesAfterStop)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_WaitWakesAfterPause(benchmark::State& state) {
    time_wakes(state, [](const cu::ComputerUseController& c) { cu::set_session_paused(c, true); });
}
BENCHMARK(BM_WaitWakesAfterPause)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
