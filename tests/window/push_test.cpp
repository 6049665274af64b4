// Push tiling on the simulated framework and desktop: the window chosen, the rectangle it gets
// beside the docked panel, and the debounce of foreground changes on a manual clock.

#include <thread>

#include "base/process.hpp"
#include "panel_fixture.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/sim_framework_windows.hpp"
#include "window/pebble.hpp"

namespace tovrel::window::testing {
namespace {

using platform::ScreenRect;
using platform::WindowHandle;
using platform::sim::SimWindow;

// Stands for another program in every window app_window makes by default; it has to differ from
// own_pid, because windows of this process are not eligible for tiling or tracking.
constexpr std::uint32_t kOtherPid = 4242;

// Joins two simulations: the framework's, which owns the panel, and the desktop's, which holds the
// foreign windows and records what is done to them. Tests set up state and windows, call the side
// panel directly or let a debounced request run, then compare the recorded calls or the resulting
// frames.
class PushTest : public PanelTest {
  protected:
    PushTest() {
        // The framework and the desktop are each told about the same screen: 1920 x 1080 with a
        // work area 1040 high. The two descriptions must agree, or the panel and the tiled window
        // would be laid out on different areas.
        sim->set_monitors(
            {framework::Monitor{"M", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0}});
        // Added to a window's inner size to give its outer size: an inner 420 x 1001 becomes 436 x
        // 1040, the full height of the work area.
        sim->set_frame_size(framework::PhysicalSize{16, 39});
        desktop = std::make_shared<platform::sim::SimDesktop>();
        desktop->add_monitor({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1000, true});
        // Makes the framework's windows visible on the desktop under own_pid, so that the panel
        // has a handle and a frame there and counts as this process's window. own_pid is already
        // set here, as member initialisers run before the constructor's body.
        desktop->set_window_host(
            std::make_shared<tovrel::testing::SimFrameworkWindows>(*sim, own_pid));
        panel_env().desktop = desktop;
    }

    /// Lets every task started on a blocking lane finish, moving the clock on by the debounce
    /// while one of them waits it out.
    void join() { join_lanes(); }

    /// The panel docked (right unless asked) with push on; the relayout of its creation is done
    /// and forgotten.
    void dock_with_push(double docked_width = 420,
                        SidepanelMode mode = SidepanelMode::DockedRight) {
        SidepanelState s;
        s.mode = mode;
        s.docked_width = docked_width;
        s.push_enabled = true;
        // The file has to be written before create(), which brings the panel up in the mode and
        // width stored there. Calling this again in a loop therefore starts each case from its own
        // width, whatever an earlier case saved.
        write_state(s);
        create();
        join();
        desktop->clear_calls();
    }

    // An eligible window unless the caller changes it. Its starting rectangle matches none of the
    // tiles expected below, so a window that was not moved cannot pass for a tiled one.
    static SimWindow app_window(WindowHandle handle, std::uint32_t pid = kOtherPid) {
        SimWindow w;
        w.handle = handle;
        w.title = "Editor " + std::to_string(handle);
        w.pid = pid;
        w.tid = pid;
        w.rect = {200, 150, 800, 600};
        return w;
    }
    // Takes a callable that alters the defaults. A std::uint32_t such as own_pid still picks the
    // overload above, since a non-template wins on an equal match; a plain int would land here and
    // fail to compile.
    template <class F>
    static SimWindow app_window(WindowHandle handle, F change) {
        SimWindow w = app_window(handle);
        change(w);
        return w;
    }

    // Keeps the order of the calls, so a restore can be checked to come before its set-rect. Other
    // recorded calls are dropped and cannot upset the exact comparisons.
    std::vector<std::string> rect_calls() const {
        std::vector<std::string> out;
        for (const auto& c : desktop->calls()) {
            if (c.starts_with("set-rect") || c.starts_with("restore")) out.push_back(c);
        }
        return out;
    }

