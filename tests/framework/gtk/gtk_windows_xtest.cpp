// Windows of the GTK backend read back through the X server: what a description asks for, what
// the operations change, what the window manager does to them from outside, and the main
// thread's queue as other threads use it.

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "framework/gtk/gtk_fixture.hpp"

namespace tovrel::framework::testing {
namespace {

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::ranges::find(names, name) != names.end();
}

// The about:blank address means a test window needs no page or network.
WebviewWindowDescription blank(std::string label, std::string title) {
    WebviewWindowDescription d;
    d.label = std::move(label);
    d.title = std::move(title);
    d.url = ExternalUrl{"about:blank"};
    return d;
}

// The Motif hints' decoration word, which GTK clears for an undecorated window.
std::optional<long> motif_decorations(tovrel::testing::XvfbDisplay& x, ::Window w) {
    // The words are flags, functions, decorations. Bit 2 of the flags says the decorations word is
    // set. Without it the result is nullopt, which compares unequal to 0, so a missing hint can't
    // pass for an undecorated window.
    auto hints = x.long_property(w, "_MOTIF_WM_HINTS");
    if (hints.size() < 3 || (hints[0] & 2) == 0) return std::nullopt;
    return hints[2];
}

// The parameter is the integer scale factor that the test puts in GDK_SCALE.
class Windows : public GtkApp, public ::testing::WithParamInterface<int> {};

// One window goes through its whole life here: created from a description, changed by operations,
// acted on from outside, then destroyed. The steps share its state, so their order matters.
TEST_P(Windows, DescriptionAndOperationsReadBackThroughX) {
    // GDK takes the scale from the environment when it opens the display, so the variable is set
    // before run.
    const int scale = GetParam();
    ::setenv("GDK_SCALE", std::to_string(scale).c_str(), 1);
    // These are declared outside the callback because the window's event handler keeps references
    // to them.
    std::mutex mutex;
    std::vector<std::string> events;
    run({}, [&](const AppHandle& app) {
        WebviewWindowDescription d = blank("main", "Tovrel Window");
        d.inner_size = LogicalSize{400, 300};
        d.position = LogicalPosition{100, 80};
        d.always_on_top = true;
        auto w = app.create_webview_window(d);
        ASSERT_TRUE(w) << w.error();
        w->on_window_event([&](WindowEvent& e) {
            std::lock_guard lock(mutex);
            if (e.as<WindowEvent::CloseRequested>()) {
                events.push_back("close requested");
                e.prevent_close();
            } else if (auto* moved = e.as<WindowEvent::Moved>()) {
                events.push_back(fmt::format("moved {},{}", moved->position.x, moved->position.y));
            }
        });
        auto xw = display.wait_for_window({"Tovrel Window", ""});
        ASSERT_TRUE(xw);
        // The window manager frames the window some time after it appears. Waiting for all four
        // extents also makes it valid to index them below. At scale 2 the 400 logical units must
        // show as 800 pixels.
        ASSERT_TRUE(display.wait_until([&] {
            return display.long_property(*xw, "_NET_FRAME_EXTENTS").size() == 4 &&
                   display.root_geometry(*xw).width == 400u * scale;
        }));

        // Sizes are physical; the position is the frame's corner; the handle is the X window.
        const auto snap_matches_x = [&] {
            // The extents come as left, right, top, bottom. With extents 5, 5, 20, 5 and a 400x300
            // client area at 105,100, the outer position is 100,80 and the outer size 410x325.
            const auto inner = display.root_geometry(*xw);
            const auto extents = display.long_property(*xw, "_NET_FRAME_EXTENTS");
            return w->inner_size() == PhysicalSize{inner.width, inner.height} &&
                   w->inner_position() == PhysicalPosition{inner.x, inner.y} &&
                   w->outer_position() ==
                       PhysicalPosition{inner.x - int(extents[0]), inner.y - int(extents[2])} &&
                   w->outer_size() ==
                       PhysicalSize{inner.width + unsigned(extents[0] + extents[1]),
                                    inner.height + unsigned(extents[2] + extents[3])};
        };
        // This is polled because the X server and the window's own answers are read one after
        // another and can briefly disagree while a change is under way.
        EXPECT_TRUE(display.wait_until(snap_matches_x));
        EXPECT_EQ(w->native_handle(), std::uint64_t(*xw));
        EXPECT_EQ(w->scale_factor(), double(scale));
        EXPECT_EQ(display.root_geometry(display.frame_of(*xw)).x, 100 * scale);
        EXPECT_TRUE(has(display.wm_state(*xw), "_NET_WM_STATE_ABOVE"));
        EXPECT_EQ(w->is_always_on_top(), true);

        // Both values are logical: at scale 2 the client area becomes 1000x700 pixels and the
        // frame's left edge lands at 80.
        ASSERT_TRUE(w->set_inner_size({500, 350}));
        ASSERT_TRUE(w->set_position({40, 30}));
        EXPECT_TRUE(display.wait_until([&] {
            const auto inner = display.root_geometry(*xw);
            return inner.width == 500u * scale && inner.height == 350u * scale &&
                   display.root_geometry(display.frame_of(*xw)).x == 40 * scale;
        }));
        EXPECT_TRUE(display.wait_until(snap_matches_x));

        // One step of the table: set performs the operation, in_x looks for its effect through the
        // X server, and query asks the window itself and should give expected. An empty query
        // means that last check is skipped.
        struct Flag {
            std::function<std::expected<void, std::string>()> set;
            std::function<bool()> in_x;
            std::function<std::expected<bool, std::string>()> query;
            bool expected;
        };
        // The order is part of the test. Unmaximize and show only prove something after maximize
        // and hide have taken effect, and "above" is cleared before "below" is set.
        const std::vector<Flag> flags{
            {[&] { return w->set_always_on_top(false); },
             [&] { return !has(display.wm_state(*xw), "_NET_WM_STATE_ABOVE"); },
             [&] { return w->is_always_on_top(); }, false},
            {[&] { return w->set_always_on_bottom(true); },
             [&] { return has(display.wm_state(*xw), "_NET_WM_STATE_BELOW"); },
             [&] { return w->is_always_on_bottom(); }, true},
            {[&] { return w->set_skip_taskbar(true); },
             [&] { return has(display.wm_state(*xw), "_NET_WM_STATE_SKIP_TASKBAR"); }, nullptr,
             true},
            {[&] { return w->maximize(); },
             [&] { return has(display.wm_state(*xw), "_NET_WM_STATE_MAXIMIZED_VERT"); },
             [&] { return w->is_maximized(); }, true},
            {[&] { return w->unmaximize(); },
             [&] { return !has(display.wm_state(*xw), "_NET_WM_STATE_MAXIMIZED_VERT"); },
             [&] { return w->is_maximized(); }, false},
            {[&] { return w->set_decorations(false); },
             [&] { return motif_decorations(display, *xw) == 0; },
             [&] { return w->is_decorated(); }, false},
            {[&] { return w->set_resizable(false); },
             [&] {
                 // A window that cannot be resized has equal minimum and maximum sizes.
                 ::XSizeHints hints{};
                 long supplied = 0;
                 // The hints start zeroed, so without the PMaxSize test two unset widths would
                 // compare equal as 0 == 0 and pass.
                 return ::XGetWMNormalHints(display.x(), *xw, &hints, &supplied) &&
                        (hints.flags & PMaxSize) && hints.min_width == hints.max_width;
             },
             [&] { return w->is_resizable(); }, false},
            {[&] { return w->hide(); },
             [&] {
                 const auto clients = display.client_windows();
                 return std::ranges::find(clients, *xw) == clients.end();
             },
             [&] { return w->is_visible(); }, false},
            {[&] { return w->show(); },
             [&] {
                 // The search is for the same X window id as before, so show must bring back the
                 // existing window and not a new one.
                 const auto clients = display.client_windows();
                 return std::ranges::find(clients, *xw) != clients.end();
             },
             [&] { return w->is_visible(); }, true},
        };
        for (std::size_t i = 0; i < flags.size(); ++i) {
            // A failed operation ends the test, since later entries build on it; a failed check
            // below is only recorded, with the entry's index.
            ASSERT_TRUE(flags[i].set()) << "flag " << i;
            EXPECT_TRUE(display.wait_until(flags[i].in_x)) << "flag " << i;
            if (flags[i].query) {
                EXPECT_TRUE(eventually([&] { return flags[i].query() == flags[i].expected; }, 5s))
                    << "flag " << i;
            }
        }

        // From outside: the window manager moves the window, and the close button is pressed.
        ASSERT_EQ(display.run_tool({"xdotool", "windowmove", std::to_string(display.frame_of(*xw)),
                                    "222", "111"}),
                  0);
        // The event carries the frame's corner in physical pixels, so the expected text is the
        // same at both scales. The list also holds earlier moves, so it is searched and not
        // compared as a whole.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return has(events, fmt::format("moved {},{}", 222, 111));
        }));
        ::XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = *xw;
        // A close request goes to the root window, where the window manager picks it up and asks
        // the application to close. The window to close is named inside the event.
        close.xclient.message_type = display.atom("_NET_CLOSE_WINDOW");
        close.xclient.format = 32;
        close.xclient.data.l[0] = CurrentTime;
        // Source indication 2 marks the request as a direct user action, as from a pager.
        close.xclient.data.l[1] = 2;
        ::XSendEvent(display.x(), display.root(), False,
                     SubstructureRedirectMask | SubstructureNotifyMask, &close);
        ::XFlush(display.x());
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return has(events, "close requested");
        }));
        // Prevented: the window stays.
        EXPECT_TRUE(w->is_visible().value_or(false));
        // The handler still prevents close requests, so this also shows that destroy is not
        // subject to it.
        ASSERT_TRUE(w->destroy());
        EXPECT_TRUE(display.wait_until([&] { return display.client_windows().empty(); }));
        EXPECT_TRUE(eventually([&] { return !app.get_webview_window("main").has_value(); }));
        // The handle outlives its window, and its calls then fail with an error naming the label.
        EXPECT_EQ(w->inner_size().error(), "window not found: main");
    });
}

