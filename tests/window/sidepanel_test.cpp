/*
 * Checks how the side panel is created, docked, floated, toggled and destroyed, and which of its
 * moves and resizes reach the saved state. The PanelTest cases drive a simulated window system:
 * they set monitors and a saved state, create the panel or emit window events, then read back the
 * window, the shared flags and the state file. Calls that touch the window go through on_main. The
 * PanelGeometry cases call the placement and scale functions directly with plain numbers and need
 * no window. A saved move may wait for a quiet time, so tests that expect no write flush the state
 * file before comparing its text.
 */
#include <gtest/gtest.h>

#include "disclosure/disclosure.hpp"
#include "panel_fixture.hpp"

namespace tovrel::window {
namespace {

using namespace testing;
using Kind = framework::WindowEvent::Kind;
using platform::sim::SimWindowEffects;

TEST_F(PanelTest, ANewPanelOpensDockedRightUndecoratedAndNotAboveOthers) {
    // The frame's 16 x 39 is taken off the space for the content: x is 1920 - 420 - 16 = 1484, and
    // the height is 1040 - 39 = 1001.
    sim->set_monitors({framework::Monitor{"M", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0}});
    sim->set_frame_size(framework::PhysicalSize{16, 39});
    log::ScopedCapture capture;
    flags().set_boot_pending(true);  // as setup leaves it: the page waits for READY
    create();
    const auto p = panel();
    EXPECT_EQ(p.title, "Tovrel");
    EXPECT_EQ(p.url, "app://localhost/index.html");
    EXPECT_FALSE(p.decorations);
    EXPECT_FALSE(p.always_on_top);
    EXPECT_FALSE(p.always_on_bottom);
    EXPECT_TRUE(p.resizable);
    EXPECT_FALSE(p.accelerated_compositing);
    EXPECT_EQ(p.min_inner_size, (framework::LogicalSize{320, 400}));
    EXPECT_EQ(p.position, (framework::LogicalPosition{1484, 0}));
    EXPECT_EQ(p.inner_size, (framework::LogicalSize{420, 1001}));
    ASSERT_EQ(p.initialization_scripts.size(), 1u);
    // The log line is written with the saved default corner 100, 100, before docking moves the
    // window to 1484, 0.
    EXPECT_TRUE(
        capture.contains("Creating sidepanel window mode=dockedRight x=100 y=100 width=420"));
    EXPECT_TRUE(capture.contains("Sidepanel window created elapsed_ms="));

    auto& g = flags();
    EXPECT_EQ(g.snapshot().side_panel_hwnd, p.native_handle);
    EXPECT_EQ(g.snapshot().scale_permille, 1000u);
    EXPECT_EQ(g.snapshot().sidepanel_window_generation, 1u);
    EXPECT_FALSE(g.snapshot().tracking_thread_started);
    // The normal look: every compositor effect asked for, in order.
    const std::vector<SimWindowEffects::Call> normal{
        SimWindowEffects::Attribute{p.native_handle, platform::WindowAttribute::SystemBackdropType,
                                    1},
        SimWindowEffects::Attribute{p.native_handle, platform::WindowAttribute::CornerPreference,
                                    2},
        SimWindowEffects::Attribute{p.native_handle, platform::WindowAttribute::BorderColor,
                                    0xFFFFFFFE},
        SimWindowEffects::Accent{p.native_handle, {4, 2, 0x01FFFFFF, 0}},
    };
    // The whole list is compared, so an extra, missing or reordered effect fails the test.
    EXPECT_EQ(effects->calls(), normal);
}

TEST_F(PanelTest, TheInitialisationScriptStartsWithTheHostsCapabilitiesWhenKnown) {
    const disclosure::HostDisclosure host{"linux", {"linux:event.READY"}, {{"os", "6.1"}}};
    panel_env().host_disclosure = [host](const framework::AppHandle&) { return host; };
    create();
    const auto script = panel().initialization_scripts.front().script;
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // that the script starts with this text.
    EXPECT_EQ(script.rfind(disclosure::native_capabilities_script(host), 0), 0u);
    // With no host disclosure the script begins directly with its own function, with nothing put
    // in front.
    EXPECT_EQ(build_initialization_script({}, std::nullopt, "en", {}, std::nullopt)
                  .rfind("(function () {", 0),
              0u);
}

TEST_F(PanelTest, DockingFillsTheWorkAreaHeightAtTheChosenEdge) {
    struct Case {
        framework::Monitor monitor;
        framework::PhysicalSize frame;
        double docked_width;
        SidepanelMode mode;
        framework::LogicalPosition position;
        framework::LogicalSize size;
    };
    // The monitor is made 400 pixels larger than its work area each way, so docking by the
    // monitor's size instead of the work area would give other numbers.
    auto work = [](std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double s) {
        return framework::Monitor{"M", {0, 0}, {w + 400, h + 400}, {{x, y}, {w, h}}, s};
    };
    // A docked width too large for the work area is cut to fit with the frame: 3000 becomes 1280 -
    // 16 = 1264. The minimum of 320 wins over a work area of only 250, and the window then starts
    // at the left edge, 0, not at 250 - 320 = -70. With an offset work area, x is 100 + 1600 - 420
    // - 16 = 1264.
    const Case cases[] = {
        {work(0, 0, 1920, 1040, 1),
         {16, 39},
         420,
         SidepanelMode::DockedRight,
         {1484, 0},
         {420, 1001}},
        {work(0, 0, 1920, 1040, 1), {16, 39}, 420, SidepanelMode::DockedLeft, {0, 0}, {420, 1001}},
        {work(0, 0, 1280, 1000, 1),
         {16, 0},
         3000,
         SidepanelMode::DockedRight,
         {0, 0},
         {1264, 1000}},
        {work(0, 0, 1200, 1000, 1), {0, 0}, 5000, SidepanelMode::DockedRight, {0, 0}, {1200, 1000}},
        {work(0, 0, 250, 900, 1), {0, 0}, 420, SidepanelMode::DockedRight, {0, 0}, {320, 900}},
        {work(100, 50, 1600, 900, 1),
         {16, 39},
         420,
         SidepanelMode::DockedRight,
         {1264, 50},
         {420, 861}},
        // Physical work area and frame at scale 2 are halved into logical pixels.
        {work(0, 0, 3840, 2080, 2),
         {32, 78},
         420,
         SidepanelMode::DockedRight,
         {1484, 0},
         {420, 1001}},
    };
    create();
    for (const auto& c : cases) {
        // Monitor, frame and docked width must all be in place before the mode is applied, because
        // the one window is laid out anew from them in each case.
        sim->set_monitors({c.monitor});
        sim->set_frame_size(c.frame);
        state_file().update([&](SidepanelState& s) { s.docked_width = c.docked_width; });
        on_main([h = handle(), mode = c.mode] { side_panel(h).apply_sidepanel_mode(h, mode); });
        EXPECT_EQ(panel().position, c.position)
            << c.docked_width << " on " << c.monitor.work_area.size.width;
        EXPECT_EQ(panel().inner_size, c.size)
            << c.docked_width << " on " << c.monitor.work_area.size.width;
        // Applying a mode also records it in the state file.
        EXPECT_EQ(state_file().load().mode, c.mode);
    }
}

// The saved frame is 420 x 700 at -5000, 100. Centred in the work area it lands at (1920 - 420) /
// 2 = 750 and (1040 - 700) / 2 = 170. The file must keep -5000, since the user did not choose the
// new place.
TEST_F(PanelTest, AnOffScreenFloatingFrameIsRecentredWithoutBeingSaved) {
    sim->set_monitors({framework::Monitor{"M", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0}});
    SidepanelState saved;
    saved.mode = SidepanelMode::Floating;
    saved.x = -5000;
    write_state(saved);
    const auto before = state_text();
    log::ScopedCapture capture;
    create();
    EXPECT_EQ(panel().position, (framework::LogicalPosition{750, 170}));
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib::window: Sidepanel saved position (-5000, 100) is offscreen; recentering "
        "to (750, 170)"));
    // A move waiting for its quiet time would be written by the flush.
    state_file().flush();
    EXPECT_EQ(state_text(), before) << "the window manager's report of our own move is not saved";

