/*
 * Checks how the side panel turns into the pebble, its stashed tabs and its radial menu and comes
 * back, first as pure text and geometry, then by sending window control words to a panel on a
 * simulated desktop. After a word, a test compares up to four things that must agree: the window's
 * frame, the shared flags, the saved state file and the last script sent to the page. The gate has
 * to be opened before a pebble word takes effect, so the panel tests open it first. Loops reuse
 * one panel, so each pass starts from what the previous one left unless it resets it.
 */
#include <gtest/gtest.h>

#include "pebble_fixture.hpp"

namespace tovrel::window {
namespace {

using namespace testing;

// The flag goes into the dataset as a quoted string, while the detail is pasted in as a bare
// object literal. Results are compared with this text character by character, so a change of
// spacing or quoting on either side fails the tests.
std::string mode_script(std::string_view flag, std::string_view detail) {
    return "try{document.documentElement.dataset.tauriPebbleMode=\"" + std::string(flag) +
           "\";dispatchEvent(new CustomEvent(\"tovrel:tauri-pebble-mode\",{detail:" +
           std::string(detail) + "}));}catch(e){}";
}

TEST(PebbleText, NumbersHaveOneDecimalAndNoNegativeZero) {
    const std::pair<double, std::string_view> cases[] = {
        {12, "12.0"},   {-3.5, "-3.5"},      {-0.0, "0.0"},
        {-0.04, "0.0"}, {1876.04, "1876.0"}, {1e6, "1000000.0"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(pebble_number_text(value), text) << value;
    EXPECT_EQ(pebble_mode_off_script(), mode_script("false", R"({mode:"off"})"));
    // Without a geometry the detail carries the mode alone, with no coordinates.
    EXPECT_EQ(pebble_mode_script(PebbleMode::RadialStashedRight, std::nullopt),
              mode_script("true", R"({mode:"radial-stashed-right"})"));
}

// The centre is the physical middle divided by the scale: -29999 + 40 = -29959, which at scale 2
// is -14979.5 and still counts, but at scale 1 is too far out. The size limit is logical as well:
// 144 pixels at scale 1.5 are 96 and pass, while 97 at scale 1 do not. A scale that is not a
// number is treated as 1.
TEST(PebbleGeometryRules, LogicalCentreOfAPebbleSizedWindow) {
    struct Case {
        std::int32_t left, top;
        std::uint32_t width, height;
        double scale;
        std::optional<LogicalPoint> centre;
    };
    const Case cases[] = {
        {100, 100, 80, 80, 1.0, LogicalPoint{140, 140}},
        {100, 100, 0, 80, 1.0, std::nullopt},
        {-30000, 0, 80, 80, 1.0, std::nullopt},  // parked off-screen
        {-29999, 0, 80, 80, 1.0, std::nullopt},  // centre at -15000 or less
        {-29999, 0, 80, 80, 2.0, LogicalPoint{-14979.5, 20}},
        {0, 0, 97, 80, 1.0, std::nullopt},  // larger than the pebble
        {0, 0, 144, 144, 1.5, LogicalPoint{48, 48}},
        {0, 0, 80, 80, std::nan(""), LogicalPoint{40, 40}},
        {-29999, 0, 2, 2, 0.5, std::nullopt},  // centre beyond -15000 logical
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pebble_logical_center(c.left, c.top, c.width, c.height, c.scale), c.centre)
            << c.left << "," << c.top << " " << c.width << "x" << c.height << " @" << c.scale;
    }
}

// Each form from a docked panel, with the cursor, the remembered centre and the scale given.
TEST_F(PebbleTest, EachFormIsPlacedOnTheWorkAreaAndAnnouncedExactly) {
    struct Case {
        std::string_view name;
        double scale;
        // In physical pixels, unlike the logical centre below: 2880 at scale 1.5 is 1920, the
        // right edge. The 80-wide pebble is then held 4 inside that edge, so it sits at 1920 - 4 -
        // 80 = 1836 with its centre at 1876.
        std::optional<ScreenPoint> cursor;
        std::optional<LogicalPoint> centre_before;
        // Sent in order; the placement is checked after the last one only.
        std::vector<WindowControl> words;
        LogicalPosition position;
        LogicalSize size;
        LogicalPoint centre;
        // The centre twice, physical and then logical: 1876 x 1.5 = 2814 and 44 x 1.5 = 66 in the
        // first case.
        std::optional<PebbleGeometry> handed_on;  // none: not checked
        // The menu window is also held 4 inside the work area, so around (100, 100) it sits at (4,
        // 4) and the pebble's centre lies at 100 - 4 = 96 within it.
        std::string_view detail;
    };
    using W = WindowControl;
    const Case cases[] = {
        {"pebble at the cursor, scale 1.5",
         1.5,
         ScreenPoint{2880, 15},
         std::nullopt,
         {W::Pebble},
         {1836, 4},
         {80, 80},
         {1876, 44},
         PebbleGeometry{2814, 66, 1876, 44},
         R"({mode:"pebble",pebbleX:1848.0,pebbleY:16.0,viewportWidth:1920.0,viewportHeight:1040.0,localCenterX:40.0,localCenterY:40.0,isDockedAtNearestEdge:true})"},
        {"pebble without cursor or centre",
         1.0,
         std::nullopt,
         std::nullopt,
         {W::Pebble},
         {1816, 48},
         {80, 80},
         {1856, 88},
         PebbleGeometry{1856, 88, 1856, 88},
         R"({mode:"pebble",pebbleX:1828.0,pebbleY:60.0,viewportWidth:1920.0,viewportHeight:1040.0,localCenterX:40.0,localCenterY:40.0,isDockedAtNearestEdge:true})"},
        {"radial from a pebble at (100, 100)",
         1.0,
         std::nullopt,
         LogicalPoint{100, 100},
         {W::Pebble, W::PebbleMenuOpen},
         {4, 4},
         {440, 440},
         {100, 100},
         PebbleGeometry{100, 100, 100, 100},
         R"({mode:"radial",pebbleX:72.0,pebbleY:72.0,viewportWidth:1920.0,viewportHeight:1040.0,localCenterX:96.0,localCenterY:96.0,isDockedAtNearestEdge:true})"},
        {"radial from the panel around (1900, 1000)",
         1.0,
         ScreenPoint{5, 5},
         LogicalPoint{1900, 1000},
         {W::PebbleMenuOpen},
         {1476, 596},
         {440, 440},
         {1900, 1000},
         PebbleGeometry{1900, 1000, 1900, 1000},
         R"({mode:"radial",pebbleX:1872.0,pebbleY:972.0,viewportWidth:1920.0,viewportHeight:1040.0,localCenterX:404.0,localCenterY:404.0,isDockedAtNearestEdge:true})"},
        {"stash right at y 500",
         1.0,
         ScreenPoint{5, 5},
         LogicalPoint{1000, 500},
         {W::PebbleStashRight},
         {1872, 466},
         {48, 68},
         {1900, 500},
         std::nullopt,
         R"({mode:"stashed-right",pebbleX:1886.0,pebbleY:477.0,viewportWidth:1920.0,viewportHeight:1040.0,localCenterX:31.0,localCenterY:34.0,isDockedAtNearestEdge:true})"},
    };
    control(W::PebbleGateOpen);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scales the monitor up so that the work area stays 1920 x 1040 in logical units at any
        // scale: 1920 x 1.5 = 2880.
        const auto physical = [&](double v) { return static_cast<std::uint32_t>(v * c.scale); };
        sim->set_monitors({monitor(0, 0, physical(1920), physical(1040), c.scale)});
        // Ends the form left by the previous case, after the monitor change so that the panel is
        // docked on the new work area.
        control(W::PebbleRestore);
        ASSERT_EQ(panel().inner_size, (LogicalSize{420, 1040}));
        desktop->set_cursor(c.cursor);
        // Set after the restore, and also when empty: otherwise the case without a centre would
        // start from the one the case before it stored.
        set_center(c.centre_before);
        for (const auto word : c.words) control(word);

        const auto p = panel();
        EXPECT_EQ(p.position, c.position);
        EXPECT_EQ(p.inner_size, c.size);
        EXPECT_EQ(center(), c.centre);
        if (c.handed_on) {
            // The outer optional tells whether anything is pending, the inner one holds the
            // geometry, so the expected value is wrapped once more to compare at the same depth.
            EXPECT_EQ(pending(), std::optional<std::optional<PebbleGeometry>>(c.handed_on));
        }
        EXPECT_EQ(last_mode_script(), mode_script("true", c.detail));
    }
}

// The steps build on each other and cannot be reordered: closing the menu returns to the form it
// was opened from, the free pebble the first time and the left stash the second.
TEST_F(PebbleTest, WindowControlWordsWalkTheForms) {
    struct Step {
        WindowControl word;
        std::string_view mode;
        LogicalSize size;
        bool radial;
        StashSide stash;
    };
    using W = WindowControl;
    const Step steps[] = {
        {W::Pebble, "pebble", {80, 80}, false, StashSide::NoSide},
        {W::PebbleMenuOpen, "radial", {440, 440}, true, StashSide::NoSide},
        {W::PebbleMenuClose, "pebble", {80, 80}, false, StashSide::NoSide},
        {W::PebbleStashLeft, "stashed-left", {48, 68}, false, StashSide::Left},
        {W::PebbleMenuOpen, "radial-stashed-left", {440, 440}, true, StashSide::Left},
        {W::PebbleMenuClose, "stashed-left", {48, 68}, false, StashSide::Left},
        {W::Pebble, "pebble", {80, 80}, false, StashSide::NoSide},
        {W::PebbleStashRight, "stashed-right", {48, 68}, false, StashSide::Right},
        {W::PebbleRestore, "off", {420, 1040}, false, StashSide::NoSide},
    };
    auto& g = flags();
    desktop->set_cursor(ScreenPoint{960, 520});
    control(W::PebbleGateOpen);
    for (const auto& s : steps) {
        SCOPED_TRACE(window_control_word(s.word));
        control(s.word);
        const auto p = panel();
        EXPECT_EQ(p.inner_size, s.size);
        EXPECT_EQ(g.snapshot().pebble_active, s.mode != "off");
        EXPECT_EQ(g.snapshot().radial_menu_open, s.radial);
        EXPECT_EQ(g.snapshot().pebble_stash_side, s.stash);
        const std::string script = last_mode_script();
        // The closing quote is part of the search, so "radial" does not match
        // "radial-stashed-left". The coordinates after it are not checked here.
        EXPECT_NE(script.find("{detail:{mode:\"" + std::string(s.mode) + "\""), std::string::npos)
            << script;
        // The pebble look is kept through every form and given back at the end.
        EXPECT_EQ(p.resizable, s.mode == "off");
        // The minimum has to be lifted while a form is shown, since it would force the 80 x 80
        // window to grow.
        EXPECT_EQ(p.min_inner_size.has_value(), s.mode == "off");
    }
    const auto p = panel();
    // The last stash was at the right, the panel's own docked edge, so the restore docks it again
    // at 1920 - 420 = 1500.
    EXPECT_EQ(p.position, (LogicalPosition{1500, 0}));
    EXPECT_TRUE(p.always_on_top);
    EXPECT_EQ(state_file().load().mode, SidepanelMode::DockedRight);
}

// The left stash is tried with the panel docked on each side. It counts as away from the dock only
// when the panel was docked right, and then the restore changes the saved mode to floating.
TEST_F(PebbleTest, TheStashAtTheOtherEdgeRestoresAFloatingPanelBesideTheTab) {
    struct Case {
        WindowControl dock;
        SidepanelMode restored;
        LogicalPosition position;
    };
    const Case cases[] = {
        {WindowControl::DockLeft, SidepanelMode::DockedLeft, {0, 0}},
        {WindowControl::DockRight, SidepanelMode::Floating, {12, 328}},
    };
    control(WindowControl::PebbleGateOpen);
    for (const auto& c : cases) {
        SCOPED_TRACE(window_control_word(c.dock));
        // Docking comes before the stash because the stash side is judged against the docked edge.
        control(c.dock);
        set_center(LogicalPoint{500, 500});
        control(WindowControl::PebbleStashLeft);
        EXPECT_EQ(flags().snapshot().pebble_away_from_dock, c.restored == SidepanelMode::Floating);
        control(WindowControl::PebbleRestore);
        const auto s = state_file().load();
        EXPECT_EQ(s.mode, c.restored);
        EXPECT_EQ(panel().position, c.position);
        EXPECT_FALSE(flags().snapshot().pebble_away_from_dock);
    }
    // Beside the tab's centre (20, 500), opening away from the left edge; that frame is saved.
    const auto s = state_file().load();
    // This reads what the last case left, so the floating case has to stay last. The frame keeps
    // 12 from the left edge and 12 from the bottom: 328 + 700 = 1028 on a height of 1040.
    EXPECT_EQ((LogicalFrame{s.x, s.y, s.width, s.height}), (LogicalFrame{12, 328, 420, 700}));
}

// The gate starts closed, as the fixture does not open it. A refused word must leave one warning
// and no other trace; closing the gate while a pebble is shown must end the pebble without a
// warning.
TEST_F(PebbleTest, AClosedGateRefusesOnceAndChangesNothingThenEndsAShownPebble) {
    log::ScopedCapture capture;
    const auto before = panel();
    // Counts every captured warning, whatever its source, so an unrelated one would fail the test
    // too.
    const auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& line : capture.lines()) n += line.find("WARN") != std::string::npos;
        return n;
    };
    control(WindowControl::Pebble);
    EXPECT_EQ(warnings(), 1u);
    EXPECT_TRUE(
        capture.contains("WARN tovrel_lib::window: refusing window control pebble: the Desktop "
                         "Pebble is closed to this account"));
    const auto after = panel();
    EXPECT_FALSE(flags().snapshot().pebble_active);
    EXPECT_EQ(after.inner_size, before.inner_size);
    EXPECT_EQ(after.position, before.position);
    EXPECT_EQ(after.evaluated, before.evaluated);
    EXPECT_FALSE(pending().has_value());

