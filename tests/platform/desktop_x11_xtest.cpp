// The X11 desktop adapter against openbox and windows with known properties: what it reads of
// each window, the order, and what activation and raising do to the window manager's lists.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/process.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/xvfb_display.hpp"
#include "window_fixture.hpp"

namespace tovrel::platform::linux_os {
namespace {

using testing::WindowFixture;
using testing::XvfbDisplay;

// Returns a copy, so the result stays valid when a polling loop replaces the list.
std::optional<TopLevelWindow> find(const std::vector<TopLevelWindow>& list, WindowHandle h) {
    auto it = std::ranges::find(list, h, &TopLevelWindow::handle);
    if (it == list.end()) return std::nullopt;
    return *it;
}

// The index in a list ordered topmost first, so a smaller value means higher up. A window that is
// not listed gets the list's length and therefore counts as lowest.
std::ptrdiff_t position(const std::vector<TopLevelWindow>& list, WindowHandle h) {
    return std::ranges::find(list, h, &TopLevelWindow::handle) - list.begin();
}

// The frame openbox drew around a client, as the harness sees it.
ScreenRect frame_rect(XvfbDisplay& display, ::Window client) {
    // Measured on the harness's own connection, so the adapter's rectangles are checked against an
    // independent reading.
    const auto g = display.root_geometry(display.frame_of(client));
    return {g.x, g.y, static_cast<std::int32_t>(g.width), static_cast<std::int32_t>(g.height)};
}

// One window for each property of interest, all open at once, so a single listing shows how the
// adapter tells them apart.
TEST(X11Desktop, ReadsEachWindowsFacts) {
    XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    WindowFixture fixture(WINDOW_FIXTURE_EXE, display.name(), R"([
        {"title": "Bottom", "x": 40, "y": 40, "width": 300, "height": 200},
        {"title": "No pid", "pid": null, "x": 60, "y": 60},
        {"title": "Remote", "pid": 12345, "machine": "elsewhere.invalid"},
        {"title": "Bar", "type": "dock", "strut": [0, 0, 0, 40], "x": 0, "y": 984,
         "width": 1280, "height": 40},
        {"title": "Dock without strut", "type": "dock", "x": 0, "y": 0, "width": 30, "height": 30},
        {"title": "Skipper", "skip_taskbar": true},
        {"title": "Toolbox", "type": "utility"},
        {"title": "Away", "workspace": 1},
        {"title": "Ghost", "opacity": 0},
        {"title": "Iconic", "iconic": true},
        {"title": "Shadowed", "gtk_frame_extents": [10, 12, 6, 8], "x": 500, "y": 300,
         "width": 200, "height": 100},
        {"title": "Sandboxed", "pid": 2}
    ])");
    ASSERT_TRUE(fixture.ok());
    // The ids follow the order of the JSON array: `ids[0]` is "Bottom" and `ids[11]` is
    // "Sandboxed".
    const auto& ids = fixture.windows();
    X11Desktop desktop(display.name());
    ASSERT_TRUE(desktop.connected());

    std::vector<TopLevelWindow> list;
    // The window manager works asynchronously, so the list is read again until all windows are in
    // it, "Iconic" is minimized, "Bottom" has its frame and the last window is visible. Checks on
    // an earlier list could see half-managed windows.
    ASSERT_TRUE(display.wait_until([&] {
        list = desktop.top_level_windows();
        auto iconic = find(list, ids[9]);
        auto bottom = find(list, ids[0]);
        auto last = find(list, ids[11]);
        return std::ranges::all_of(ids, [&](auto id) { return find(list, id).has_value(); }) &&
               iconic && iconic->minimized && bottom &&
               bottom->rect == frame_rect(display, ids[0]) && last && last->visible;
    })) << "the window manager did not list and frame every window";

