// The pebble's drag and the tracking thread's rounds on timelines of cursor, buttons and the
// manual clock, against the simulated desktop that shows the panel's simulated window.

#include <gtest/gtest.h>

#include "pebble_fixture.hpp"

namespace tovrel::window {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using desktop_context::PebbleProbeAction;

// One call of the tracker's refresh callback, kept so that a test can compare the geometry, the
// action and the forced flag together.
struct Refreshed {
    std::optional<PebbleGeometry> geometry;
    PebbleProbeAction action;
    bool force;
    bool operator==(const Refreshed&) const = default;
};

// Lets a failed comparison print readable values. Only the physical coordinates are shown,
// although equality covers the whole geometry.
std::ostream& operator<<(std::ostream& os, const Refreshed& r) {
    os << desktop_context::action_text(r.action) << (r.force ? " forced" : "");
    if (r.geometry) os << " at " << r.geometry->physical_x << "," << r.geometry->physical_y;
    return os;
}

// Gives each test an open gate and a pebble centred on (1000, 500), plus helpers that drive a
// PebbleDrag or a PebbleTracker one round at a time on the manual clock.
class DragTest : public PebbleTest {
  protected:
    // The cursor is placed before the pebble is made because the pebble appears centred on it:
    // 1000 - 40 and 500 - 40 give the corner (960, 460). Clearing the calls afterwards leaves only
    // the moves a test causes itself.
    DragTest() {
        control(WindowControl::PebbleGateOpen);
        desktop->set_cursor(ScreenPoint{1000, 500});
        control(WindowControl::Pebble);  // the window at (960, 460), 80 x 80
        desktop->clear_calls();
    }
    // Runs while the fixture's members and its base are still alive, so tracking is stopped before
    // anything it uses is destroyed.
    ~DragTest() override { side().stop_tracking(); }

    // Read from the flags on every call, so it follows a changed handle and gives 0 once a test
    // has set it to 0.
    platform::WindowHandle hwnd() const { return flags().snapshot().side_panel_hwnd; }

    /// What start_drag does before it starts the thread; the generation of the new drag.
    std::uint64_t begin_drag_flags() {
        // The start time is what the 40 ms release rule is measured from. Taking a new generation
        // also makes a PebbleDrag holding an older one end at its next round.
        auto& g = flags();
        g.begin_pebble_drag(side().monotonic_ms());
        return g.next_pebble_generation();
    }
    /// Moves the pebble window as the drag thread would, and lets the framework report it.
    void put_pebble_at(std::int32_t x, std::int32_t y) {
        // The coordinates are the window's top left corner, so the centre of an 80 x 80 pebble
        // lies 40 further right and down.
        desktop->move_window(hwnd(), x, y);
        running->settle();
    }

    // Builds a tracker whose refreshes are recorded instead of carried out, so a test can read
    // what each round decided.
    PebbleTracker tracker() {
        return PebbleTracker(
            side(), handle(), *desktop,
            [this](const framework::WebviewWindow&, const std::optional<PebbleGeometry>& geometry,
                   PebbleProbeAction action, bool force) {
                // The tracking loop may record from its own thread while the test reads the list.
                std::lock_guard lock(refreshed_mutex);
                refreshed.push_back({geometry, action, force});
            },
            7);
    }
    std::vector<Refreshed> take_refreshed() {
        // Returns what has been recorded so far and leaves the list empty, so successive calls
        // never report the same refresh twice.
        std::lock_guard lock(refreshed_mutex);
        return std::exchange(refreshed, {});
    }
    /// One round on the test's thread, then what the round queued for the main thread.
    void round(PebbleTracker& t) {
        t.round();
        running->settle();
    }

