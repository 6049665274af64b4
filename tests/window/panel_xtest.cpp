// The side panel as a real X window under openbox: docking against a dock's strut, floating,
// stacking as the window manager records it, a close request and a resize by the window manager.
#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "panel_on_x.hpp"

namespace tovrel::window {
namespace {

using framework::testing::GtkApp;
using tovrel::testing::eventually;
using namespace std::chrono_literals;

class PanelOnX : public testing::PanelOnGtk {
  protected:
    void SetUp() override {
        PanelOnGtk::SetUp();
        env.relay_session = std::make_shared<relay_session::RelaySessionRecord>(3847);
        // The page stays on the boot page: no relay runs here.
        flags().set_boot_pending(true);
    }

    /// A dock along the bottom edge that takes 60 pixels from the work area.
    void add_bottom_dock() {
        ::Window dock =
            ::XCreateSimpleWindow(display.x(), display.root(), 0, 964, 1280, 60, 0, 0, 0);
        const long dock_type = long(display.atom("_NET_WM_WINDOW_TYPE_DOCK"));
        ::XChangeProperty(display.x(), dock, display.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                          PropModeReplace, reinterpret_cast<const unsigned char*>(&dock_type), 1);
        const long strut[12] = {0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0, 1279};
        ::XChangeProperty(display.x(), dock, display.atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32,
                          PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
        ::XMapWindow(display.x(), dock);
        ASSERT_TRUE(display.wait_until(
            [&] {
                auto area = display.long_property(display.root(), "_NET_WORKAREA");
                return area.size() >= 4 && area[3] == 964;
            },
            30s));
    }

    void on_main(const framework::AppHandle& app, std::function<void()> fn) {
        ASSERT_TRUE(app.run_on_main_wait(std::move(fn), 10s));
    }

    ::Window panel_window() {
        auto w = display.wait_for_window({.title = "Tovrel", .class_name = ""}, 20s);
        return w ? *w : 0;
    }
    bool has_state(::Window w, std::string_view atom) {
        for (const auto& s : display.wm_state(w)) {
            if (s == atom) return true;
        }
        return false;
    }
};

TEST_F(PanelOnX, DocksAtTheWorkAreaEdgesFloatsAndStacks) {
    add_bottom_dock();
    const int code = run_with_panel({}, [&](const framework::AppHandle& app) {
        on_main(app, [&] { show_or_create_sidepanel(app, 3847); });
        const ::Window w = panel_window();
        ASSERT_NE(w, 0u);
        // Docked right: the full work-area height, touching the right edge, not above others.
        ASSERT_TRUE(display.wait_until([&] {
            return display.root_geometry(w) ==
                   tovrel::testing::XvfbDisplay::Rect{1280 - 420, 0, 420, 964};
        })) << display.root_geometry(w).x
            << "," << display.root_geometry(w).y << " " << display.root_geometry(w).width << "x"
            << display.root_geometry(w).height;
        EXPECT_FALSE(has_state(w, "_NET_WM_STATE_ABOVE"));

        on_main(app, [&] { apply_window_control(app, WindowControl::DockLeft); });
        EXPECT_TRUE(display.wait_until(
            [&] {
                return display.root_geometry(w) ==
                       tovrel::testing::XvfbDisplay::Rect{0, 0, 420, 964};
            },
            30s));

        on_main(app, [&] { apply_window_control(app, WindowControl::Float); });
        EXPECT_TRUE(display.wait_until(
            [&] {
                return display.root_geometry(w) ==
                       tovrel::testing::XvfbDisplay::Rect{100, 100, 420, 700};
            },
            30s));
        EXPECT_EQ(state_file().load().mode, SidepanelMode::Floating);

        on_main(app, [&] { apply_window_control(app, WindowControl::PinTop); });
        EXPECT_TRUE(display.wait_until([&] { return has_state(w, "_NET_WM_STATE_ABOVE"); }));
        on_main(app, [&] { apply_window_control(app, WindowControl::HideBelow); });
        EXPECT_TRUE(display.wait_until(
            [&] {
                return has_state(w, "_NET_WM_STATE_BELOW") && !has_state(w, "_NET_WM_STATE_ABOVE");
            },
            30s));
        const auto s = state_file().load();
        EXPECT_FALSE(s.always_on_top);
        EXPECT_TRUE(s.always_on_bottom);

        // A resize made by the window manager (here asked for by another client) is saved.
        on_main(app, [&] { apply_window_control(app, WindowControl::DockRight); });
        // The whole docked frame first: a resize of ours still on its way would undo theirs.
        ASSERT_TRUE(display.wait_until(
            [&] {
                return display.root_geometry(w) ==
                       tovrel::testing::XvfbDisplay::Rect{1280 - 420, 0, 420, 964};
            },
            30s));
        ::XResizeWindow(display.x(), w, 500, 964);
        ::XFlush(display.x());
        EXPECT_TRUE(eventually([&] { return state_file().load().docked_width == 500; }, 10s))
            << state_file().load().docked_width;

        // A close request hides the window; it stays, and shows again.
        on_main(app, [&] { (void)app.get_webview_window("sidepanel")->close(); });
        EXPECT_TRUE(display.wait_until(
            [&] {
                ::XWindowAttributes a{};
                ::XGetWindowAttributes(display.x(), w, &a);
                return a.map_state != IsViewable;
            },
            30s));
        EXPECT_TRUE(app.get_webview_window("sidepanel").has_value());
    });
    EXPECT_EQ(code, 0);
}

TEST_F(PanelOnX, AnOffScreenFrameIsShownCentredAndTheFileKept) {
    SidepanelState saved;
    saved.mode = SidepanelMode::Floating;
    saved.x = -5000;
    std::filesystem::create_directories(home.path() / "tovrel");
    ASSERT_TRUE(fs::write_file(state_file().path(), serialize_sidepanel_state(saved)));
    const auto before = fs::read_file(state_file().path()).value_or("");
    log::ScopedCapture capture;
    const int code = run_with_panel({}, [&](const framework::AppHandle& app) {
        on_main(app, [&] { show_or_create_sidepanel(app, 3847); });
        const ::Window w = panel_window();
        ASSERT_NE(w, 0u);
        EXPECT_TRUE(display.wait_until([&] {
            return display.root_geometry(w) ==
                   tovrel::testing::XvfbDisplay::Rect{430, 162, 420, 700};
        })) << display.root_geometry(w).x
            << "," << display.root_geometry(w).y;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(capture.contains(
        "Sidepanel saved position (-5000, 100) is offscreen; recentering to (430, 162)"));
    // A move waiting for its quiet time would be written by the flush.
    state_file().flush();
    EXPECT_EQ(fs::read_file(state_file().path()).value_or(""), before);
}

}  // namespace
}  // namespace tovrel::window