    // Showing the existing window again recentres it silently.
    on_main([h = handle()] { side_panel(h).hide_sidepanel(h); });
    log::ScopedCapture again;
    create();
    EXPECT_FALSE(again.contains("is offscreen"));
    state_file().flush();
    EXPECT_EQ(state_text(), before);

    // A move the user makes is saved.
    emit(Kind{framework::WindowEvent::Moved{{300, 200}}});
    EXPECT_EQ(state_file().load().x, 300);
    EXPECT_EQ(state_file().load().y, 200);
}

// While the window manager places a new window it may report where the window was mapped (a
// corner of the screen) before the position it was made at; only later moves are the user's.
TEST_F(PanelTest, AMoveReportedBeforeANewWindowIsPlacedIsNotSaved) {
    SidepanelState saved;
    saved.mode = SidepanelMode::Floating;
    saved.x = 300;
    saved.y = 200;
    write_state(saved);
    const auto before = state_text();
    create();
    emit(Kind{framework::WindowEvent::Moved{{0, 0}}});
    // Had the corner been kept, a recentred window would never replace it: its own report is
    // not saved either.
    state_file().flush();
    EXPECT_EQ(state_text(), before) << "the corner the window was mapped at is not saved";
    // This report matches the position the window was made at and ends the wait, so the next move
    // counts as the user's.
    emit(Kind{framework::WindowEvent::Moved{{300, 200}}});

    emit(Kind{framework::WindowEvent::Moved{{500, 400}}});
    EXPECT_EQ(state_file().load().x, 500);
    EXPECT_EQ(state_file().load().y, 400);

    // A drag the page asks for is the user's, whatever the new window reported before.
    on_main(
        [h = handle()] { (void)h.get_webview_window(std::string(kSidepanelLabel))->destroy(); });
    create();
    // The second window's placement is never reported here. Asking for a drag ends the wait by
    // itself, so the move to 700, 600 is saved at once.
    on_main([h = handle()] { apply_window_control(h, WindowControl::StartDrag); });
    emit(Kind{framework::WindowEvent::Moved{{700, 600}}});
    EXPECT_EQ(state_file().load().x, 700);
    EXPECT_EQ(state_file().load().y, 600);
}

