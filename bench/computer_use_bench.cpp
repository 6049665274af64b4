// Desktop control: how soon an action waiting in `interruptible_sleep` (real clock) runs again
// after the user stops or pauses the agent. Target: p50 <= 0.1 ms, p99 <= 2 ms.

#include <benchmark/benchmark.h>

#include <chrono>

#include "computer_use/computer_use.hpp"
#include "wake_ups.hpp"

namespace {

using namespace std::chrono_literals;
namespace cu = tovrel::computer_use;

tovrel::runtime::SystemClock g_clock;
tovrel::runtime::TaskPool g_pool;

// A fresh session with an action about to wait 30 s in it.
struct Session {
    cu::ComputerUseController controller{g_clock, g_pool};
    cu::SessionToken token = cu::session_token(controller, controller.stop_generation->load());
};

void wait_in(Session& s) {
    const auto result = cu::interruptible_sleep(g_clock, 30s, s.token);
    benchmark::DoNotOptimize(result.has_value());
}

void BM_WaitWakesAfterStop(benchmark::State& state) {
    tovrel::bench::time_wake_ups<Session>(
        state, wait_in, [](Session& s) { cu::raise_stop_generation(s.controller); });
}
BENCHMARK(BM_WaitWakesAfterStop)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_WaitWakesAfterPause(benchmark::State& state) {
    tovrel::bench::time_wake_ups<Session>(
        state, wait_in, [](Session& s) { cu::set_session_paused(s.controller, true); });
}
BENCHMARK(BM_WaitWakesAfterPause)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