    std::mutex refreshed_mutex;
    std::vector<Refreshed> refreshed;
};

// The grab point is the cursor minus the window corner at begin, and each round places the window
// at the cursor minus that offset. For a cursor at (1850, 560) this gives (1800, 500). The pebble
// counts as away from the dock once its centre is more than 96 from the right edge, that is below
// 1920 - 96 = 1824.
TEST_F(DragTest, ThePebbleFollowsTheCursorFromItsGrabPoint) {
    auto& g = flags();
    desktop->set_buttons(true, false);
    desktop->set_cursor(ScreenPoint{1010, 520});  // 50, 60 into the window
    PebbleDrag drag(side(), *desktop, hwnd(), begin_drag_flags());
    ASSERT_TRUE(drag.begin());

    struct Step {
        ScreenPoint cursor;
        LogicalPosition window;
        bool away;
    };
    // Docked right on a 1920-wide area: within 96 of the right edge the pebble is still at it.
    const Step steps[] = {
        {{1850, 560}, {1800, 500}, false},  // centre x 1840
        {{1834, 560}, {1784, 500}, false},  // 1824: the last point at the edge
        {{1833, 560}, {1783, 500}, true},   // 1823
        {{600, 300}, {550, 240}, true},    {{1900, 300}, {1850, 240}, false},  // and back
    };
    for (const auto& s : steps) {
        desktop->set_cursor(s.cursor);
        ASSERT_TRUE(drag.round());
        // The flags and the panel are read only after the framework has reported the move.
        running->settle();
        EXPECT_EQ(panel().position, s.window) << s.cursor.x;
        EXPECT_EQ(g.snapshot().pebble_away_from_dock, s.away) << s.cursor.x;
        EXPECT_EQ(center(), (LogicalPoint{s.window.x + 40, s.window.y + 40}));
    }
    // A cursor that has not moved moves nothing.
    const auto moves = desktop->calls().size();
    ASSERT_TRUE(drag.round());
    EXPECT_EQ(desktop->calls().size(), moves);
    EXPECT_EQ(desktop->calls().back(), "move " + std::to_string(hwnd()) + " 1850 240");
}

// The grab offset has to grow with the window. A grab at (20, 30) in 80 pixels becomes (40, 60) in
// 160, so a cursor at (500, 500) puts the corner at (460, 440). Keeping the old offset would give
// (480, 470) and make the pebble jump under the cursor.
TEST_F(DragTest, AScaleChangeKeepsTheGrabPointInTheSamePlace) {
    desktop->set_buttons(true, false);
    desktop->set_cursor(ScreenPoint{980, 490});  // 20, 30 into the 80 x 80 window
    PebbleDrag drag(side(), *desktop, hwnd(), begin_drag_flags());
    ASSERT_TRUE(drag.begin());
    // The monitor changes: the window is now 160 x 160 physical pixels.
    sim->set_monitors({monitor(0, 0, 3840, 2080, 2.0)});
    flags().set_scale_permille(2000);
    ASSERT_EQ(desktop->window_rect(hwnd())->width, 160);
    desktop->set_cursor(ScreenPoint{500, 500});
    ASSERT_TRUE(drag.round());
    EXPECT_EQ(desktop->calls().back(), "move " + std::to_string(hwnd()) + " 460 440");
}

// Each case starts a working drag, changes one thing and expects the very next round to refuse.
// The dragging flag then differs: the menu and the closed gate clear it, while in the other cases
// it stays set.
TEST_F(DragTest, ADragEndsAtTheNextRoundWhenAnythingTakesThePebbleAway) {
    auto& g = flags();
    struct Case {
        std::string_view name;
        std::function<void()> change;
        bool still_dragging;  // left for the tracking thread to see the drop
    };
    const Case cases[] = {
        {"button released", [&] { desktop->set_buttons(false, false); }, true},
        {"a second drag", [&] { begin_drag_flags(); }, true},
        {"radial menu", [&] { control(WindowControl::PebbleMenuOpen); }, false},
        {"gate closed", [&] { control(WindowControl::PebbleGateClosed); }, false},
        {"window destroyed", [&] { g.set_window_handle(0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved because one case sets the handle to 0, and later calls to hwnd() would otherwise
        // keep returning that.
        const auto handle = hwnd();
        // The gate is reopened and the pebble shown again for every case, since the case before
        // may have closed the gate or opened the menu.
        control(WindowControl::PebbleGateOpen);
        control(WindowControl::Pebble);
        desktop->set_buttons(true, false);
        PebbleDrag drag(side(), *desktop, hwnd(), begin_drag_flags());
        ASSERT_TRUE(drag.begin());
        ASSERT_TRUE(drag.round());
        c.change();
        EXPECT_FALSE(drag.round());
        EXPECT_EQ(g.snapshot().pebble_dragging, c.still_dragging);
        g.set_window_handle(handle);
    }
}

// With swapped buttons the physical right button is the primary one. Holding only the left one
// makes begin fail and clear the dragging flag that was already set; going back to the left one in
// mid-drag counts as a release.
TEST_F(DragTest, SwappedButtonsDragWithTheRightOne) {
    desktop->set_swap_buttons(true);
    desktop->set_buttons(true, false);
    PebbleDrag left_only(side(), *desktop, hwnd(), begin_drag_flags());
    EXPECT_FALSE(left_only.begin());
    EXPECT_FALSE(flags().snapshot().pebble_dragging);

    desktop->set_buttons(false, true);
    PebbleDrag right(side(), *desktop, hwnd(), begin_drag_flags());
    ASSERT_TRUE(right.begin());
    EXPECT_TRUE(right.round());
    desktop->set_buttons(true, false);
    EXPECT_FALSE(right.round());
}

TEST_F(DragTest, AReleaseBeforeTheDragThreadStartsIsAnInspection) {
    auto t = tracker();
    desktop->set_buttons(false, false);
    // This takes the real path through start_drag, called on the main thread, instead of setting
    // the flags by hand.
    on_main([h = handle()] { side_panel(h).start_drag(h); });
    // The thread finds the button up and clears the flag itself.
    for (int i = 0; i < 500 && flags().snapshot().pebble_dragging; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(flags().snapshot().pebble_dragging);
    // By now 50 ms have passed, more than the 40 ms after which a release counts as a drop. The
    // round must still inspect, because the flag was cleared before the tracker saw it.
    clock.advance(50ms);
    take_refreshed();
    round(t);
    const auto r = take_refreshed();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].action, PebbleProbeAction::Inspect);
    EXPECT_EQ(panel().inner_size, (LogicalSize{80, 80})) << "no drop";
}

// Only the pebble is moved by the drag thread. For the full panel start_drag asks the window
// itself to drag and leaves the pebble flag alone.
TEST_F(DragTest, TheFullPanelIsDraggedByTheWindowManager) {
    control(WindowControl::PebbleRestore);
    on_main([h = handle()] { side_panel(h).start_drag(h); });
    EXPECT_EQ(panel().drags, 1);
    EXPECT_FALSE(flags().snapshot().pebble_dragging);
}

TEST_F(DragTest, AReleaseWithin40msIsRaisingUntil40msThenTheDrop) {
    auto t = tracker();
    begin_drag_flags();
    desktop->set_buttons(false, false);
    // The advances add up, so these two rounds run at 10 and 39 ms after the start, the second
    // just short of the limit.
    for (auto at : {10ms, 29ms}) {
        clock.advance(at);
        round(t);
    }
    clock.advance(1ms);  // 40 ms after the start
    round(t);
    const auto r = take_refreshed();
    ASSERT_EQ(r.size(), 3u);
    const PebbleGeometry at{1000, 500, 1000, 500};
    EXPECT_EQ(r[0], (Refreshed{at, PebbleProbeAction::Raise, false}));
    EXPECT_EQ(r[1], (Refreshed{at, PebbleProbeAction::Raise, false}));
    // The drop itself is forced, unlike the raises before it, and clears the dragging flag in the
    // same round.
    EXPECT_EQ(r[2], (Refreshed{at, PebbleProbeAction::Activate, true}));
    EXPECT_FALSE(flags().snapshot().pebble_dragging);
}

// The 40 ms limit applies to a released button only: at 500 ms with the button down the drag is
// still on.
TEST_F(DragTest, TheButtonHeldKeepsRaising) {
    auto t = tracker();
    begin_drag_flags();
    desktop->set_buttons(true, false);
    clock.advance(500ms);
    round(t);
    EXPECT_EQ(take_refreshed().at(0).action, PebbleProbeAction::Raise);
    EXPECT_TRUE(flags().snapshot().pebble_dragging);
}

// Either the cursor or the pebble's centre being near an edge is enough to stash. In the second
// case the centre is 100 from the right but the cursor is 20 from it, so the pebble goes right; in
// the first the cursor is in the middle and the centre alone decides. When the cursor cannot be
// read, the pebble's own position has to do.
TEST_F(DragTest, ADropNearAnEdgeStashesThereElseActivates) {
    struct Case {
        std::string_view name;
        std::int32_t centre_x;
        std::optional<ScreenPoint> cursor;
        StashSide stash;
    };
    const Case cases[] = {
        {"centre 10 from the left", 10, ScreenPoint{960, 500}, StashSide::Left},
        {"cursor 20 from the right", 1820, ScreenPoint{1900, 500}, StashSide::Right},
        {"centre 24 from the right", 1896, ScreenPoint{960, 500}, StashSide::Right},
        {"middle", 960, ScreenPoint{960, 500}, StashSide::NoSide},
        {"cursor unreadable, pebble touching the left band", 40, std::nullopt, StashSide::Left},
        {"cursor unreadable, 45 from the right", 1875, std::nullopt, StashSide::NoSide},
    };
    auto t = tracker();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A readable cursor and a fresh pebble are needed for every case, since the one before may
        // have left the pebble stashed or the cursor unreadable.
        desktop->set_cursor(ScreenPoint{1000, 500});
        control(WindowControl::Pebble);
        put_pebble_at(c.centre_x - 40, 460);
        begin_drag_flags();
        desktop->set_buttons(false, false);
        // Set only after the pebble is in place, because the cursor also decides where a new
        // pebble appears.
        desktop->set_cursor(c.cursor);
        clock.advance(40ms);
        // Drops earlier records so that the checks below see this round alone.
        take_refreshed();
        round(t);
        EXPECT_FALSE(flags().snapshot().pebble_dragging);
        EXPECT_EQ(flags().snapshot().pebble_stash_side, c.stash);
        const auto r = take_refreshed();
        if (c.stash == StashSide::NoSide) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].action, PebbleProbeAction::Activate);
            EXPECT_EQ(panel().inner_size, (LogicalSize{80, 80}));
        } else {
            EXPECT_TRUE(r.empty()) << "no refresh in the round of a stash";
            EXPECT_EQ(panel().inner_size, (LogicalSize{48, 68}));
            // The stashed window is 48 wide and lies flush with its edge: x is 0 on the left and
            // 1920 - 48 = 1872 on the right.
            EXPECT_EQ(panel().position.x, c.stash == StashSide::Left ? 0 : 1872);
        }
    }
}