    control(WindowControl::PebbleGateOpen);
    control(WindowControl::Pebble);
    ASSERT_TRUE(flags().snapshot().pebble_active);
    // Remembers how many scripts had run, so that only those caused by closing the gate are looked
    // at below.
    const std::size_t mark = panel().evaluated.size();
    control(WindowControl::PebbleGateClosed);
    EXPECT_EQ(warnings(), 1u) << "closing the gate is not a refusal";
    EXPECT_FALSE(flags().snapshot().pebble_active);
    EXPECT_FALSE(pending().has_value());
    const auto scripts = evaluated_since(mark);
    ASSERT_GE(scripts.size(), 2u);
    // The page's pebble context is cleared first and the form is switched off after it.
    EXPECT_EQ(scripts[0], desktop_context::pebble_context_script("null"));
    EXPECT_EQ(last_mode_script(), pebble_mode_off_script());
    EXPECT_EQ(panel().inner_size, (LogicalSize{420, 1040}));

    control(WindowControl::PebbleStashLeft);
    EXPECT_EQ(warnings(), 2u);
    // The refusal names the stash without its side, though the word sent was the left one.
    EXPECT_TRUE(capture.contains("refusing window control pebble_stash: "));
    EXPECT_FALSE(flags().snapshot().pebble_active);
}

