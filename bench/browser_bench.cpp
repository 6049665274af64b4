// The tab URL policy as a tab's navigation handler runs it: the policy is rebuilt from this
// machine's real interface addresses and host name, then one URL is judged. It runs on the main
// thread for every navigation, frames included.
//   cmake --preset release && cmake --build --preset release -j3 --target browser_bench
//   build/release/bench/browser_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
// Target: median at most 200 us per decision.
#include <benchmark/benchmark.h>

#include "browser/browser.hpp"
#include "platform/linux/linux_system_facts.hpp"

namespace browser = tovrel::browser;

namespace {

void BM_NavigationDecisionWithRebuild(benchmark::State& state) {
    const tovrel::platform::linux_os::LinuxSystemFacts facts;
    const char* urls[] = {"https://example.com/path?q=1", "http://127.0.0.1:3847/sidepanel.html",
                          "http://[::ffff:127.0.0.1]:3847/", "data:text/html,x"};
    std::size_t i = 0;
    for (auto _ : state) {
        auto policy = browser::build_tab_policy(facts, {3847, 3848}, std::nullopt);
        benchmark::DoNotOptimize(browser::allow_tab_navigation(urls[i++ % 4], policy));
    }
}
BENCHMARK(BM_NavigationDecisionWithRebuild)->Unit(benchmark::kMicrosecond);

void BM_NavigationDecisionOnly(benchmark::State& state) {
    const tovrel::platform::linux_os::LinuxSystemFacts facts;
    const auto policy = browser::build_tab_policy(facts, {3847, 3848}, std::nullopt);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            browser::allow_tab_navigation("http://[::ffff:127.0.0.1]:3847/", policy));
    }
}
BENCHMARK(BM_NavigationDecisionOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