// Both limits are inclusive and must hold together. A frame 420 wide at x = -300 shows 120 pixels
// and counts as seen; at -301 it shows 119 and does not. Downwards, y = 1000 leaves 1040 - 1000 =
// 40 and passes.
TEST(PanelGeometry, OnScreenMeansAnOverlapOfAtLeast120By40) {
    const std::vector<MonitorWorkArea> area{{0, 0, 1920, 1040, 1}};
    struct Case {
        LogicalFrame frame;
        bool on_screen;
    };
    const Case cases[] = {
        {{-301, 100, 420, 700}, false},  // 119 across
        {{-300, 100, 420, 700}, true},   // 120 across
        {{100, 1000, 420, 700}, true},   // 40 down
        {{100, 1001, 420, 700}, false},  // 39 down
        {{1800, 100, 420, 700}, true},  {{-5000, 100, 420, 700}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_on_screen(c.frame, area), c.on_screen) << c.frame.x;
    // With no monitors known, no frame counts as on screen.
    EXPECT_FALSE(frame_on_screen({0, 0, 420, 700}, {}));
}

TEST(PanelGeometry, ScaleRule) {
    // The scale is multiplied by 1000, rounded with halves going up, and kept within 250 to 16000:
    // 1.2345 gives 1234.5 and so 1235, 0.1 gives 100 and is raised to 250, and 20 gives 20000 and
    // is cut to 16000.
    const std::pair<double, std::uint32_t> cases[] = {{1.0, 1000}, {1.5, 1500},    {0.1, 250},
                                                      {20, 16000}, {1.2345, 1235}, {1.0005, 1001}};
    for (const auto& [scale, permille] : cases) EXPECT_EQ(scale_to_permille(scale), permille);
    // A monitor reporting a nonsense scale counts as scale 1.
    for (double bad : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()}) {
        const auto area =
            logical_work_area(framework::Monitor{"M", {}, {}, {{10, 20}, {800, 600}}, bad});
        EXPECT_EQ(area, (MonitorWorkArea{10, 20, 800, 600, 1}));
    }
}