// Effects that let a test act at the moment the panel gets its normal look back.
class HookedEffects : public platform::WindowEffects {
  public:
    std::expected<void, std::string> set_attribute(std::uint64_t, platform::WindowAttribute,
                                                   std::uint32_t) override {
        // The hook is taken out before it runs, so it fires once and cannot be entered again by
        // effects set while it settles the loop.
        if (auto hook = std::exchange(on_next, nullptr)) hook();
        return {};
    }
    bool set_accent(std::uint64_t, const platform::AccentPolicy&) override { return true; }
    std::function<void()> on_next;
};

class HookedPebbleTest : public PebbleTest {
  protected:
    // The effects go in through the base constructor because that one creates the panel; set
    // later, they would miss the creation.
    HookedPebbleTest() : PebbleTest(std::make_shared<HookedEffects>()) {}
    // The cast holds because the constructor above put a HookedEffects there.
    HookedEffects& hooked() { return static_cast<HookedEffects&>(*side().env().effects); }
};

// A size event in the middle of the restore overwrites the saved frame with 320 wide. The restore
// must still end with the frame it chose, both on the window and in the file.
TEST_F(HookedPebbleTest, ARestoreKeepsItsFrameWhenTheGrowingWindowReportsASizeInBetween) {
    control(WindowControl::Float);
    control(WindowControl::PebbleGateOpen);
    desktop->set_cursor(ScreenPoint{1500, 800});
    control(WindowControl::Pebble);
    ASSERT_TRUE(flags().snapshot().pebble_away_from_dock);

    // The minimum size given back grows the 80 x 80 window; the size event arrives while the
    // restore is still under way, after it saved the frame beside the pebble.
    double width_in_between = 0;
    // Runs inside the restore, at its first window attribute, and settles so that the size is
    // saved before the restore goes on. If it did not run, the width would stay 0 and the check
    // below would fail.
    hooked().on_next = [&] {
        sim->emit(std::string(kSidepanelLabel),
                  framework::WindowEvent(framework::WindowEvent::Resized{{320, 400}}));
        running->settle();
        width_in_between = state_file().load().width;
    };
    side_panel(handle()).restore_from_pebble(
        handle());  // from a thread other than the main one, as the sidecar's
    running->settle();

    EXPECT_EQ(width_in_between, 320) << "the size event was saved in between";
    const auto s = state_file().load();
    EXPECT_EQ(s.mode, SidepanelMode::Floating);
    // Beside the pebble centred at (1500, 800): opening up and to the left of it.
    EXPECT_EQ((LogicalFrame{s.x, s.y, s.width, s.height}), (LogicalFrame{1108, 128, 420, 700}));
    EXPECT_EQ(panel().inner_size, (LogicalSize{420, 700}));
}