    const auto fixture_pid = fixture.pid();
    // What the listing must say about the window at `index` in `ids`.
    struct Expect {
        std::size_t index;
        std::uint32_t pid;
        WindowRole role;
        bool tool_like, cloaked, transparent, minimized;
    };
    // A dock with a strut is a taskbar and one without is shell. Skipping the taskbar and the
    // utility type both make a window tool-like, another workspace makes it cloaked, and zero
    // opacity makes it transparent. Index 10, "Shadowed", has no row because its rectangle is
    // checked separately below.
    const Expect expected[] = {
        {0, fixture_pid, WindowRole::Ordinary, false, false, false, false},
        {1, fixture_pid, WindowRole::Ordinary, false, false, false, false},  // X-Resource
        {2, 0, WindowRole::Ordinary, false, false, false, false},            // another host
        {3, fixture_pid, WindowRole::Taskbar, false, false, false, false},
        {4, fixture_pid, WindowRole::Shell, false, false, false, false},
        {5, fixture_pid, WindowRole::Ordinary, true, false, false, false},
        {6, fixture_pid, WindowRole::Ordinary, true, false, false, false},
        {7, fixture_pid, WindowRole::Ordinary, false, true, false, false},
        {8, fixture_pid, WindowRole::Ordinary, false, false, true, false},
        {9, fixture_pid, WindowRole::Ordinary, false, false, false, true},
        // The pid from inside a sandbox's namespace: the server's answer wins.
        {11, fixture_pid, WindowRole::Ordinary, false, false, false, false},
    };
    for (const Expect& e : expected) {
        const auto w = find(list, ids[e.index]);
        // Stops the test here, since the lines below dereference `w`; the index in the message
        // tells which row failed.
        ASSERT_TRUE(w) << e.index;
        EXPECT_EQ(w->pid, e.pid) << e.index;
        EXPECT_EQ(w->role, e.role) << e.index;
        EXPECT_EQ(w->tool_like, e.tool_like) << e.index;
        EXPECT_EQ(w->cloaked, e.cloaked) << e.index;
        EXPECT_EQ(w->transparent, e.transparent) << e.index;
        EXPECT_EQ(w->minimized, e.minimized) << e.index;
        // Expected of the minimized, cloaked and transparent windows too: those states have their
        // own flags and do not clear this one.
        EXPECT_TRUE(w->visible) << e.index;
        EXPECT_TRUE(w->titled) << e.index;
    }
    // The bar's strut comes off the work area.
    std::vector<MonitorInfo> monitors;
    // The dock reserves 40 pixels at the bottom, so 1024 - 40 = 984 remain. Polled because the
    // window manager publishes the work area in its own time.
    EXPECT_TRUE(display.wait_until([&] {
        monitors = desktop.monitors();
        return monitors.size() == 1 && monitors[0].work_area == ScreenRect{0, 0, 1280, 984};
    }));
    // The wait above only records a failure and goes on, so an empty list has to stop the test
    // before it is indexed.
    ASSERT_FALSE(monitors.empty());
    EXPECT_EQ(monitors[0].bounds, (ScreenRect{0, 0, 1280, 1024}));
    // Later windows open above earlier ones.
    EXPECT_LT(position(list, ids[1]), position(list, ids[0]));
    EXPECT_EQ(desktop.window_title(ids[1]), "No pid");
    // The single-window query must agree with the listing, down to 0 for the window that names
    // another host.
    EXPECT_EQ(desktop.window_pid(ids[1]), fixture_pid);
    EXPECT_EQ(desktop.window_pid(ids[2]), 0u);
    EXPECT_EQ(desktop.window_pid(ids[11]), fixture_pid);
    // A client-side shadow is not part of the window.
    const ScreenRect framed = frame_rect(display, ids[10]);
    // The extents are in the order left, right, top, bottom. From 10, 12, 6, 8 the left edge moves
    // in by 10 and the top by 6, the width loses 10 + 12 = 22 and the height 6 + 8 = 14.
    EXPECT_EQ(find(list, ids[10])->rect, (ScreenRect{framed.left + 10, framed.top + 6,
                                                     framed.width - 22, framed.height - 14}));
}

TEST(X11Desktop, TitlesAreValidTextOfAtMost512Units) {
    XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    std::string long_hex;
    // 0x78 is "x", so this spells a title of 600 characters, 88 more than the limit.
    for (int i = 0; i < 600; ++i) long_hex += "78";
    // The hex fields carry bytes that would not be valid in the JSON text itself. 0xff can never
    // occur in UTF-8 and must come back as a replacement character, whereas the 0xe9 in the second
    // window is to be read as Latin-1, where it is "é".
    WindowFixture fixture(WINDOW_FIXTURE_EXE, display.name(),
                          R"([{"title_hex": "41ff42"}, {"wm_name_hex": "636166e9"},
                              {"title_hex": ")" +
                              long_hex + R"("}, {"title": ""}])");
    ASSERT_TRUE(fixture.ok());
    const auto& ids = fixture.windows();
    X11Desktop desktop(display.name());
    // Titles are looked up by id and need no listing, so they are checked before the wait below.
    EXPECT_EQ(desktop.window_title(ids[0]), "A\uFFFDB");
    EXPECT_EQ(desktop.window_title(ids[1]), "caf\u00e9");
    EXPECT_EQ(desktop.window_title(ids[2]), std::string(512, 'x'));
    EXPECT_EQ(desktop.window_title(ids[3]), "");
    std::vector<TopLevelWindow> list;
    ASSERT_TRUE(display.wait_until([&] {
        list = desktop.top_level_windows();
        return std::ranges::all_of(ids, [&](auto id) { return find(list, id).has_value(); });
    }));
    // The flag has to agree with the title as read: set for the window that has only the Latin-1
    // name, clear for the empty title.
    EXPECT_TRUE(find(list, ids[1])->titled);
    EXPECT_FALSE(find(list, ids[3])->titled);
}