// At scale 1 logical and physical units are equal, so a missing conversion would only show at 2.
INSTANTIATE_TEST_SUITE_P(Scales, Windows, ::testing::Values(1, 2));

TEST_F(GtkApp, MonitorsAreTheRandrMonitorsWithTheDocksStrutTakenFromTheWorkArea) {
    // Two monitors side by side on one 1280x1024 screen, and a dock along the left edge.
    // The left one takes over the screen's output, so the screen's own monitor goes.
    ASSERT_EQ(
        display.run_tool({"xrandr", "--setmonitor", "left", "640/169x1024/270+0+0", "screen"}), 0);
    // Each size is pixels/millimetres: 640 pixels wide, 1024 high, starting at x = 640, where the
    // left monitor ends.
    ASSERT_EQ(
        display.run_tool({"xrandr", "--setmonitor", "right", "640/169x1024/270+640+0", "none"}), 0);
    ::Window dock = ::XCreateSimpleWindow(display.x(), display.root(), 0, 0, 50, 1024, 0, 0, 0);
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so the
    // atom is widened first.
    const long dock_type = long(display.atom("_NET_WM_WINDOW_TYPE_DOCK"));
    ::XChangeProperty(display.x(), dock, display.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&dock_type), 1);
    // The first four values are the widths reserved at left, right, top and bottom; the next two
    // are the start and end of the left strut. This reserves 50 pixels for y from 0 to 1023.
    const long strut[12] = {50, 0, 0, 0, 0, 1023, 0, 0, 0, 0, 0, 0};
    ::XChangeProperty(display.x(), dock, display.atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
    ::XMapWindow(display.x(), dock);
    // The window manager works out the new area in its own time, so the application starts only
    // once the dock counts.
    ASSERT_TRUE(display.wait_until([&] {
        auto area = display.long_property(display.root(), "_NET_WORKAREA");
        return area.size() >= 4 && area[0] == 50;
    }));

    run({}, [&](const AppHandle& app) {
        const auto monitors = app.available_monitors();
        ASSERT_EQ(monitors.size(), 2u);
        EXPECT_EQ(monitors[0].position, (PhysicalPosition{0, 0}));
        EXPECT_EQ(monitors[0].size, (PhysicalSize{640, 1024}));
        EXPECT_EQ(monitors[1].position, (PhysicalPosition{640, 0}));
        // The dock sits on the left monitor: only its work area loses the strut.
        EXPECT_EQ(monitors[0].work_area, (PhysicalRect{{50, 0}, {590, 1024}}));
        // A rectangle is a position and a size: the left area starts at 50 and is 640 - 50 = 590
        // wide, while the right keeps its full 640.
        EXPECT_EQ(monitors[1].work_area, (PhysicalRect{{640, 0}, {640, 1024}}));
        EXPECT_TRUE(app.primary_monitor().has_value());
    });
}