// Ctrl+Shift+P, the tray's toggle, a hub link and a second launch all show the panel this way:
// from any pebble form it comes back with the frame the restore word gives it (the saved one,
// or the saved size beside a pebble taken away from the dock), never the pebble's.
TEST_F(PebbleTest, ShowingThePanelFromEachPebbleFormGivesBackTheSavedFrame) {
    using W = WindowControl;
    struct Case {
        std::string_view name;
        W mode;
        std::vector<W> form;
        std::optional<LogicalSize> size;  // none: beside the pebble, as the restore places it
    };
    const Case cases[] = {
        {"floating, pebble", W::Float, {W::Pebble}, std::nullopt},
        {"floating, radial menu", W::Float, {W::Pebble, W::PebbleMenuOpen}, std::nullopt},
        {"floating, stashed right", W::Float, {W::PebbleStashRight}, std::nullopt},
        {"docked left, pebble", W::DockLeft, {W::Pebble}, LogicalSize{500, 1040}},
        {"docked left, stashed left", W::DockLeft, {W::PebbleStashLeft}, LogicalSize{500, 1040}},
        // Stashed away from its dock, the panel opens floating beside the tab.
        {"docked right, stashed left", W::DockRight, {W::PebbleStashLeft}, std::nullopt},
    };
    // Compared as a whole, so that position, size and the saved state must all match between the
    // two ways back.
    struct Shown {
        LogicalPosition position;
        LogicalSize size;
        SidepanelState saved;
        bool operator==(const Shown&) const = default;
    };
    control(W::PebbleGateOpen);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Prepares the same starting point for both ways, so a difference in the result can only
        // come from how the form was left.
        const auto leave = [&](const std::function<void()>& how) {
            control(W::PebbleRestore);
            // Written anew on each run, since a restore to floating saves the frame it placed. It
            // precedes the mode word, which then docks the panel at the width of 500.
            state_file().update([](SidepanelState& s) {
                s.x = 300;
                s.y = 100;
                s.width = 600;
                s.height = 800;
                s.docked_width = 500;
            });
            control(c.mode);
            desktop->set_cursor(ScreenPoint{1000, 300});
            set_center(LogicalPoint{1000, 300});
            for (const auto word : c.form) control(word);
            EXPECT_TRUE(flags().snapshot().pebble_active);
            how();
            EXPECT_FALSE(flags().snapshot().pebble_active);
            EXPECT_EQ(last_mode_script(), pebble_mode_off_script());
            return Shown{panel().position, panel().inner_size, state_file().load()};
        };
        const Shown restored = leave([&] { control(W::PebbleRestore); });
        const Shown shown =
            leave([&] { on_main([h = handle()] { show_or_create_sidepanel(h, kRelayPort); }); });
        EXPECT_EQ(shown, restored);
        // Both ways could agree on a wrong size; these bounds rule out the 80 x 80 pebble and the
        // 48 x 68 tab.
        EXPECT_GE(shown.size.width, 320);
        EXPECT_GE(shown.size.height, 400);
        if (c.size) {
            EXPECT_EQ(shown.size, *c.size);
            // Neither the docked frame of 500 x 1040 nor the pebble's may replace the saved
            // floating size.
            EXPECT_EQ((LogicalSize{shown.saved.width, shown.saved.height}),
                      (LogicalSize{600, 800}));
        }
        EXPECT_EQ(shown.saved.docked_width, 500);
    }
}

