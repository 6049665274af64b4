// The overlay's painting costs against its budgets: one HUD repaint with its texts (≤ 1 ms at
// scales 1 and 2), the four edge strips of a 1920 x 1080 screen (≤ 5 ms), and one animation
// tick while a session is shown (≤ 2 ms, so the thread stays under 10 % of a core at 33 ms;
// overlay_x11_bench measures the tick through the X11 adapter).
//   cmake --preset release && cmake --build --preset release --target overlay_bench
//   build/release/bench/overlay_bench

#include <benchmark/benchmark.h>

#include <chrono>

#include "computer_use_overlay/engine/engine.hpp"
#include "platform/linux/x11_overlay_windows.hpp"
#include "platform/sim/sim_overlay_windows.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::computer_use_overlay::engine;

struct Controls final : OverlayControls {
    bool paused() const override { return false; }
    std::uint32_t busy_count() const override { return 0; }
    void request_stop() override {}
    bool toggle_pause() override { return false; }
};

struct Scene {
    explicit Scene(float scale) {
        port.set_screen(1920, 1080, scale);
        port.set_text_renderer(platform::linux_os::render_text_mask);
        (void)engine.start();
        engine.activate(0x81B910, true);
    }
    runtime::ManualClock clock;
    platform::sim::SimOverlayWindows port{clock};
    std::shared_ptr<Controls> controls = std::make_shared<Controls>();
    OverlayEngine engine{port, [this] { return std::shared_ptr<OverlayControls>(controls); }};
};

void HudRepaint(benchmark::State& state) {
    Scene scene(static_cast<float>(state.range(0)));
    int i = 0;
    for (auto _ : state) {
        // Each label change repaints the panel and draws the title, subtitle and captions.
        scene.engine.set_label(i++ % 2 == 0 ? "Clicking \"Save\"" : "Typing into the search box");
        scene.port.clear_calls();
    }
}
BENCHMARK(HudRepaint)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The panel alone, without its texts, to tell the painter's share from the text's.
void HudPanel(benchmark::State& state) {
    const float scale = static_cast<float>(state.range(0));
    const HudLayout layout = hud_layout({0, 0, 1920, 1040}, scale);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(layout.width) * layout.height * 4);
    for (auto _ : state) {
        paint_hud_panel(pixels.data(), pixels.size(), layout, 0x81B910, false, 0.5f,
                        HudButton::None, HudButton::None, scale);
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(HudPanel)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void EdgeStrips(benchmark::State& state) {
    const std::int32_t t = edge_thickness(1920, 1080, 1.0f);
    const std::int32_t side = 1080 - 2 * t;
    std::vector<std::uint8_t> top(1920 * t * 4), bottom(top.size());
    std::vector<std::uint8_t> left(static_cast<std::size_t>(t) * side * 4), right(left.size());
    for (auto _ : state) {
        paint_edge_glow(top.data(), top.size(), 1920, t, EdgeSide::Top, 0x81B910, 1.0f);
        paint_edge_glow(bottom.data(), bottom.size(), 1920, t, EdgeSide::Bottom, 0x81B910, 1.0f);
        paint_edge_glow(left.data(), left.size(), t, side, EdgeSide::Left, 0x81B910, 1.0f);
        paint_edge_glow(right.data(), right.size(), t, side, EdgeSide::Right, 0x81B910, 1.0f);
        benchmark::DoNotOptimize(top.data());
        benchmark::DoNotOptimize(right.data());
    }
}
BENCHMARK(EdgeStrips)->Unit(benchmark::kMicrosecond);

void ActiveTick(benchmark::State& state) {
    Scene scene(1.0f);
    scene.engine.set_pointer(600, 400, "Clicking");
    std::int64_t ticks = 0;
    for (auto _ : state) {
        scene.clock.advance(kTickPeriod);
        benchmark::DoNotOptimize(scene.engine.tick());
        // A fresh marker every 1.5 s keeps its animated frames in the mix.
        if (++ticks % 45 == 0) scene.engine.set_pointer(600, 400, "Clicking");
        scene.port.clear_calls();
    }
}
BENCHMARK(ActiveTick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
