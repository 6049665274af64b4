// The pebble as a real X window under openbox: formed at the pointer, dragged by a real button
// press and pointer motion (XTest) through the program's own drag thread and tracking thread,
// stashed at the left edge on release, and given back as the docked panel.
#include <gtest/gtest.h>

#include "panel_on_x.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/xtest_input.hpp"
#include "window/pebble.hpp"

namespace tovrel::window {
namespace {

using framework::testing::GtkApp;
using tovrel::testing::eventually;
using Rect = tovrel::testing::XvfbDisplay::Rect;
using namespace std::chrono_literals;

class PebbleOnX : public testing::PanelOnGtk {
  protected:
    void SetUp() override {
        PanelOnGtk::SetUp();
        env.relay_session = std::make_shared<relay_session::RelaySessionRecord>(3847);
        env.desktop = std::make_shared<platform::linux_os::X11Desktop>(display.name());
        env.tracking_thread = true;
        flags().set_boot_pending(true);
    }

    void control(const framework::AppHandle& app, WindowControl c) {
        ASSERT_TRUE(app.run_on_main_wait([&] { apply_window_control(app, c); }, 10s));
    }
    /// Puts the pointer at a pixel of the 1280 x 1024 screen.
    void point_at(platform::InputPort& input, int x, int y) {
        const auto grid = [](int v, int size) { return (v * 65535 + (size - 1) / 2) / (size - 1); };
        input.send(std::array{platform::InputEvent::move_to(grid(x, 1280), grid(y, 1024))});
    }
    bool geometry_becomes(::Window w, Rect expected) {
        const bool ok = display.wait_until([&] { return display.root_geometry(w) == expected; });
        const auto r = display.root_geometry(w);
        if (!ok) ADD_FAILURE() << r.x << "," << r.y << " " << r.width << "x" << r.height;
        return ok;
    }
    /// The window's place and its size hints, for a failure message.
    std::string where(::Window w) {
        const auto r = display.root_geometry(w);
        std::string out = std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                          std::to_string(r.width) + "x" + std::to_string(r.height);
        XSizeHints hints{};
        long supplied = 0;
        if (::XGetWMNormalHints(display.x(), w, &hints, &supplied) != 0) {
            if (hints.flags & PMinSize) {
                out += " min " + std::to_string(hints.min_width) + "x" +
                       std::to_string(hints.min_height);
            }
            if (hints.flags & PMaxSize) {
                out += " max " + std::to_string(hints.max_width) + "x" +
                       std::to_string(hints.max_height);
            }
        }
        const PanelState now = flags().snapshot();
        out += std::string(" pebble_active ") + (now.pebble_active ? "1" : "0");
        return out;
    }
    std::string page_pebble_mode(const framework::AppHandle& app) {
        const auto r =
            framework::testing::eval(*app.get_webview_window("sidepanel"),
                                     "String(document.documentElement.dataset.tauriPebbleMode)");
        return r ? *r : "<" + r.error() + ">";
    }
};

TEST_F(PebbleOnX, APointerDragToTheLeftEdgeMovesThePebbleAndStashesIt) {
    const int code = run_with_panel({}, [&](const framework::AppHandle& app) {
        ASSERT_TRUE(app.run_on_main_wait([&] { show_or_create_sidepanel(app, 3847); }, 10s));
        const auto found = display.wait_for_window({.title = "Tovrel", .class_name = ""}, 20s);
        ASSERT_TRUE(found);
        const ::Window w = *found;
        ASSERT_TRUE(geometry_becomes(w, {1280 - 420, 0, 420, 1024}));
        EXPECT_TRUE(flags().snapshot().tracking_thread_started);

        platform::linux_os::XTestInput input(display.name());
        point_at(input, 640, 500);
        control(app, WindowControl::PebbleGateOpen);
        control(app, WindowControl::Pebble);
        ASSERT_TRUE(geometry_becomes(w, {600, 460, 80, 80}));
        EXPECT_TRUE(eventually([&] { return page_pebble_mode(app) == "\"true\""; }, 10s))
            << page_pebble_mode(app);

        input.send(std::array{platform::InputEvent::button_down(platform::MouseButton::Left)});
        control(app, WindowControl::StartDrag);
        EXPECT_TRUE(flags().snapshot().pebble_dragging);
        for (int x : {500, 300, 100}) {
            point_at(input, x, 500);
            ASSERT_TRUE(geometry_becomes(w, {x - 40, 460, 80, 80}));
        }
        point_at(input, 10, 500);
        input.send(std::array{platform::InputEvent::button_up(platform::MouseButton::Left)});
        // Dropped within the left band: the tab at the edge, its middle at the pointer's height.
        ASSERT_TRUE(geometry_becomes(w, {0, 466, 48, 68}));
        EXPECT_EQ(flags().snapshot().pebble_stash_side, StashSide::Left);
        EXPECT_FALSE(flags().snapshot().pebble_dragging);

        control(app, WindowControl::PebbleRestore);
        // The stash is at the other edge than the dock: the panel floats beside the tab.
        EXPECT_TRUE(display.wait_until([&] { return display.root_geometry(w).width == 420; }))
            << where(w);
        EXPECT_TRUE(eventually([&] { return page_pebble_mode(app) == "\"false\""; }, 10s))
            << page_pebble_mode(app);
        EXPECT_EQ(state_file().load().mode, SidepanelMode::Floating);
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tovrel::window
