// One animation tick of a shown overlay through the X11 adapter, on a private 1920 x 1080 Xvfb
// display with xcompmgr: with a compositing manager every tick presents the four edge strips
// again at the frame's alpha, the costliest case. Budget: ≤ 2 ms of the overlay thread's own
// time (the CPU column), so that it stays under 10 % of a core at one tick every 33 ms. The real
// time is printed too: it adds the waits for the server to have read each shared-memory
// picture, in which Xvfb copies and composites the pictures and xcompmgr repaints the screen,
// about three quarters of the cycles a profile of the tick shows, none of them this program's.
//   cmake --preset release && cmake --build --preset release --target overlay_x11_bench
//   build/release/bench/overlay_x11_bench   (needs Xvfb and xcompmgr)

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>

#include "computer_use_overlay/engine/engine.hpp"
#include "platform/linux/x11_overlay_windows.hpp"
// Xlib's macros come after every header that uses their words.
#include "support/xvfb_display.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::computer_use_overlay::engine;

struct Controls final : OverlayControls {
    bool paused() const override { return false; }
    std::uint32_t busy_count() const override { return 0; }
    void request_stop() override {}
    bool toggle_pause() override { return false; }
};

// The display with a compositing manager and the engine on it, shown.
struct XScene {
    XScene() {
        if (!display.ok()) return;
        const std::string env = "DISPLAY=" + display.name();
        char* argv[] = {const_cast<char*>("xcompmgr"), nullptr};
        char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
        if (::posix_spawnp(&compositor, "xcompmgr", nullptr, nullptr, argv, envp) != 0) return;
        const ::Atom cm = ::XInternAtom(display.x(), "_NET_WM_CM_S0", False);
        if (!display.wait_until([&] { return ::XGetSelectionOwner(display.x(), cm) != 0; })) {
            return;
        }
        port.emplace(display.name());
        if (!port->open()) return;
        engine.emplace(*port, [this] { return std::shared_ptr<OverlayControls>(controls); });
        if (!engine->start()) return;
        engine->activate(0x81B910, true);
        ready = engine->state().per_pixel_alpha;
    }
    ~XScene() {
        engine.reset();
        port.reset();
        if (compositor > 0) {
            ::kill(compositor, SIGTERM);
            ::waitpid(compositor, nullptr, 0);
        }
    }
    testing::XvfbDisplay display{{.screen = "1920x1080x24", .window_manager = false}};
    pid_t compositor = -1;
    std::shared_ptr<Controls> controls = std::make_shared<Controls>();
    std::optional<platform::linux_os::X11OverlayWindows> port;
    std::optional<OverlayEngine> engine;
    bool ready = false;
};

void ActiveTick(benchmark::State& state) {
    XScene scene;
    if (!scene.ready) {
        state.SkipWithError("needs Xvfb and xcompmgr");
        return;
    }
    // A fresh marker every 1.5 s keeps its animated frames in the mix.
    scene.engine->set_pointer(600, 400, "Clicking");
    std::int64_t ticks = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene.engine->tick());
        if (++ticks % 45 == 0) scene.engine->set_pointer(600, 400, "Clicking");
    }
}
BENCHMARK(ActiveTick)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