TEST(PanelGeometry, FloatingFrameBesidePebble) {
    struct Case {
        SidepanelState state;
        LogicalFrame box;
        MonitorWorkArea area;
        LogicalFrame expected;
    };
    // All three sizes lie under the minimum of 320 x 400, the docked width included, so no saved
    // size can be used.
    SidepanelState small;
    small.width = 300;
    small.docked_width = 300;
    small.height = 350;
    SidepanelState big;
    big.width = 900;
    big.height = 2000;
    const MonitorWorkArea hd{0, 0, 1920, 1040, 1};
    // In the second row the box ends at 1856, 956, so the frame starts at 1856 - 420 = 1436 and
    // 956 - 700 = 256. In the third, the size is capped at 520 x 760 and x may be at most 1920 -
    // 12 - 520 = 1388. In the last, the area is only 600 high, so the height drops from 700 to
    // 492, less than the 576 that the two margins alone would leave.
    const Case cases[] = {
        // Sizes below the minimum fall back to 420 x 680; top-left pebble: flush with its box.
        {small, {100, 100, 56, 56}, hd, {100, 100, 420, 680}},
        // Bottom-right pebble: the frame's far edges meet the box's.
        {SidepanelState{}, {1800, 900, 56, 56}, hd, {1436, 256, 420, 700}},
        // Large saved sizes are capped; the frame stays 12 inside the work area.
        {big, {1900, 10, 56, 56}, hd, {1388, 12, 520, 760}},
        {SidepanelState{}, {-50, -50, 56, 56}, {100, 50, 800, 600, 1}, {112, 62, 420, 492}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_floating_beside_pebble(c.state, c.box, c.area), c.expected) << c.box.x;
    }
}

