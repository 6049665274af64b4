// Docking (the backend's monitors) and push tiling (the desktop adapter) read the work area from
// the same docks on the same screen and must find the same free rectangle.

#include <X11/Xatom.h>

#include <algorithm>

#include "framework/gtk/gtk_fixture.hpp"
#include "platform/linux/x11_desktop.hpp"

namespace tovrel::framework::testing {
namespace {

::Window add_dock(tovrel::testing::XvfbDisplay& display, int x, int y, unsigned width,
                  unsigned height, const long (&strut)[12]) {
    ::Window dock =
        ::XCreateSimpleWindow(display.x(), display.root(), x, y, width, height, 0, 0, 0);
    const long dock_type = long(display.atom("_NET_WM_WINDOW_TYPE_DOCK"));
    ::XChangeProperty(display.x(), dock, display.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&dock_type), 1);
    ::XChangeProperty(display.x(), dock, display.atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
    ::XMapWindow(display.x(), dock);
    ::XFlush(display.x());
    return dock;
}

TEST_F(GtkApp, DockingAndPushTilingFindOneWorkAreaBesideATopDockOverALeftDock) {
    // A full-height dock on the left of the 1280 x 1024 screen, then a small top dock lying
    // over it: the top dock's band is inside the left dock's, so only the left edge moves.
    const long left[12] = {60, 0, 0, 0, 0, 1023, 0, 0, 0, 0, 0, 0};
    const long top[12] = {0, 0, 40, 0, 0, 0, 0, 0, 0, 59, 0, 0};
    const ::Window left_dock = add_dock(display, 0, 0, 60, 1024, left);
    ASSERT_TRUE(display.wait_until([&] {
        const auto clients = display.client_windows();
        return std::ranges::find(clients, left_dock) != clients.end();
    }));
    const ::Window top_dock = add_dock(display, 0, 0, 60, 40, top);
    ASSERT_TRUE(display.wait_until([&] {
        const auto clients = display.client_windows();
        return clients == std::vector<::Window>{left_dock, top_dock};
    }));

    platform::linux_os::X11Desktop desktop(display.name());
    const platform::ScreenRect want{60, 0, 1220, 1024};
    EXPECT_EQ(desktop.work_area_of(platform::WindowHandle(left_dock)), want);
    run({}, [&](const AppHandle& app) {
        const auto monitors = app.available_monitors();
        ASSERT_EQ(monitors.size(), 1u);
        EXPECT_EQ(monitors[0].work_area,
                  (PhysicalRect{{want.left, want.top},
                                {std::uint32_t(want.width), std::uint32_t(want.height)}}));
    });
}

// A server without RandR: the monitors come from the toolkit's own list, and asking for them
// leaves the toolkit's connection, which the backend shares with the X11 layer, working.
class GtkAppWithoutRandr : public GtkApp {
  protected:
    GtkAppWithoutRandr()
        : GtkApp(tovrel::testing::XvfbOptions{.server_arguments = {"-extension", "RANDR"}}) {}
};

TEST_F(GtkAppWithoutRandr, MonitorsComeFromTheToolkitAndTheConnectionStays) {
    run({}, [&](const AppHandle& app) {
        for (int asked = 0; asked < 2; ++asked) {
            const auto monitors = app.available_monitors();
            ASSERT_EQ(monitors.size(), 1u);
            EXPECT_EQ(monitors[0].position, (PhysicalPosition{0, 0}));
            EXPECT_EQ(monitors[0].size, (PhysicalSize{1280, 1024}));
        }
        WebviewWindowDescription d;
        d.label = "after";
        d.url = ExternalUrl{"about:blank"};
        d.visible = false;
        EXPECT_TRUE(app.create_webview_window(d).has_value());
    });
}

}  // namespace
}  // namespace tovrel::framework::testing
