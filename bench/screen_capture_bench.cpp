// Copying a 1920x1080 screen through the X11 screen adapter on a private Xvfb display, where
// MIT-SHM is available. Target: median <= 10 ms.
//   build/release/bench/screen_capture_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/linux/x11_screen.hpp"
#include "support/xvfb_display.hpp"

// Times 31 captures through one adapter on one private display and turns their median into the
// exit code: 0 at 10 ms or less, 1 when it is slower, when the display does not start or when a
// capture fails. The display is declared before the adapter, so it is destroyed after it.
int main() {
    tovrel::testing::XvfbDisplay display({.screen = "1920x1080x24", .window_manager = false});
    if (!display.ok()) {
        std::printf("no Xvfb display: %s\n", display.error().c_str());
        return 1;
    }
    tovrel::platform::linux_os::X11Screen screen(display.name());
    std::vector<double> times;
    for (int i = 0; i < 31; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto frame = screen.capture();
        const auto end = std::chrono::steady_clock::now();
        if (!frame || frame->width != 1920 || frame->height != 1080) {
            std::printf("capture failed\n");
            return 1;
        }
        // Stored only once the frame has passed the size check, which runs after `end` and so
        // costs the sample nothing.
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    // With 31 samples index 15 is the true middle; the p90 below takes index 31 * 9 / 10 = 27.
    const double median = times[times.size() / 2];
    std::printf("capture 1920x1080 (%s): median %.2f ms, p90 %.2f ms (target <= 10 ms: %s)\n",
                screen.used_shared_memory() ? "MIT-SHM" : "GetImage", median,
                times[times.size() * 9 / 10], median <= 10 ? "PASS" : "FAIL");
    return median <= 10 ? 0 : 1;
}