TEST(X11Desktop, AWindowGoneBeforeItsRepliesIsLeftOutSilently) {
    XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    WindowFixture fixture(WINDOW_FIXTURE_EXE, display.name(), R"([{"title": "Stays"}])");
    ASSERT_TRUE(fixture.ok());
    X11Desktop desktop(display.name());
    // Waits until the window manager has listed the real window. If it rewrote the list later, the
    // id appended below would be lost.
    ASSERT_TRUE(display.wait_until(
        [&] { return find(desktop.top_level_windows(), fixture.windows()[0]).has_value(); }));

    // A window that no longer exists, listed as if the window manager had not caught up.
    const ::Window gone = ::XCreateSimpleWindow(display.x(), display.root(), 0, 0, 10, 10, 0, 0, 0);
    ::XDestroyWindow(display.x(), gone);
    // Xlib takes 32-bit property data as an array of `long`, even where a `long` has 64 bits. The
    // XSync that follows makes the server process the change before the adapter reads the list
    // over its own connection.
    const long item = static_cast<long>(gone);
    ::XChangeProperty(display.x(), display.root(), display.atom("_NET_CLIENT_LIST_STACKING"),
                      XA_WINDOW, 32, PropModeAppend, reinterpret_cast<const unsigned char*>(&item),
                      1);
    ::XSync(display.x(), False);

    // The stale id must cost only its own entry; the live window next to it is still reported.
    const auto list = desktop.top_level_windows();
    EXPECT_TRUE(find(list, fixture.windows()[0]));
    EXPECT_FALSE(find(list, gone));
    // Direct queries about the vanished window answer with false, an empty title and no rectangle.
    EXPECT_FALSE(desktop.is_window(gone));
    EXPECT_EQ(desktop.window_title(gone), "");
    EXPECT_FALSE(desktop.window_rect(gone));
}