    // Declared with its value rather than set in the constructor, whose body already passes it to
    // the window host.
    const std::uint32_t own_pid = process::current_process_id();
    std::shared_ptr<platform::sim::SimDesktop> desktop;
};

TEST_F(PushTest, TheVisibleFrameFillsTheWorkAreaUpToThePanel) {
    struct Case {
        const char* name;
        platform::sim::SimBorders borders;
        std::vector<std::string> calls;
        ScreenRect visible;
    };
    // Borders are left, top, right, bottom. With 7 px the window is asked for x = 0 - 7, width
    // 1484 + 14 = 1498 and height 1040 + 7 = 1047, which leaves 1484 x 1040 visible. With 100 px
    // just 64 are added per side: width 1484 + 128 = 1612, of which 1612 - 200 = 1412 show,
    // starting at -64 + 100 = 36.
    const Case cases[] = {
        {"no invisible border", {}, {"set-rect 101 0 0 1484 1040"}, {0, 0, 1484, 1040}},
        {"7 px borders left, right and bottom",
         {7, 0, 7, 7},
         {"set-rect 101 -7 0 1498 1047"},
         {0, 0, 1484, 1040}},
        // Beyond 64 px the compensation stops; the frame misses, so one more try, no more.
        {"100 px borders are compensated by 64",
         {100, 0, 100, 100},
         {"set-rect 101 -64 0 1612 1104", "set-rect 101 -64 0 1612 1104"},
         {36, 0, 1412, 1004}},
    };
    dock_with_push();
    // The panel's outer frame: 420 + 16 wide at the work area's right edge.
    ASSERT_EQ(desktop->visible_frame_bounds(flags().snapshot().side_panel_hwnd),
              (ScreenRect{1484, 0, 436, 1040}));
    for (const Case& c : cases) {
        desktop->add_window(app_window(101, [&](SimWindow& w) { w.borders = c.borders; }));
        desktop->clear_calls();
        // Called directly, the relayout has done its work on return: no debounce and no join()
        // before the calls are read.
        side_panel(handle()).relayout_push(handle());
        EXPECT_EQ(rect_calls(), c.calls) << c.name;
        EXPECT_EQ(desktop->visible_frame_bounds(101), c.visible) << c.name;
        desktop->remove_window(101);
    }
}

// The work window takes the side the panel leaves free, and follows the panel's width when the
// user resizes it (after the debounce, once).
TEST_F(PushTest, TheWorkWindowTakesTheFreeSideAndFollowsAResize) {
    struct Case {
        SidepanelMode mode;
        ScreenRect before;
        double resized_x;  // where the panel's left edge is once the user made it 500 wide
        ScreenRect after;
    };
    // The panel's outer width goes from 420 + 16 = 436 to 500 + 16 = 516, so the free width goes
    // from 1484 to 1404. Docked right, the panel's left edge moves to 1404; docked left it stays
    // at 0 and the work window starts at 516 instead.
    const Case cases[] = {
        {SidepanelMode::DockedRight, {0, 0, 1484, 1040}, 1404, {0, 0, 1404, 1040}},
        {SidepanelMode::DockedLeft, {436, 0, 1484, 1040}, 0, {516, 0, 1404, 1040}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(mode_file_word(c.mode));
        dock_with_push(420, c.mode);
        desktop->add_window(app_window(101));
        desktop->set_foreground(101);
        side_panel(handle()).relayout_push(handle());
        EXPECT_EQ(desktop->visible_frame_bounds(101), c.before);

        desktop->clear_calls();
        // The user drags the panel's free edge: the window manager moves and resizes it.
        on_main([h = handle(), x = c.resized_x] {
            // Position and size are two separate changes, as from a window manager. The inner
            // height 1001 plus the 39 of the frame keeps the panel at the full 1040.
            const auto panel = find_panel(h);
            ASSERT_TRUE(panel);
            (void)panel->set_position({x, 0});
            (void)panel->set_inner_size({500, 1001});
        });
        join();
        // The saved width is the inner one, 500, not the outer 516.
        EXPECT_EQ(state_file().load().docked_width, 500);
        // The move and the resize fall within one debounce, so together they make a single
        // relayout.
        EXPECT_EQ(rect_calls().size(), 1u) << ::testing::PrintToString(rect_calls());
        EXPECT_EQ(desktop->visible_frame_bounds(101), c.after);
        desktop->remove_window(101);
    }
}

// A drag sends a move per pointer motion: the record follows at once, the file once the panel
// has been still for the quiet time (and a flush at exit writes whatever still waits).
TEST_F(PushTest, MovesAreSavedOnceThePanelIsStill) {
    using Kind = framework::WindowEvent::Kind;
    SidepanelState floating;
    floating.mode = SidepanelMode::Floating;
    write_state(floating);
    create();
    // The window manager puts the new window where it was made.
    emit(Kind{framework::WindowEvent::Moved{{100, 100}}});
    // Lets the save of this first position reach the file, so that the text read next is settled
    // and a later difference can come from the drag alone.
    join();
    const std::string before = state_text();
    // The manual clock stands still through all 50 moves, so the quiet time cannot run out between
    // them; x ends at 200 + 50 = 250.
    for (int step = 1; step <= 50; ++step) {
        emit(Kind{framework::WindowEvent::Moved{{200 + step, 300}}});
    }
    // load() already gives the newest position while the text on disk is still the old one.
    EXPECT_EQ(state_file().load().x, 250);
    EXPECT_EQ(state_text(), before) << "saved during the drag";
    join();
    EXPECT_EQ(parse_sidepanel_state(state_text()).value().x, 250);

    emit(Kind{framework::WindowEvent::Moved{{400, 300}}});
    // No clock advance comes before this, so the 400 can reach the file through the flush alone.
    state_file().flush();
    EXPECT_EQ(parse_sidepanel_state(state_text()).value().x, 400);
}

TEST_F(PushTest, WithoutTheDesktopsMonitorTheLogicalAreaIsUsed) {
    // Scale 1.5: the 1920 x 1040 logical work area, insets (16, 39) physical.
    sim->set_monitors({framework::Monitor{"M", {0, 0}, {2880, 1620}, {{0, 0}, {2880, 1560}}, 1.5}});
    // Replaces the fixture's desktop, so the window host must be attached again and the
    // environment pointed at the new one before the panel is created.
    desktop = std::make_shared<platform::sim::SimDesktop>();  // knows no monitor
    desktop->set_window_host(std::make_shared<tovrel::testing::SimFrameworkWindows>(*sim, own_pid));
    panel_env().desktop = desktop;
    dock_with_push();
    desktop->add_window(app_window(101));
    side_panel(handle()).relayout_push(handle());
    // (1920 - 16 / 1.5 - 420) x 1.5 = 2234 physical pixels.
    EXPECT_EQ(rect_calls(), std::vector<std::string>{"set-rect 101 0 0 2234 1560"});
}

TEST_F(PushTest, TheTargetIsTheForegroundThenTheLastTrackedThenTheTopmost) {
    dock_with_push();
    desktop->add_window(app_window(103));
    desktop->add_window(app_window(102));
    desktop->add_window(app_window(105, [](SimWindow& w) { w.tool_window = true; }));
    desktop->add_window(app_window(104, own_pid));
    // The window added last lies on top. 104 and 105 are above 102 and 103 but not eligible, so
    // the choice has to pass over them.
    desktop->add_window(app_window(101));  // topmost
    struct Case {
        const char* name;
        WindowHandle foreground, last_external, want;
    };
    // The panel's handle exists by now because dock_with_push() has created it. 999 belongs to no
    // window, which stands for a tracked window that has since closed.
    const Case cases[] = {
        {"the foreground window", 102, 103, 102},
        {"a tool window in front: the last tracked", 105, 103, 103},
        {"our own window in front: the last tracked", 104, 103, 103},
        {"the panel in front, nothing tracked: the topmost", flags().snapshot().side_panel_hwnd, 0,
         101},
        {"the last tracked has closed: the topmost", 0, 999, 101},
    };
    for (const Case& c : cases) {
        desktop->set_foreground(c.foreground);
        flags().set_last_external_window(c.last_external);
        desktop->clear_calls();
        side_panel(handle()).relayout_push(handle());
        const auto calls = rect_calls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        // The space after the number keeps a longer handle with the same first digits from
        // matching.
        EXPECT_TRUE(calls[0].starts_with("set-rect " + std::to_string(c.want) + " ")) << c.name;
    }

    // 104, 105 and the panel stay open, so the empty result shows that ineligible windows are not
    // taken as a last resort.
    for (WindowHandle h : {101, 102, 103}) desktop->remove_window(h);
    desktop->clear_calls();
    log::ScopedCapture capture;
    side_panel(handle()).relayout_push(handle());
    EXPECT_TRUE(capture.contains("push: no eligible external window to tile"));
    EXPECT_TRUE(rect_calls().empty());
}

TEST_F(PushTest, AMaximisedWindowIsRestoredThenTiled) {
    dock_with_push();
    // The normal rectangle is where a restore alone would leave the window; the set-rect that
    // follows must replace it with the tile.
    desktop->add_window(app_window(101, [](SimWindow& w) {
        w.rect = {0, 0, 1920, 1040};
        w.maximized = true;
        w.normal_rect = ScreenRect{300, 200, 640, 480};
    }));
    side_panel(handle()).relayout_push(handle());
    EXPECT_EQ(rect_calls(),
              (std::vector<std::string>{"restore 101", "set-rect 101 0 0 1484 1040"}));
    EXPECT_FALSE(desktop->is_maximized(101));
}

TEST_F(PushTest, NothingIsPushedWithoutRoomForAWindow) {
    struct Case {
        double docked_width;
        std::vector<std::string> calls;
        bool logged;
    };
    // Free width 1920 - 16 - docked width: 319, then 320.
    const Case cases[] = {
        {1585, {}, true},
        {1584, {"set-rect 101 0 0 320 1040"}, false},
    };
    for (const Case& c : cases) {
        // Docks anew for each width and clears the recorded calls; the log capture starts after
        // it, so messages from creating the panel are not counted.
        dock_with_push(c.docked_width);
        desktop->add_window(app_window(101));
        log::ScopedCapture capture;
        side_panel(handle()).relayout_push(handle());
        EXPECT_EQ(rect_calls(), c.calls) << c.docked_width;
        EXPECT_EQ(capture.contains("push: nothing to push against (floating, or no usable space)"),
                  c.logged)
            << c.docked_width;
        desktop->remove_window(101);
    }
}

TEST_F(PushTest, AWindowThatKeepsItsOwnRectangleIsTriedTwiceAndOneThatRefusesOnce) {
    struct Case {
        const char* name;
        void (*change)(SimWindow&);
        std::vector<std::string> calls;
        bool logged;
    };
    // The first window accepts the call but stays 1600 wide, so its frame misses the 1484 asked
    // for and one more try follows. The second fails outright: no set-rect is recorded and the
    // failure is logged.
    const Case cases[] = {
        {"keeps a minimum width of 1600",
         [](SimWindow& w) { w.min_width = 1600; },
         {"set-rect 101 0 0 1484 1040", "set-rect 101 0 0 1484 1040"},
         false},
        {"refuses to be moved", [](SimWindow& w) { w.refuse_move = true; }, {}, true},
    };
    dock_with_push();
    for (const Case& c : cases) {
        desktop->add_window(app_window(101, c.change));
        desktop->clear_calls();
        log::ScopedCapture capture;
        side_panel(handle()).relayout_push(handle());
        EXPECT_EQ(rect_calls(), c.calls) << c.name;
        EXPECT_EQ(capture.contains(
                      "push: SetWindowPos failed (likely an elevated window): Access is denied."),
                  c.logged)
            << c.name;
        desktop->remove_window(101);
    }
}

TEST_F(PushTest, ForegroundChangesWithinTheDebounceMakeOneRelayout) {
    for (const bool switched_off : {false, true}) {
        dock_with_push();
        for (WindowHandle h = 101; h <= 110; ++h) desktop->add_window(app_window(h));
        // Kept across the ten changes, as a tracking loop would keep them, so each handle is
        // compared with the one before it.
        WindowHandle last_seen = 0, last_tracked = 0;
        for (WindowHandle h = 101; h <= 110; ++h) {
            if (h != 101) clock.advance(20ms);
            desktop->set_foreground(h);
            side_panel(handle()).track_foreground_window(handle(), own_pid, last_seen,
                                                         last_tracked);
            // Each request must be asleep before the clock moves again, or its deadline would be
            // counted from a later time. The changes span 9 x 20 = 180 ms, less than the 250 ms
            // debounce, so none wakes in this loop and the count grows by one each time.
            ASSERT_TRUE(clock.wait_for_sleepers(static_cast<std::size_t>(h - 100)));
        }
        EXPECT_EQ(flags().snapshot().last_external_window, 110u);
        // 249 ms after the last change every earlier request has woken and given up.
        clock.advance(249ms);
        // The ninth request was due 230 ms after the last change and has woken; the tenth is due
        // at 250 ms and still sleeps.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        // Switched off while the last request is waiting, so that request has to look at the
        // setting again when it wakes.
        if (switched_off) side_panel(handle()).set_push_enabled(handle(), false);
        clock.advance(1ms);
        join();
        const std::vector<std::string> want =
            switched_off ? std::vector<std::string>{}
                         : std::vector<std::string>{"set-rect 110 0 0 1484 1040"};
        EXPECT_EQ(rect_calls(), want) << "switched off: " << switched_off;
        for (WindowHandle h = 101; h <= 110; ++h) desktop->remove_window(h);
    }
}

TEST_F(PushTest, TheTrackingRoundBringsAForegroundChangeToTheRelayout) {
    dock_with_push();
    desktop->add_window(app_window(101));
    desktop->add_window(app_window(102));
    // The pebble's gate is closed: the round ends early, but not before the foreground is seen.
    ASSERT_FALSE(flags().snapshot().pebble_gate_open);
    // round() is called by hand, without a thread. The callback for the pebble does nothing, as
    // this test is about the foreground alone.
    PebbleTracker tracker(
        side(), handle(), *desktop,
        [](const framework::WebviewWindow&, const std::optional<PebbleGeometry>&,
           desktop_context::PebbleProbeAction, bool) {},
        own_pid);
    struct Step {
        WindowHandle foreground;
        std::vector<std::string> calls;
    };
    // The round keeps what it saw last: the same window again moves nothing.
    const Step steps[] = {
        {101, {"set-rect 101 0 0 1484 1040"}},
        {101, {}},
        {102, {"set-rect 102 0 0 1484 1040"}},
    };
    for (const Step& step : steps) {
        desktop->set_foreground(step.foreground);
        // Cleared before each round, so the empty list of the second step means that round moved
        // nothing, not that an earlier call was repeated.
        desktop->clear_calls();
        tracker.round();
        join();
        EXPECT_EQ(flags().snapshot().last_external_window, step.foreground);
        EXPECT_EQ(rect_calls(), step.calls) << "foreground " << step.foreground;
    }
}

TEST_F(PushTest, OnlyApplicationWindowsOfOtherProgramsAreTracked) {
    struct Case {
        const char* name;
        void (*change)(SimWindow&);
        bool tracked;
    };
    // Asking for a task bar button makes up for being a tool window, but not for taking no focus.
    // The last two differ from an ordinary window in their class name alone.
    const Case cases[] = {
        {"an application window", [](SimWindow&) {}, true},
        {"a tool window", [](SimWindow& w) { w.tool_window = true; }, false},
        {"a tool window that asks for a task bar button",
         [](SimWindow& w) {
             w.tool_window = true;
             w.app_window = true;
         },
         true},
        {"a tool window that asks for a button but takes no focus",
         [](SimWindow& w) {
             w.tool_window = true;
             w.app_window = true;
             w.no_activate = true;
         },
         false},
        {"a window that takes no focus", [](SimWindow& w) { w.no_activate = true; }, false},
        {"a cloaked window", [](SimWindow& w) { w.cloaked = true; }, false},
        {"a minimised window", [](SimWindow& w) { w.minimized = true; }, false},
        {"a hidden window", [](SimWindow& w) { w.visible = false; }, false},
        {"a window of this process", [](SimWindow& w) { w.pid = process::current_process_id(); },
         false},
        {"a window of no process", [](SimWindow& w) { w.pid = 0; }, false},
        {"the desktop", [](SimWindow& w) { w.class_name = "Progman"; }, false},
        {"the task bar", [](SimWindow& w) { w.class_name = "Shell_TrayWnd"; }, false},
    };
    create();
    for (const Case& c : cases) {
        flags().set_last_external_window(0);
        desktop->add_window(app_window(101, c.change));
        desktop->set_foreground(101);
        // Reset for each case because the handle 101 is reused; a remembered value would make the
        // next window look like no change.
        WindowHandle last_seen = 0, last_tracked = 0;
        side_panel(handle()).track_foreground_window(handle(), own_pid, last_seen, last_tracked);
        // The window counts as seen even when it is rejected, whereas last_tracked and the shared
        // flag change for an accepted window alone.
        EXPECT_EQ(last_seen, 101u) << c.name;
        EXPECT_EQ(flags().snapshot().last_external_window, c.tracked ? 101u : 0u) << c.name;
        EXPECT_EQ(last_tracked, c.tracked ? 101u : 0u) << c.name;
        desktop->remove_window(101);
    }
}

}  // namespace
}  // namespace tovrel::window::testing
