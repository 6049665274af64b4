// The X11 focus adapter on a private display: with a window manager it follows the active
// window and tells this process's window from another client's; it names the window that gets
// the keys even while the window manager's active window still names the one before; without
// a window manager it walks the input focus up to its top-level, and with PointerRoot focus
// takes the window under the pointer.

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/x11_focus.hpp"
#include "support/xvfb_display.hpp"
#include "window_fixture.hpp"

namespace tovrel::platform::linux_os {
namespace {

// A top-level window of this process, as a toolkit would make it: named and carrying our pid.
::Window own_window(testing::XvfbDisplay& display, const char* name, int x) {
    ::Window window = ::XCreateSimpleWindow(display.x(), display.root(), x, 10, 200, 100, 0, 0, 0);
    ::XStoreName(display.x(), window, name);
    const long pid = ::getpid();
    ::XChangeProperty(display.x(), window, display.atom("_NET_WM_PID"), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    ::XMapWindow(display.x(), window);
    ::XSync(display.x(), False);
    return window;
}

TEST(X11Focus, FollowsTheActiveWindowAndKnowsWhichIsOurs) {
    testing::XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    X11Focus focus(display.name());

    const ::Window ours = own_window(display, "ours", 10);
    ASSERT_TRUE(display.wait_for_window({.title = "ours", .class_name = ""}));
    testing::WindowFixture theirs(WINDOW_FIXTURE_EXE, display.name(),
                                  R"([{"title": "theirs", "x": 300, "y": 10}])");
    ASSERT_TRUE(theirs.ok());
    ASSERT_TRUE(display.wait_for_window({.title = "theirs", .class_name = ""}));

    auto focused_on = [&](unsigned long window) {
        EXPECT_EQ(display.run_tool({"xdotool", "windowactivate", "--sync", std::to_string(window)}),
                  0);
        std::optional<FocusedWindow> seen;
        display.wait_until([&] {
            seen = focus.focused_top_level();
            return seen && seen->id == window;
        });
        return seen;
    };
    EXPECT_EQ(focused_on(ours), (FocusedWindow{.id = ours, .ours = true}));
    EXPECT_EQ(focused_on(theirs.windows()[0]),
              (FocusedWindow{.id = theirs.windows()[0], .ours = false}));
}

TEST(X11Focus, NamesWhereKeysGoBeforeTheWindowManagerCatchesUp) {
    // The test plays a window manager that has not yet seen the focus change: its active
    // window still names the window before.
    testing::XvfbDisplay display({.window_manager = false});
    ASSERT_TRUE(display.ok()) << display.error();
    X11Focus focus(display.name());

    const ::Window before = own_window(display, "before", 10);
    const ::Window now = own_window(display, "now", 400);
    const ::Window inner = ::XCreateSimpleWindow(display.x(), now, 5, 5, 50, 50, 0, 0, 0);
    ::XMapWindow(display.x(), inner);
    ASSERT_TRUE(display.wait_until([&] {
        ::XWindowAttributes a;
        return ::XGetWindowAttributes(display.x(), inner, &a) != 0 && a.map_state == IsViewable &&
               ::XGetWindowAttributes(display.x(), before, &a) != 0 && a.map_state == IsViewable;
    }));
    const long active = static_cast<long>(before);
    ::XChangeProperty(display.x(), display.root(), display.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW,
                      32, PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
    for (::Window target : {now, inner}) {
        ::XSetInputFocus(display.x(), target, RevertToParent, CurrentTime);
        ::XSync(display.x(), False);
        EXPECT_EQ(focus.focused_top_level(), (FocusedWindow{.id = now, .ours = true}));
    }
}

TEST(X11Focus, WithoutAWindowManagerWalksTheInputFocusToItsTopLevel) {
    testing::XvfbDisplay display({.window_manager = false});
    ASSERT_TRUE(display.ok()) << display.error();
    X11Focus focus(display.name());

    const ::Window top = own_window(display, "ours", 10);
    const ::Window inner = ::XCreateSimpleWindow(display.x(), top, 5, 5, 50, 50, 0, 0, 0);
    ::XMapWindow(display.x(), inner);
    const ::Window other = own_window(display, "other", 400);
    ASSERT_TRUE(display.wait_until([&] {
        ::XWindowAttributes a;
        return ::XGetWindowAttributes(display.x(), inner, &a) != 0 && a.map_state == IsViewable &&
               ::XGetWindowAttributes(display.x(), other, &a) != 0 && a.map_state == IsViewable;
    }));

    ::XSetInputFocus(display.x(), inner, RevertToParent, CurrentTime);
    ::XSync(display.x(), False);
    EXPECT_EQ(focus.focused_top_level(), (FocusedWindow{.id = top, .ours = true}));

    // PointerRoot: keys go to whatever is under the pointer.
    ::XSetInputFocus(display.x(), PointerRoot, RevertToPointerRoot, CurrentTime);
    ::XWarpPointer(display.x(), None, display.root(), 0, 0, 0, 0, 450, 50);
    ::XSync(display.x(), False);
    EXPECT_EQ(focus.focused_top_level(), (FocusedWindow{.id = other, .ours = true}));
    ::XWarpPointer(display.x(), None, display.root(), 0, 0, 0, 0, 1000, 800);
    ::XSync(display.x(), False);
    EXPECT_EQ(focus.focused_top_level(), std::nullopt);

    ::XSetInputFocus(display.x(), None, RevertToNone, CurrentTime);
    ::XSync(display.x(), False);
    EXPECT_EQ(focus.focused_top_level(), std::nullopt);
}

}  // namespace
}  // namespace tovrel::platform::linux_os