// Activation must change both focus and stacking, while raising must change the stacking alone.
// The steps build on each other, so their order matters.
TEST(X11Desktop, ActivateAndRaiseAsTheWindowManagerSeesThem) {
    XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    WindowFixture fixture(WINDOW_FIXTURE_EXE, display.name(), R"([
        {"title": "Lower", "x": 10, "y": 10},
        {"title": "Upper", "x": 50, "y": 50},
        {"title": "Down", "iconic": true}
    ])");
    ASSERT_TRUE(fixture.ok());
    const auto& ids = fixture.windows();
    X11Desktop desktop(display.name());
    // Asks the adapter for the active window, while the stacking order below comes from the root
    // window's property.
    auto active = [&] { return desktop.foreground_window(); };
    // `a` is stacked above `b`.
    auto above = [&](unsigned long a, unsigned long b) {
        // This property runs from bottom to top, the reverse of `top_level_windows`, so a later
        // position means higher.
        const auto stacking = display.long_property(display.root(), "_NET_CLIENT_LIST_STACKING");
        return std::ranges::find(stacking, static_cast<long>(a)) >
               std::ranges::find(stacking, static_cast<long>(b));
    };
    // Acting before all three windows are managed, or before "Down" is minimized, would race with
    // the window manager's own start-up changes.
    ASSERT_TRUE(display.wait_until(
        [&] { return display.client_windows().size() == 3 && desktop.is_minimized(ids[2]); }));

    // Waits for focus and stacking together, because the two can change at different moments. It
    // also puts "Lower" on top, so that the next step has something to reverse.
    desktop.activate(ids[0]);
    ASSERT_TRUE(display.wait_until([&] { return active() == ids[0] && above(ids[0], ids[1]); }));

    desktop.raise_without_focus(ids[1]);
    ASSERT_TRUE(display.wait_until([&] { return above(ids[1], ids[0]); }));
    // Read after the new stacking has been seen, so the raise has already taken effect when the
    // focus is checked.
    EXPECT_EQ(active(), ids[0]);

    // Activating a minimized window has to bring it back as well as focus it.
    desktop.activate(ids[2]);
    ASSERT_TRUE(display.wait_until([&] { return active() == ids[2]; }));
    EXPECT_FALSE(desktop.is_minimized(ids[2]));
}

TEST(X11Desktop, CursorAndImageNames) {
    XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    // No windows are needed here; the fixture only moves the pointer and lends its process id.
    WindowFixture fixture(WINDOW_FIXTURE_EXE, display.name(), "[]");
    ASSERT_TRUE(fixture.ok());
    ASSERT_TRUE(fixture.command("move 321 123"));
    X11Desktop desktop(display.name());
    EXPECT_EQ(desktop.cursor_position(), (ScreenPoint{321, 123}));
    EXPECT_TRUE(desktop.process_image_path(fixture.pid()).ends_with("/x11-window-fixture"));
    // 0 is the pid reported for a window of unknown owner, and it must give an empty path.
    EXPECT_EQ(desktop.process_image_path(0), "");

    // With no server at this display, the constructor still yields a usable object whose queries
    // answer with nothing.
    X11Desktop nowhere(":999");
    EXPECT_FALSE(nowhere.connected());
    EXPECT_TRUE(nowhere.top_level_windows().empty());
    EXPECT_FALSE(nowhere.cursor_position());
}