TEST_F(DragTest, TheRadialMenuOpenedMidDragMeansNoDrop) {
    auto t = tracker();
    begin_drag_flags();
    desktop->set_buttons(true, false);
    // Opening the menu clears the dragging flag, so the release that follows is no longer a drop,
    // even at 100 ms.
    control(WindowControl::PebbleMenuOpen);
    desktop->set_buttons(false, false);
    clock.advance(100ms);
    round(t);
    const auto r = take_refreshed();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (Refreshed{PebbleGeometry{1000, 500, 1000, 500}, PebbleProbeAction::Inspect,
                               true}));  // the menu's geometry, sent once
    EXPECT_TRUE(flags().snapshot().radial_menu_open);
    EXPECT_EQ(flags().snapshot().pebble_stash_side, StashSide::NoSide);
}

TEST_F(DragTest, AClosedGateEndsTheDragAndForgetsThePendingGeometry) {
    auto t = tracker();
    begin_drag_flags();
    control(WindowControl::PebbleGateClosed);
    // Left pending after the gate has closed, so the round must discard it and not send it.
    side().set_pebble_geometry(PebbleGeometry{1, 2, 3, 4});
    // As a drag thread that had not seen the change yet.
    flags().begin_pebble_drag(side().monotonic_ms());
    round(t);
    EXPECT_TRUE(take_refreshed().empty());
    EXPECT_FALSE(flags().snapshot().pebble_dragging);
    EXPECT_FALSE(pending().has_value());
}