TEST_F(GtkApp, WorkFromEightThreadsRunsInEachThreadsOrder) {
    std::mutex mutex;
    std::vector<std::pair<int, int>> ran;
    run({}, [&](const AppHandle& app) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    // t and i are copied because the queued work may run after this loop has moved
                    // on.
                    ASSERT_TRUE(app.run_on_main([&, t, i] {
                        EXPECT_TRUE(app.on_main_thread());
                        std::lock_guard lock(mutex);
                        ran.emplace_back(t, i);
                    }));
                }
            });
        }
        for (auto& t : threads) t.join();
        // All threads have joined, so their work is already queued. Waiting for one more, empty
        // item lets that work finish before ran is counted.
        ASSERT_TRUE(app.run_on_main_wait([] {}, 10s));
    });
    ASSERT_EQ(ran.size(), 8u * 200u);
    std::vector<int> next(8, 0);
    // Threads may interleave freely, but each one's indices must count up from 0: (0,0), (3,0),
    // (0,1) passes, while (0,1) before (0,0) fails.
    for (const auto& [t, i] : ran) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

TEST_F(GtkApp, AQueryToABlockedMainThreadFailsAfterItsBound) {
    run({}, [&](const AppHandle& app) {
        ASSERT_TRUE(app.create_webview_window(blank("w", "Blocked")));
        std::promise<void> release;
        // A shared_future can be copied along with the queued lambda; a plain future can only be
        // moved.
        auto released = release.get_future().share();
        ASSERT_TRUE(app.run_on_main([released] { released.wait(); }));
        const auto started = std::chrono::steady_clock::now();
        auto size = app.get_webview_window("w")->inner_size();
        const auto waited = std::chrono::steady_clock::now() - started;
        // The main thread is released before the checks, so a failing one doesn't leave it
        // blocked.
        release.set_value();
        ASSERT_FALSE(size.has_value());
        EXPECT_EQ(size.error(), "the main thread did not answer within 2000 ms");
        EXPECT_GE(waited, 2s);
        // Operations from another thread are queued and succeed at once.
        EXPECT_TRUE(app.get_webview_window("w")->set_position({5, 5}));
        // An answer here shows that the main thread serves queries again after the one that timed
        // out; value_or turns an error into another try.
        EXPECT_TRUE(
            eventually([&] { return app.get_webview_window("w")->is_visible().value_or(false); }));
    });
}

}  // namespace
}  // namespace tovrel::framework::testing