// Two plain X programs without `_NET_WM_PID`, probed from the command line.
TEST(DesktopProbe, NamesAnXmessageWindowAndActsOnIt) {
    XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    // Starts xmessage on the test's display by replacing DISPLAY in a copy of this process's
    // environment; its output is discarded.
    auto start = [&](const std::string& text, const std::string& geometry) {
        process::SpawnRequest request;
        request.program = "/usr/bin/xmessage";
        request.args = {"-geometry", geometry, text};
        auto env = process::current_environment();
        process::set_env_var(env, "DISPLAY", display.name(), false);
        request.env = std::move(env);
        request.stdout_mode = process::Stdio::Null;
        request.stderr_mode = process::Stdio::Null;
        return process::Child::spawn(request);
    };
    auto lower_child = start("lower", "300x100+20+20");
    ASSERT_TRUE(lower_child);
    // The first window is identified before the second program starts, because both carry the same
    // title and class.
    auto lower = display.wait_for_window({.title = "xmessage", .class_name = "Xmessage"});
    ASSERT_TRUE(lower);
    auto upper_child = start("upper", "300x100+400+300");
    ASSERT_TRUE(upper_child);
    std::optional<::Window> upper;
    // The second window is the one with that title that is not `lower`. Waiting for its frame
    // extents and for the focus matters: the bounds are compared below, and the raise test relies
    // on `upper` being active.
    ASSERT_TRUE(display.wait_until([&] {
        for (::Window w : display.client_windows()) {
            if (w != *lower && display.title(w) == "xmessage" &&
                !display.long_property(w, "_NET_FRAME_EXTENTS").empty()) {
                upper = w;
            }
        }
        return upper.has_value() && display.long_property(display.root(), "_NET_ACTIVE_WINDOW") ==
                                        std::vector<long>{static_cast<long>(*upper)};
    }));

    // Runs the real program to its end and returns its parsed JSON.
    auto probe = [&](const std::string& point, const std::string& action) {
        process::SpawnRequest request;
        request.program = DESKTOP_PROBE_EXE;
        request.args = {"--point", point, "--action", action};
        auto env = process::current_environment();
        process::set_env_var(env, "DISPLAY", display.name(), false);
        request.env = std::move(env);
        request.stdout_mode = process::Stdio::Pipe;
        auto child = process::Child::spawn(request);
        EXPECT_TRUE(child);
        // Reads to the end of the pipe before waiting; a child blocked on a full pipe would never
        // exit.
        auto text = child->take_stdout()->read_to_end();
        EXPECT_EQ(child->wait()->code, 0);
        return json::parse(*text).value();
    };
    const ScreenRect upper_frame = frame_rect(display, *upper);
    // The second window starts near (400, 300) and measures 300 by 100, so this point is inside it
    // and clear of the first, which ends near (320, 120).
    const auto out = probe("450,350", "inspect");
    const auto& context = out["context"];
    EXPECT_EQ(context["appName"], "xmessage");
    // The window itself announces no pid, so the adapter must have found its owner in another way.
    EXPECT_EQ(context["ownerPID"], upper_child->id());
    EXPECT_EQ(context["surfaceKind"], "desktop-app");
    EXPECT_EQ(out["hitSource"], "window-hit");
    EXPECT_EQ(context["windowBounds"], json::Value({{"x", upper_frame.left},
                                                    {"y", upper_frame.top},
                                                    {"width", upper_frame.width},
                                                    {"height", upper_frame.height}}));

    // The last entry is the topmost window. 0, which is no window's id, stands for a missing
    // property.
    auto stacking_last = [&] {
        auto s = display.long_property(display.root(), "_NET_CLIENT_LIST_STACKING");
        return s.empty() ? 0l : s.back();
    };
    auto active = [&] {
        auto a = display.long_property(display.root(), "_NET_ACTIVE_WINDOW");
        return a.empty() ? 0l : a[0];
    };
    // (30, 30) lies inside the first window only. The probe has exited when its answer is read,
    // but the window manager may still be working, so the stacking is polled.
    EXPECT_EQ(probe("30,30", "raise")["hitSource"], "window-hit");
    EXPECT_TRUE(display.wait_until([&] { return stacking_last() == static_cast<long>(*lower); }));
    EXPECT_EQ(active(), static_cast<long>(*upper));

    // The same point with the stronger action: now the focus has to move to the first window too.
    probe("30,30", "activate");
    EXPECT_TRUE(display.wait_until([&] { return active() == static_cast<long>(*lower); }));

    (void)lower_child->kill();
    (void)upper_child->kill();
    (void)lower_child->wait();
    (void)upper_child->wait();
}