// Covers the three sources of a round's geometry. With nothing pending, the round measures the
// window and does not force the refresh: a corner at (100, 100) gives the centre (140, 140). A
// pending empty value is not the same as nothing pending, since it measures the window too but
// forces the refresh. A pending geometry is sent as it stands, forced.
TEST_F(DragTest, PendingGeometryIsSentOnceAndForced) {
    auto t = tracker();
    round(t);  // the pebble's own geometry, handed on when it was made
    put_pebble_at(100, 100);
    round(t);
    side().set_pebble_geometry(std::nullopt);
    round(t);
    side().set_pebble_geometry(PebbleGeometry{1, 2, 3, 4});
    round(t);
    const auto r = take_refreshed();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0],
              (Refreshed{PebbleGeometry{1000, 500, 1000, 500}, PebbleProbeAction::Inspect, true}));
    EXPECT_EQ(r[1],
              (Refreshed{PebbleGeometry{140, 140, 140, 140}, PebbleProbeAction::Inspect, false}));
    EXPECT_EQ(r[2],
              (Refreshed{PebbleGeometry{140, 140, 140, 140}, PebbleProbeAction::Inspect, true}));
    EXPECT_EQ(r[3], (Refreshed{PebbleGeometry{1, 2, 3, 4}, PebbleProbeAction::Inspect, true}));
}

