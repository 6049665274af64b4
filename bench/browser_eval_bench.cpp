// A tab script's round trips in the real engine: BROWSER_EVAL_SCRIPT "1+1" in a tab on a
// private Xvfb display, from the start of the task to its BROWSER_EVAL_RESULT (begin, one read,
// the forget handed over). The toolkit's loop runs on the main thread, the benchmark beside it.
//   cmake --preset release && cmake --build --preset release -j3 --target browser_eval_bench
//   build/release/bench/browser_eval_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only
// Target: median at most 50 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "browser/browser.hpp"
#include "browser/tabs.hpp"
#include "gtk_bench_app.hpp"
#include "platform/linux/linux_random_bytes.hpp"

namespace {

using namespace tovrel;

std::optional<framework::AppHandle> g_app;
platform::linux_os::LinuxRandomBytes g_random;
runtime::SystemClock g_clock;

void BM_EvalOnePlusOne(benchmark::State& state) {
    const std::string label = browser::tab_window_label("1");
    browser::TabScriptEnv env;
    env.clock = &g_clock;
    env.random = &g_random;
    env.eval = [&](const std::string& snippet, runtime::SteadyTime deadline) {
        return browser::eval_in_tab(g_app->get_webview_window(label), snippet, *env.clock,
                                    deadline);
    };
    env.eval_detached = [&](const std::string& snippet) {
        auto window = g_app->get_webview_window(label);
        return window && window->eval(snippet).has_value();
    };
    for (auto _ : state) {
        auto answer = std::get<ipc::command::BrowserEvalResult>(
            browser::run_tab_script("r", "1", "1+1", env));
        if (answer.result != "2") {
            state.SkipWithError(answer.error.value_or("no value").c_str());
            break;
        }
    }
}
BENCHMARK(BM_EvalOnePlusOne)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tovrel::testing::XvfbDisplay display;
    tovrel::testing::TempDir home;
    auto app = tovrel::bench::open_gtk_bench_app(display, home, "bench.tovrel.tabs");
    if (!app) return 1;
    g_app = app->handle();
    int code = 0;
    std::thread driver([&] {
        auto loaded = std::make_shared<std::promise<void>>();
        framework::WebviewWindowDescription d;
        d.label = browser::tab_window_label("1");
        d.title = std::string(browser::kTabWindowTitle);
        d.url = framework::ExternalUrl{"about:blank"};
        d.on_page_load = [loaded, done = std::make_shared<std::once_flag>()](
                             const framework::WebviewWindow&, const framework::PageLoadEvent& e) {
            if (e.phase == framework::PageLoadPhase::Finished) {
                std::call_once(*done, [&] { loaded->set_value(); });
            }
        };
        auto window = browser::configure_tab_webview(
            *g_app, d, home / "tabs",
            [] { return std::optional<browser::TabUrlPolicy>(browser::TabUrlPolicy{}); }, false);
        if (!window ||
            loaded->get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::fprintf(stderr, "the tab did not load\n");
            code = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        g_app->exit(0);
    });
    app->run_return({});
    driver.join();
    benchmark::Shutdown();
    return code;
}