// The write side as openbox answers it: rectangles land where asked, frame and client-side
// shadow included, before `set_window_rect` returns; the dock's strut comes off the work area;
// a window's own minimum size wins without an error; a window created with an X border (which
// the window manager takes off) lands where asked as well.
TEST(X11DesktopWrites, MovesSizesAndRestoresThroughTheWindowManager) {
    XvfbDisplay display({.screen = "1920x1080x24"});
    ASSERT_TRUE(display.ok()) << display.error();
    WindowFixture fixture(WINDOW_FIXTURE_EXE, display.name(), R"([
        {"title": "Dock", "type": "dock", "strut": [0, 0, 0, 40], "x": 0, "y": 1040,
         "width": 1920, "height": 40},
        {"title": "Shadowed", "gtk_frame_extents": [7, 7, 0, 7], "x": 100, "y": 100,
         "width": 400, "height": 300},
        {"title": "Big", "maximized": true},
        {"title": "Wide", "min_size": [1600, 100], "x": 50, "y": 50, "width": 1600,
         "height": 300},
        {"title": "Bordered", "border_width": 2, "x": 500, "y": 300, "width": 300,
         "height": 100}
    ])");
    ASSERT_TRUE(fixture.ok());
    const auto& ids = fixture.windows();
    X11Desktop desktop(display.name());
    // The work area is part of the condition: until the dock's 40 pixels are taken off 1080, a
    // rectangle 1040 high would not match the usable height.
    ASSERT_TRUE(display.wait_until([&] {
        return display.client_windows().size() == 5 && desktop.is_maximized(ids[2]) &&
               desktop.work_area_of(ids[1]) == ScreenRect{0, 0, 1920, 1040};
    })) << "the window manager did not manage every window";

    // The wait ends with the window manager's answer; on a loaded machine that answer may take
    // longer than the program's 100 ms, which is not what is checked here.
    desktop.set_configure_wait(std::chrono::seconds(5));
    // The full height of the work area, flush with its top left corner, so an offset left by a
    // frame or shadow would show.
    const ScreenRect target{0, 0, 1000, 1040};
    ASSERT_TRUE(desktop.set_window_rect(ids[1], target));
    // Read at once: the call has waited for the window manager's answer.
    EXPECT_EQ(desktop.window_rect(ids[1]), target);
    // The two readings agree because neither includes the shadow. With extents 7, 7, 0, 7 the
    // frame itself starts at -7 and measures 7 + 1000 + 7 = 1014 by 1040 + 7 = 1047.
    EXPECT_EQ(desktop.visible_frame_bounds(ids[1]), target);
    // The shadow lies outside the rectangle: the frame reaches 7 px further left, right and
    // down.
    EXPECT_EQ(frame_rect(display, ids[1]), (ScreenRect{-7, 0, 1014, 1047}));

    // The window was created with a 2 pixel border. If that still entered the sums, the position
    // or size would be a few pixels off.
    ASSERT_TRUE(desktop.set_window_rect(ids[4], target));
    EXPECT_EQ(desktop.window_rect(ids[4]), target);
    EXPECT_EQ(frame_rect(display, ids[4]), target);

    desktop.restore(ids[2]);
    // Polled, because `restore` is not expected to have finished when it returns, unlike
    // `set_window_rect`.
    EXPECT_TRUE(display.wait_until([&] { return !desktop.is_maximized(ids[2]); }));

    // No answer comes at a size the window refuses: the wait runs out.
    desktop.set_configure_wait(std::chrono::milliseconds(100));
    // A width of 800 is below the window's minimum of 1600. The call still succeeds, so callers
    // that need the real size must read it back, as the next line does.
    ASSERT_TRUE(desktop.set_window_rect(ids[3], {0, 0, 800, 600}));
    const auto wide = desktop.window_rect(ids[3]);
    ASSERT_TRUE(wide);
    EXPECT_GE(wide->width, 1600);

    // Gives a new position only; the width of 1000 from the earlier call has to survive the move.
    desktop.move_window(ids[1], 300, 200);
    EXPECT_TRUE(display.wait_until([&] {
        const auto r = desktop.window_rect(ids[1]);
        return r && r->left == 300 && r->top == 200 && r->width == 1000;
    })) << "the window was not moved to (300, 200)";

    // The number is the window's index in the fixture, so this is "Shadowed", `ids[1]`. A request
    // for a window that is gone must return the X error's name, unlike a size the window refuses.
    ASSERT_TRUE(fixture.command("destroy 1"));
    const auto gone = desktop.set_window_rect(ids[1], target);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "BadWindow");
}

TEST(X11DesktopWrites, ThePrimaryButtonIsTheServersFirstButton) {
    XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    WindowFixture fixture(WINDOW_FIXTURE_EXE, display.name(), R"([{"title": "Any"}])");
    ASSERT_TRUE(fixture.ok());
    X11Desktop desktop(display.name());
    // The state before the press is checked first, so the later true can only come from the press.
    EXPECT_FALSE(desktop.primary_button_down());
    ASSERT_TRUE(fixture.command("press"));
    // Read once without polling, so the fixture's command must have reached the server by the time
    // it returns.
    EXPECT_TRUE(desktop.primary_button_down());
    ASSERT_TRUE(fixture.command("release"));
    EXPECT_FALSE(desktop.primary_button_down());
}

}  // namespace
}  // namespace tovrel::platform::linux_os
