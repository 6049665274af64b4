// The simulated desktop's write side: what tests of push tiling and of the pebble's drag rely on.

#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.hpp"

namespace tovrel::platform::sim {
namespace {

// Each test fills a simulated desktop with monitors and windows, writes to it, and checks the
// result through its read calls and its log of writes. Rectangles are left, top, width and height.
// Windows are either added to the desktop with rules of their own, such as a minimum width or a
// refusal to move, or belong to a host that the desktop asks and moves them through. Every test
// has its own desktop, so handles can be reused between tests.
MonitorInfo monitor(ScreenRect bounds, ScreenRect work) {
    return {bounds, work, 1000, false};
}

// `more` runs last, so it can override any of the defaults set here.
template <class F>
SimWindow window(WindowHandle handle, ScreenRect rect, F&& more) {
    SimWindow w;
    w.handle = handle;
    w.title = "Window";
    w.pid = 7;
    w.rect = rect;
    more(w);
    return w;
}
SimWindow window(WindowHandle handle, ScreenRect rect) {
    return window(handle, rect, [](SimWindow&) {});
}

TEST(SimDesktopWrites, RectanglesFollowTheWindowsOwnRules) {
    SimDesktop desktop;
    desktop.add_window(window(1, {10, 10, 300, 200}, [](SimWindow& w) {
        w.borders = {7, 0, 7, 7};
        w.min_width = 1600;
    }));
    desktop.add_window(window(2, {0, 0, 100, 100}, [](SimWindow& w) { w.refuse_move = true; }));
    desktop.add_window(window(3, {0, 0, 1920, 1040}, [](SimWindow& w) {
        w.maximized = true;
        w.normal_rect = ScreenRect{200, 100, 640, 480};
    }));

    // The app keeps its minimum width; the visible frame is the rectangle less the borders.
    ASSERT_TRUE(desktop.set_window_rect(1, {-7, 0, 500, 707}));
    EXPECT_EQ(desktop.window_rect(1), (ScreenRect{-7, 0, 1600, 707}));
    // Left is -7 + 7 = 0, width 1600 - 7 - 7 = 1586 and height 707 - 7 = 700; the top border is 0.
    EXPECT_EQ(desktop.visible_frame_bounds(1), (ScreenRect{0, 0, 1586, 700}));

    const auto refused = desktop.set_window_rect(2, {5, 5, 50, 50});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Access is denied.");
    // A refused write leaves the rectangle as it was.
    EXPECT_EQ(desktop.window_rect(2), (ScreenRect{0, 0, 100, 100}));
    EXPECT_FALSE(desktop.set_window_rect(99, {0, 0, 1, 1}));

    EXPECT_TRUE(desktop.is_maximized(3));
    desktop.restore(3);
    EXPECT_FALSE(desktop.is_maximized(3));
    EXPECT_EQ(desktop.window_rect(3), (ScreenRect{200, 100, 640, 480}));

    // A move changes only the position; the size stays at the 1600 by 707 set above.
    desktop.move_window(1, 40, 50);
    EXPECT_EQ(desktop.window_rect(1), (ScreenRect{40, 50, 1600, 707}));
    // The log keeps what was asked for, hence width 500 and not 1600. The refused write and the
    // one to the unknown window 99 are not in it.
    EXPECT_EQ(desktop.calls(),
              (std::vector<std::string>{"set-rect 1 -7 0 500 707", "restore 3", "move 1 40 50"}));

    desktop.update_window(1, [](SimWindow& w) { w.frame_readable = false; });
    EXPECT_FALSE(desktop.visible_frame_bounds(1));
}

TEST(SimDesktopWrites, WorkAreaOfTheMonitorTheWindowIsMostlyOn) {
    SimDesktop desktop;
    EXPECT_FALSE(desktop.work_area_of(1));
    desktop.add_monitor(monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}));
    desktop.add_monitor(monitor({1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}));
    // Spans x 1800 to 2200: 120 pixels on the first monitor, 280 on the second.
    desktop.add_window(window(1, {1800, 100, 400, 300}));  // mostly on the second
    // Touches neither monitor, so the nearest counts: its right edge at -600 is closest to the
    // first.
    desktop.add_window(window(2, {-900, 200, 300, 300}));  // left of both
    // Starts 520 pixels past the second monitor's right edge at 4480, but 3080 past the first's.
    desktop.add_window(window(3, {5000, 200, 300, 300}));  // right of both
    EXPECT_EQ(desktop.work_area_of(1), (ScreenRect{1920, 0, 2560, 1400}));
    EXPECT_EQ(desktop.work_area_of(2), (ScreenRect{0, 0, 1920, 1040}));
    EXPECT_EQ(desktop.work_area_of(3), (ScreenRect{1920, 0, 2560, 1400}));
    EXPECT_FALSE(desktop.work_area_of(99));
}

TEST(SimDesktopWrites, ThePrimaryButtonFollowsTheSwapSetting) {
    SimDesktop desktop;
    struct Case {
        bool left, right, swapped, want;
    };
    // Unswapped, only the left button counts; swapped, only the right. The third and fourth rows
    // press the other button and want false.
    const Case cases[] = {
        {false, false, false, false}, {true, false, false, true}, {false, true, false, false},
        {true, false, true, false},   {false, true, true, true},
    };
    for (const Case& c : cases) {
        desktop.set_buttons(c.left, c.right);
        desktop.set_swap_buttons(c.swapped);
        EXPECT_EQ(desktop.primary_button_down(), c.want)
            << c.left << c.right << " swapped " << c.swapped;
    }
}

// A host with one window, moved only through the host.
class OneHostedWindow final : public SimWindowHost {
  public:
    std::optional<HostedWindow> hosted_window(WindowHandle handle) override {
        // Any other handle is unknown to the host, which makes 501 no window at all below.
        if (handle != 500) return std::nullopt;
        return HostedWindow{rect, 42, true, false};
    }
    void move_hosted_window(WindowHandle handle, ScreenPoint position) override {
        if (handle != 500) return;
        // Only the position changes, so the 80 by 80 size outlasts the move.
        rect.left = position.x;
        rect.top = position.y;
        ++moves;
    }
    ScreenRect rect{100, 100, 80, 80};
    int moves = 0;
};

TEST(SimDesktopWrites, HostedWindowsAreShownAndMovedThroughTheirHost) {
    SimDesktop desktop;
    desktop.add_monitor(monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}));
    auto host = std::make_shared<OneHostedWindow>();
    // Window 500 is never added to the desktop, so all it answers about 500 comes from the host.
    desktop.set_window_host(host);
    EXPECT_TRUE(desktop.is_window(500));
    EXPECT_TRUE(desktop.is_visible(500));
    EXPECT_EQ(desktop.window_pid(500), 42u);
    EXPECT_EQ(desktop.visible_frame_bounds(500), (ScreenRect{100, 100, 80, 80}));
    EXPECT_EQ(desktop.work_area_of(500), (ScreenRect{0, 0, 1920, 1040}));

    desktop.move_window(500, 300, 400);
    EXPECT_EQ(host->moves, 1);
    // Read after the move, this shows the host's current rectangle and not one kept from before.
    EXPECT_EQ(desktop.window_rect(500), (ScreenRect{300, 400, 80, 80}));
    EXPECT_FALSE(desktop.is_window(501));
}

}  // namespace
}  // namespace tovrel::platform::sim
