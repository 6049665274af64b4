// The X11 adapter on a private Xvfb display under openbox: one desktop survey and one pebble
// snapshot with 60 managed windows (a tracking round is 80 ms during a drag; a survey should take
// a small part of it); one step of the pebble's drag (the button and the pointer read, the panel
// moved, every 8 ms); one push relayout among 30 windows, without the wait for the window
// manager's answer. Run: build/release/bench/desktop_x11_bench (needs Xvfb and openbox; the
// median of the repetitions is the figure). The windows belong to x11-window-fixture, another
// process: the survey leaves out the windows of its own, and the server names their owner.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <optional>

// Before the display harness: Xlib defines None, a name the framework's headers use.
#include "window/push.hpp"

#include "desktop_context/desktop_context.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/window_fixture.hpp"
#include "support/still_panel.hpp"
#include "support/xvfb_display.hpp"

namespace {

using namespace tovrel;

constexpr int kWindows = 60;
constexpr int kPushWindows = 30;

// A display with its windows, made once for the benchmarks that use it.
struct Desk {
    testing::XvfbDisplay display;
    std::optional<testing::WindowFixture> owner;
    bool ready = false;
    std::vector<::Window> windows;

    explicit Desk(int count, std::string screen = "1280x1024x24")
        : display(testing::XvfbOptions{.screen = std::move(screen)}) {
        if (!display.ok()) return;
        std::string json = "[";
        for (int i = 0; i < count; ++i) {
            json += fmt::format(R"({}{{"title": "Window {}", "x": {}, "y": {}, "width": 400,)"
                                R"( "height": 300}})",
                                i == 0 ? "" : ",", i, 10 * i, 8 * i);
        }
        json += "]";
        owner.emplace(WINDOW_FIXTURE_EXE, display.name(), json);
        if (!owner->ok()) return;
        for (unsigned long w : owner->windows()) windows.push_back(w);
        ready = display.wait_until(
            [&] { return display.client_windows().size() == static_cast<std::size_t>(count); },
            std::chrono::seconds(30));
    }
};

Desk& desk() {
    static Desk d(kWindows);
    return d;
}

Desk& push_desk() {
    static Desk d(kPushWindows, "1920x1080x24");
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
    desktop_context::PebbleContextState context_state;
    for (auto _ : state) {
        auto result = desktop_context::desktop_context_snapshot(
            {desktop, panel, nullptr}, context_state, static_cast<std::uint32_t>(::getpid()),
            platform::ScreenPoint{300, 200}, desktop_context::PebbleProbeAction::Inspect);
        if (!result) return state.SkipWithError("no context");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_InspectSnapshot)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// What the drag thread does every 8 ms: is the button still held, where is the pointer, move the
// window there (no wait for the window manager).
void BM_DragStep(benchmark::State& state) {
    if (!desk().ready) return state.SkipWithError("no display with windows");
    platform::linux_os::X11Desktop desktop(desk().display.name());
    const platform::WindowHandle window = desk().windows.front();
    std::int32_t step = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(desktop.primary_button_down());
        const auto cursor = desktop.cursor_position();
        if (!cursor) return state.SkipWithError("no pointer");
        desktop.move_window(window, 100 + (step++ % 200), 100);
    }
}
BENCHMARK(BM_DragStep)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

// One relayout: the survey, the choice, the move and its verification (with the one retry that
// an unanswered verification makes), the panel's side changing each time so that every relayout
// really moves its window.
void BM_PushRelayout(benchmark::State& state) {
    if (!push_desk().ready) return state.SkipWithError("no display with windows");
    platform::linux_os::X11Desktop desktop(push_desk().display.name());
    desktop.set_configure_wait(std::chrono::milliseconds(0));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    bool left = false;
    for (auto _ : state) {
        left = !left;
        const window::PushArea area{left ? 436.0 : 0.0, 0, 1484, 1080};
        window::tile_beside_panel(
            desktop, std::nullopt,
            left ? window::SidepanelMode::DockedLeft : window::SidepanelMode::DockedRight, area,
            1.0, pid);
    }
}
BENCHMARK(BM_PushRelayout)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