TEST_F(DragTest, AnyNumberOfWakesMakeOneRoundAndThePeriodFollowsTheDrag) {
    auto t = tracker();
    // All the wakes are queued before the loop exists, so they must collapse into the single first
    // round.
    for (int i = 0; i < 100; ++i) side().tracking_wakes().wake();
    const auto t0 = clock.now();
    // Declared after the tracker it refers to, so the thread is joined before the tracker is
    // destroyed, even if a check fails early.
    std::jthread loop([&](std::stop_token stop) { run_pebble_tracking_loop(side(), t, stop); });
    // A round is over when the loop waits for its next deadline.
    const auto rounds_until = [&](runtime::SteadyTime next_deadline) {
        EXPECT_TRUE(clock.wait_for_sleeper_until(next_deadline));
        return take_refreshed().size();
    };
    // Waits in real time, for roughly a second at most, until the first round has recorded its
    // refresh; the manual clock has not moved yet.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(refreshed_mutex);
            if (!refreshed.empty()) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(rounds_until(t0 + 350ms), 1u) << "one round for a hundred wakes";

    // The period is reached in two advances. A round at 349 ms would put the next deadline at 699
    // ms instead of the 700 ms expected below.
    clock.advance(349ms);
    clock.advance(1ms);
    EXPECT_EQ(rounds_until(t0 + 700ms), 1u);

    // Once a drag is under way the next wait is 80 ms.
    begin_drag_flags();
    desktop->set_buttons(true, false);
    // The wait already under way keeps its 350 ms. The round at 700 ms is the first to see the
    // drag, so the next deadlines are 780 and then 860 ms.
    clock.advance(350ms);
    EXPECT_EQ(rounds_until(t0 + 780ms), 1u);
    clock.advance(80ms);
    EXPECT_EQ(rounds_until(t0 + 860ms), 1u);
    loop.request_stop();
}

}  // namespace
}  // namespace tovrel::window
