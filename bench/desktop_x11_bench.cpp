// One desktop survey and one pebble snapshot through the X11 adapter, with 60 managed windows on
// a private Xvfb display under openbox. A drag round is 80 ms; a survey should take a small part
// of it. Run: build/release/bench/desktop_x11_bench (needs Xvfb and openbox; median of the
// repetitions is the figure).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "desktop_context/desktop_context.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/still_panel.hpp"
#include "support/xvfb_display.hpp"

namespace {

using namespace tovrel;

constexpr int kWindows = 60;

// The display with its windows, made once for every benchmark.
struct Desk {
    testing::XvfbDisplay display;
    bool ready = false;

    Desk() {
        if (!display.ok()) return;
        ::Display* x = display.x();
        const long pid = 1;  // another process's windows: never this one's
        for (int i = 0; i < kWindows; ++i) {
            const ::Window w =
                ::XCreateSimpleWindow(x, display.root(), 10 * i, 8 * i, 400, 300, 0, 0, 0);
            const std::string title = "Window " + std::to_string(i);
            ::XStoreName(x, w, title.c_str());
            ::XChangeProperty(x, w, display.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(&pid), 1);
            ::XMapWindow(x, w);
        }
        ::XFlush(x);
        ready = display.wait_until(
            [&] { return display.client_windows().size() == static_cast<std::size_t>(kWindows); },
            std::chrono::seconds(30));
    }
};

Desk& desk() {
    static Desk d;
    return d;
}

void BM_Survey(benchmark::State& state) {
    if (!desk().ready) return state.SkipWithError("no display with windows");
    platform::linux_os::X11Desktop desktop(desk().display.name());
    for (auto _ : state) {
        auto survey =
            desktop_context::survey_windows(desktop, 1.0, static_cast<std::uint32_t>(::getpid()));
        if (survey.candidates.size() != kWindows) return state.SkipWithError("windows missing");
        benchmark::DoNotOptimize(survey);
    }
}
BENCHMARK(BM_Survey)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_InspectSnapshot(benchmark::State& state) {
    if (!desk().ready) return state.SkipWithError("no display with windows");
    platform::linux_os::X11Desktop desktop(desk().display.name());
    testing::StillPanel panel;
    for (auto _ : state) {
        auto result = desktop_context::desktop_context_snapshot(
            {desktop, panel, nullptr}, static_cast<std::uint32_t>(::getpid()),
            platform::ScreenPoint{300, 200}, desktop_context::PebbleProbeAction::Inspect);
        if (!result) return state.SkipWithError("no context");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_InspectSnapshot)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