// Window moves count as the user's only during a drag of the pebble itself, so the same kind of
// event is sent before the drag, during it and with the menu shown.
TEST_F(PebbleTest, MovesDuringADragFollowTheCentreAndTheDockedEdge) {
    auto& g = flags();
    control(WindowControl::PebbleGateOpen);
    control(WindowControl::Pebble);
    ASSERT_EQ(g.snapshot().applied_sidepanel_mode, SidepanelMode::DockedRight);
    const auto moved = [&](std::int32_t x, std::int32_t y) {
        // The event gives the window's top left corner; the centre is 40 further each way, so
        // (300, 200) becomes (340, 240).
        sim->emit(std::string(kSidepanelLabel),
                  framework::WindowEvent(framework::WindowEvent::Moved{{x, y}}));
        running->settle();
    };
    const auto before = center();
    moved(300, 200);
    EXPECT_EQ(center(), before) << "not dragging: the move is not the user's";

    g.begin_pebble_drag(side().monotonic_ms());
    struct Case {
        std::int32_t x;
        LogicalPoint centre;
        bool away;
    };
    // 96 from the right edge (1920) decides: 1824 is still at the edge, 1823 is away.
    for (const Case c : {Case{300, {340, 240}, true}, Case{1784, {1824, 240}, false},
                         Case{1783, {1823, 240}, true}}) {
        moved(c.x, 200);
        EXPECT_EQ(center(), c.centre) << c.x;
        EXPECT_EQ(g.snapshot().pebble_away_from_dock, c.away) << c.x;
    }
    // The drag has not been ended here, so it is the open menu alone that makes the next move
    // leave the centre at the last dragged place.
    g.radial_menu_shown(side().monotonic_ms());
    moved(1000, 200);
    EXPECT_EQ(center(), (LogicalPoint{1823, 240})) << "the menu is not the pebble";
}

}  // namespace
}  // namespace tovrel::window