TEST(PanelGeometry, ANewWindowOpensWhereItsSavedFrameIsSeen) {
    // The floating width of 500 and the docked width of 380 differ, so each expected width shows
    // which of the two was used.
    const auto saved = [](SidepanelMode mode, double x, double y) {
        SidepanelState s;
        s.mode = mode;
        s.x = x;
        s.y = y;
        s.width = 500;
        s.height = 600;
        s.docked_width = 380;
        return s;
    };
    const MonitorWorkArea left{0, 0, 1920, 1040, 1};
    const MonitorWorkArea right{1920, 0, 1280, 1000, 1};
    struct Case {
        const char* name;
        SidepanelState state;
        std::vector<MonitorWorkArea> areas;
        std::optional<MonitorWorkArea> primary;
        NewWindowPlacement expected;
    };
    // The last value of a placement says whether reported moves are held back until the window is
    // placed, which applies to floating windows only. A docked window keeps even a corner at
    // -9000, since docking positions it afterwards. A floating frame is looked for on every
    // monitor but centred only on the primary one: 1920 + (1280 - 500) / 2 = 2310 and (1000 - 600)
    // / 2 = 200.
    const Case cases[] = {
        {"docked: the docked width, the saved corner, no wait for a placement",
         saved(SidepanelMode::DockedRight, -9000, 50),
         {left},
         left,
         {380, 600, {-9000, 50}, false}},
        {"floating and seen: the floating size where it was saved",
         saved(SidepanelMode::Floating, 300, 200),
         {left},
         left,
         {500, 600, {300, 200}, true}},
        {"floating and seen on a monitor other than the primary one",
         saved(SidepanelMode::Floating, 2000, 100),
         {left, right},
         left,
         {500, 600, {2000, 100}, true}},
        {"floating where no monitor shows it: centred on the primary one",
         saved(SidepanelMode::Floating, 5000, 100),
         {left, right},
         right,
         {500, 600, {2310, 200}, true}},
        {"floating, off-screen, no primary monitor: where it was saved",
         saved(SidepanelMode::Floating, 5000, 100),
         {left},
         std::nullopt,
         {500, 600, {5000, 100}, true}},
        {"floating and no monitor known: where it was saved",
         saved(SidepanelMode::Floating, 5000, 100),
         {},
         left,
         {500, 600, {5000, 100}, true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(new_window_placement(c.state, c.areas, c.primary), c.expected) << c.name;
    }
}

TEST(PanelGeometry, ANewWindowIsDescribedFromItsRecordAndPlacement) {
    struct Case {
        const char* name;
        bool always_on_top;
        bool always_on_bottom;
    };
    const Case cases[] = {
        {"kept above others: not above them until the choice is applied", true, false},
        {"kept below others: below them from the start", false, true},
        {"neither", false, false},
    };
    for (const auto& c : cases) {
        SidepanelState state;
        state.always_on_top = c.always_on_top;
        state.always_on_bottom = c.always_on_bottom;
        // The size and corner come from the placement, not from the record, whose own values are
        // left at their defaults and differ from these.
        const auto d = new_window_description(state, {380, 650, {12, 34}, false}, "init();");
        EXPECT_EQ(d.label, "sidepanel") << c.name;
        EXPECT_EQ(framework::url_text(d.url), "app://localhost/index.html") << c.name;
        EXPECT_EQ(d.inner_size, (framework::LogicalSize{380, 650})) << c.name;
        EXPECT_EQ(d.min_inner_size, (framework::LogicalSize{320, 400})) << c.name;
        EXPECT_EQ(d.position, (framework::LogicalPosition{12, 34})) << c.name;
        ASSERT_EQ(d.initialization_scripts.size(), 1u) << c.name;
        EXPECT_EQ(d.initialization_scripts.front().script, "init();") << c.name;
        // Checked as false in every case, even when the record asks for it, whereas the choice to
        // stay below others is passed straight through.
        EXPECT_FALSE(d.always_on_top) << c.name;
        EXPECT_EQ(d.always_on_bottom, c.always_on_bottom) << c.name;
        EXPECT_FALSE(d.decorations) << c.name;
        EXPECT_TRUE(d.resizable && d.visible && d.focused) << c.name;
        EXPECT_FALSE(d.accelerated_compositing) << c.name;
        EXPECT_TRUE(d.guard_every_frame) << c.name;
    }
}

TEST_F(PanelTest, ResizesAndMovesKeepTheSavedFrameCurrent) {
    create();
    struct Case {
        std::string name;
        SidepanelMode mode;
        double scale;
        bool minimized;
        Kind event;
        SidepanelState expected;  // x, y, width, height, dockedWidth compared
    };
    auto state = [](double x, double y, double w, double h, double docked) {
        SidepanelState s;
        s.x = x;
        s.y = y;
        s.width = w;
        s.height = h;
        s.docked_width = docked;
        return s;
    };
    using framework::WindowEvent;
    // Sizes and positions are saved in logical pixels and kept in range: 200 x 200 is raised to
    // 320 x 400, and 7000 at scale 2 becomes 3500 and is cut to 3000. A docked resize changes only
    // the docked width, never the floating size. Events of a minimised window, a zero height and
    // the position -32000, -32000 that stands for a minimised window are dropped, but an ordinary
    // negative position such as 300, -200 is kept.
    const Case cases[] = {
        {"small floating", SidepanelMode::Floating, 1, false, WindowEvent::Resized{{200, 200}},
         state(100, 100, 320, 400, 420)},
        {"huge at scale 2", SidepanelMode::Floating, 2, false, WindowEvent::Resized{{7000, 7000}},
         state(100, 100, 3000, 3000, 420)},
        {"docked", SidepanelMode::DockedRight, 1, false, WindowEvent::Resized{{500, 900}},
         state(100, 100, 420, 700, 500)},
        {"minimised resize", SidepanelMode::Floating, 1, true, WindowEvent::Resized{{500, 900}},
         state(100, 100, 420, 700, 420)},
        {"zero height", SidepanelMode::Floating, 1, false, WindowEvent::Resized{{500, 0}},
         state(100, 100, 420, 700, 420)},
        {"floating move", SidepanelMode::Floating, 1, false, WindowEvent::Moved{{300, -200}},
         state(300, -200, 420, 700, 420)},
        {"move at scale 2", SidepanelMode::Floating, 2, false, WindowEvent::Moved{{600, 400}},
         state(300, 200, 420, 700, 420)},
        {"minimised position", SidepanelMode::Floating, 1, false,
         WindowEvent::Moved{{-32000, -32000}}, state(100, 100, 420, 700, 420)},
        {"minimised move", SidepanelMode::Floating, 1, true, WindowEvent::Moved{{300, 200}},
         state(100, 100, 420, 700, 420)},
        {"docked move", SidepanelMode::DockedLeft, 1, false, WindowEvent::Moved{{300, 200}},
         state(100, 100, 420, 700, 420)},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh default state, so nothing saved by the case before it can
        // satisfy the checks.
        SidepanelState start;
        start.mode = c.mode;
        write_state(start);
        // The monitor spans -10000 to 20000 both ways, so the moves expected to be saved lie well
        // inside it and only the scale differs between cases.
        sim->set_monitors({monitor(-10000, -10000, 30000, 30000, c.scale)});
        on_main([h = handle(), minimized = c.minimized] {
            auto w = h.get_webview_window(std::string(kSidepanelLabel));
            (void)(minimized ? w->minimize() : w->unminimize());
        });
        // The program's own last position is one that no case reports.
        flags().remember_own_position({-20000, -20000});
        emit(c.event);
        const auto got = state_file().load();
        EXPECT_EQ(got.mode, c.mode) << c.name;
        EXPECT_EQ(got.x, c.expected.x) << c.name;
        EXPECT_EQ(got.y, c.expected.y) << c.name;
        EXPECT_EQ(got.width, c.expected.width) << c.name;
        EXPECT_EQ(got.height, c.expected.height) << c.name;
        EXPECT_EQ(got.docked_width, c.expected.docked_width) << c.name;
    }
}

// The result tells whether the panel is showing after the call, not whether the call succeeded.
TEST_F(PanelTest, ToggleCreatesHidesAndShows) {
    bool result = false;
    on_main([&, h = handle()] { result = toggle_sidebar(h, kRelayPort); });
    EXPECT_TRUE(result) << "no window: created";
    EXPECT_TRUE(panel().visible);
    on_main([&, h = handle()] { result = toggle_sidebar(h, kRelayPort); });
    EXPECT_FALSE(result) << "visible: hidden";
    EXPECT_FALSE(panel().visible);
    on_main([&, h = handle()] { result = toggle_sidebar(h, kRelayPort); });
    EXPECT_TRUE(result) << "hidden: shown";
    EXPECT_TRUE(panel().visible);
    on_main([h = handle()] { side_panel(h).minimize_sidepanel(h); });
    // A minimised window still counts as visible, so toggling on visibility alone would hide it
    // here instead of bringing it back.
    on_main([&, h = handle()] { result = toggle_sidebar(h, kRelayPort); });
    EXPECT_TRUE(result) << "visible but minimised: shown";
    EXPECT_FALSE(panel().minimized);
    EXPECT_TRUE(panel().focused);
    EXPECT_EQ(flags().snapshot().sidepanel_window_generation, 1u) << "one window all along";
}

TEST_F(PanelTest, ACloseRequestHidesAndKeepsTheWindow) {
    create();
    sim->user_close(std::string(kSidepanelLabel));
    // The close request is handled in the running program, so the test lets that finish before it
    // looks at the window.
    running->settle();
    EXPECT_FALSE(panel().visible);
    bool visible = true;
    on_main([&, h = handle()] { visible = side_panel(h).is_sidepanel_visible(h); });
    EXPECT_FALSE(visible);
}

TEST_F(PanelTest, BlurClosesTheRadialMenuOnlyAfter150ms) {
    create();
    auto& g = flags();
    g.open_pebble_gate();
    g.begin_radial_menu();
    // The menu's opening time is taken from the same clock that the test advances, so the ages
    // below are exact.
    g.radial_menu_shown(side().monotonic_ms());
    clock.advance(100ms);
    emit(Kind{framework::WindowEvent::Focused{false}});
    EXPECT_TRUE(g.snapshot().radial_menu_open);
    clock.advance(50ms);
    // Gaining focus never closes the menu, even at an age of 100 + 50 = 150 ms. The loss of focus
    // that follows at the same age does, so 150 itself is already enough.
    emit(Kind{framework::WindowEvent::Focused{true}});
    EXPECT_TRUE(g.snapshot().radial_menu_open);
    emit(Kind{framework::WindowEvent::Focused{false}});
    EXPECT_FALSE(g.snapshot().radial_menu_open);
    EXPECT_EQ(panel().inner_size, (framework::LogicalSize{80, 80}));
}

TEST_F(PanelTest, ScaleChangesAreStoredByTheScaleRule) {
    create();
    // The order matters: the scales 0, -1 and infinity are ignored, so the 16000 stored for 20
    // just before them must still be there. This differs from logical_work_area, which treats a
    // bad scale as 1.
    const std::pair<double, std::uint32_t> cases[] = {
        {1.5, 1500}, {0.1, 250},  {20, 16000},
        {0, 16000},  {-1, 16000}, {std::numeric_limits<double>::infinity(), 16000}};
    for (const auto& [scale, permille] : cases) {
        emit(Kind{framework::WindowEvent::ScaleFactorChanged{scale, {}}});
        EXPECT_EQ(flags().snapshot().scale_permille, permille) << scale;
    }
}

TEST_F(PanelTest, DestroyClearsTheHandleAndOnlyItsOwnObserver) {
    create();
    // Gives the generation of the registered observer, or nothing when there is none. These
    // generations start at 0, unlike the window generation in the flags, which is 1 for the first
    // window.
    auto generation = [&] {
        std::optional<std::uint64_t> g;
        on_main([&] { g = side().navigation_observers().observer_generation(); });
        return g;
    };
    EXPECT_EQ(generation(), 0u);
    on_main(
        [h = handle()] { (void)h.get_webview_window(std::string(kSidepanelLabel))->destroy(); });
    // A handle of 0 means that there is no panel window.
    EXPECT_EQ(flags().snapshot().side_panel_hwnd, 0u);
    EXPECT_EQ(generation(), std::nullopt);
    create();
    EXPECT_EQ(generation(), 1u) << "the second window's generation follows the first";
    // A late removal for the first window leaves the second one's observer in place.
    bool removed = true;
    // Removal names a generation, and 0 no longer matches the registered 1, so nothing is removed.
    // The flag starts as true so that the check fails if the call never runs.
    on_main([&] { removed = side().navigation_observers().unregister_observer(0); });
    EXPECT_FALSE(removed);
    EXPECT_EQ(generation(), 1u);
}

}  // namespace
}  // namespace tovrel::window
