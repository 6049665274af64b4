#include <gtest/gtest.h>

#include "panel_fixture.hpp"

namespace tovrel::window {
namespace {

using namespace testing;

constexpr std::string_view kDefaultsBroadcast =
    R"({"alwaysOnBottom":false,"alwaysOnTop":true,"mode":"docked-right","pushEnabled":false})";

bool any_contains(const std::vector<std::string>& scripts, std::string_view needle) {
    for (const auto& s : scripts) {
        if (s.find(needle) != std::string::npos) return true;
    }
    return false;
}

TEST_F(PanelTest, StackingAndResetChangeFileWindowAndPage) {
    create();
    const auto control = [&](WindowControl c) {
        on_main([h = handle(), c] { apply_window_control(h, c); });
    };
    std::size_t mark = panel().evaluated.size();
    control(WindowControl::PinTop);
    EXPECT_TRUE(panel().always_on_top);
    EXPECT_TRUE(any_contains(evaluated_since(mark), kDefaultsBroadcast));

    mark = panel().evaluated.size();
    control(WindowControl::HideBelow);
    auto s = state_file().load();
    EXPECT_FALSE(s.always_on_top);
    EXPECT_TRUE(s.always_on_bottom);
    EXPECT_FALSE(panel().always_on_top);
    EXPECT_TRUE(panel().always_on_bottom);
    EXPECT_TRUE(
        any_contains(evaluated_since(mark), R"("alwaysOnBottom":true,"alwaysOnTop":false)"));

    control(WindowControl::Float);
    EXPECT_EQ(state_file().load().mode, SidepanelMode::Floating);
    EXPECT_EQ(panel().position, (framework::LogicalPosition{100, 100}));
    EXPECT_EQ(panel().inner_size, (framework::LogicalSize{420, 700}));
    EXPECT_EQ(flags().snapshot().applied_sidepanel_mode, SidepanelMode::Floating);

    control(WindowControl::DockLeft);
    EXPECT_EQ(panel().position, (framework::LogicalPosition{0, 0}));
    EXPECT_EQ(flags().snapshot().applied_sidepanel_mode, SidepanelMode::DockedLeft);

    on_main([h = handle()] { side_panel(h).minimize_sidepanel(h); });
    mark = panel().evaluated.size();
    control(WindowControl::Reset);
    EXPECT_EQ(state_file().load(), SidepanelState{});
    EXPECT_EQ(state_text(), serialize_sidepanel_state(SidepanelState{}));
    const auto p = panel();
    EXPECT_TRUE(p.always_on_top);
    EXPECT_FALSE(p.always_on_bottom);
    EXPECT_FALSE(p.minimized);
    EXPECT_TRUE(p.visible);
    EXPECT_EQ(p.position, (framework::LogicalPosition{1500, 0}));
    EXPECT_EQ(evaluated_since(mark).back(), window_state_script(SidepanelState{}));
}

TEST_F(PanelTest, WithoutAWindowStackingIsStillSavedAndModesAreNot) {
    on_main([h = handle()] {
        side_panel(h).set_stacking_order(h, StackingOrder::Normal);
        side_panel(h).apply_sidepanel_mode(h, SidepanelMode::Floating);
    });
    const auto s = state_file().load();
    EXPECT_FALSE(s.always_on_top);
    EXPECT_FALSE(s.always_on_bottom);
    EXPECT_EQ(s.mode, SidepanelMode::DockedRight);
}

TEST_F(PanelTest, PushToggleSavesCachesAndBroadcasts) {
    create();
    std::size_t mark = panel().evaluated.size();
    on_main([h = handle()] { apply_window_control(h, WindowControl::PushToggle); });
    EXPECT_TRUE(state_file().load().push_enabled);
    EXPECT_TRUE(state_file().push_enabled());
    EXPECT_TRUE(any_contains(evaluated_since(mark), R"("pushEnabled":true)"));

    mark = panel().evaluated.size();
    const auto generation = flags().snapshot().push_generation;
    on_main([h = handle()] { apply_window_control(h, WindowControl::PushToggle); });
    EXPECT_FALSE(state_file().load().push_enabled);
    EXPECT_FALSE(state_file().push_enabled());
    EXPECT_TRUE(any_contains(evaluated_since(mark), R"("pushEnabled":false)"));
    EXPECT_EQ(flags().snapshot().push_generation, generation + 1);
}

TEST_F(PanelTest, AModeChangeEndsThePebbleForm) {
    create();
    auto& g = flags();
    // Shown, stashed at the left, its menu open and a drag under way, away from the dock.
    const auto enter_pebble = [&] {
        g.enter_pebble(SidepanelMode::Floating);
        g.stash_pebble(true);
        g.begin_radial_menu();
        g.radial_menu_shown(0);
        g.begin_pebble_drag(0);
        g.set_pebble_center(LogicalPoint{1800, 900});
        const PanelState s = g.snapshot();
        ASSERT_TRUE(s.pebble_active && s.radial_menu_open && s.pebble_dragging &&
                    s.pebble_away_from_dock && s.pebble_stash_side == StashSide::Left);
    };
    const auto left_pebble = [&](std::uint64_t generation_before) {
        EXPECT_FALSE(g.snapshot().pebble_active);
        EXPECT_FALSE(g.snapshot().radial_menu_open);
        EXPECT_FALSE(g.snapshot().pebble_dragging);
        EXPECT_FALSE(g.snapshot().pebble_away_from_dock);
        EXPECT_EQ(g.snapshot().pebble_stash_side, StashSide::NoSide);
        EXPECT_EQ(g.snapshot().pebble_generation, generation_before + 1);
    };

    // Docking from the pebble keeps the saved floating frame.
    enter_pebble();
    auto generation = g.snapshot().pebble_generation;
    std::size_t mark = panel().evaluated.size();
    on_main([h = handle()] { apply_window_control(h, WindowControl::DockLeft); });
    left_pebble(generation);
    EXPECT_TRUE(any_contains(evaluated_since(mark), pebble_mode_off_script()));
    auto s = state_file().load();
    EXPECT_EQ(s.mode, SidepanelMode::DockedLeft);
    EXPECT_EQ((LogicalFrame{s.x, s.y, s.width, s.height}), (LogicalFrame{100, 100, 420, 700}));
    EXPECT_TRUE(panel().always_on_top) << "the saved stacking returns with the normal form";

    // Floating from the pebble opens beside it, and that frame is saved.
    enter_pebble();
    generation = g.snapshot().pebble_generation;
    on_main([h = handle()] { apply_window_control(h, WindowControl::Float); });
    left_pebble(generation);
    s = state_file().load();
    EXPECT_EQ(s.mode, SidepanelMode::Floating);
    EXPECT_EQ((LogicalFrame{s.x, s.y, s.width, s.height}), (LogicalFrame{1408, 228, 420, 700}));
    EXPECT_EQ(panel().position, (framework::LogicalPosition{1408, 228}));

    // Showing the existing window also leaves the form, and clears the page's desktop context.
    enter_pebble();
    mark = panel().evaluated.size();
    create();
    EXPECT_FALSE(g.snapshot().pebble_active);
    EXPECT_TRUE(any_contains(evaluated_since(mark), pebble_mode_off_script()));
    EXPECT_TRUE(any_contains(evaluated_since(mark), "tovrel:desktop-pebble-context"));
}

}  // namespace
}  // namespace tovrel::window
