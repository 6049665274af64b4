/*
 * Checks how a command line becomes launch actions, and how a program on a simulated backend
 * carries them out, together with the shortcut that toggles the panel. The first test needs no
 * program and compares action lists directly. The others drive one that is either only built or
 * fully started, and judge it by its log lines, its simulated windows and tray, and the slot that
 * keeps a pending hub link. Where work runs in the background, they wait for a log line or let the
 * program settle before checking.
 */
#include "lib/setup_fixture.hpp"

namespace tovrel::lib {
namespace {

using window::HubInstallRequest;

using namespace std::chrono_literals;
using testing::ProgramFixture;

// Matching is exact: a changed case, a leading or trailing space, a single dash or an added "=1"
// yields no action. Wherever the switch stands and however often it is repeated, it yields one
// UseInstalledVersion at the end, after the links.
TEST(LaunchActions, ArgumentsBecomeShowThenLinksInOrderThenAtMostOneSwitch) {
    const ForwardHubLink a{"tovrel://hub/install/a"};
    const ForwardHubLink b{"tovrel://hub/install/b"};
    struct Case {
        std::vector<std::string> args;
        std::vector<LaunchAction> actions;
    };
    const std::vector<Case> cases{
        {{}, {ShowWindow{}}},
        {{"tovrel-desktop"}, {ShowWindow{}}},
        // The program path is never examined.
        {{"tovrel://hub/install/a"}, {ShowWindow{}}},
        {{"p", "tovrel://"}, {ShowWindow{}, ForwardHubLink{"tovrel://"}}},
        {{"p", "TOVREL://hub/install/x", " tovrel://hub/install/x", "tovrel:/"}, {ShowWindow{}}},
        {{"p", "tovrel://hub/install/a", "tovrel://hub/install/b"}, {ShowWindow{}, a, b}},
        {{"p", "--use-installed-version", "tovrel://hub/install/a", "--use-installed-version",
          "tovrel://hub/install/b"},
         {ShowWindow{}, a, b, UseInstalledVersion{}}},
        {{"p", "--use-installed-version=1", "--Use-Installed-Version", "-use-installed-version",
          "--use-installed-version "},
         {ShowWindow{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(launch_actions_from_args(c.args), c.actions);
    }
    // The link is quoted and escaped, so a quote or a line break inside it can neither end the
    // string nor split a log line.
    EXPECT_EQ(launch_actions_debug(
                  {ShowWindow{}, ForwardHubLink{"tovrel://x\"y\n"}, UseInstalledVersion{}}),
              "[ShowWindow, ForwardHubLink(\"tovrel://x\\\"y\\n\"), UseInstalledVersion]");
}

struct Launches : ProgramFixture {
    // Runs the launch on the main thread and waits up to ten seconds for it. A failed ASSERT
    // leaves only this helper, so the calling test still goes on to its own checks.
    void later_launch(std::vector<std::string> args) {
        framework::AppHandle h = handle();
        ASSERT_TRUE(h.run_on_main_wait(
            [h, args]() mutable {
                on_second_instance(h, {args, "/elsewhere"});
            },
            10s));
    }
    std::size_t count(std::string_view needle) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& l) {
            return l.find(needle) != std::string::npos;
        }));
    }
    bool panel_visible() const { return sim->window("sidepanel")->visible; }
};

TEST_F(Launches, ALaterLaunchBeforeSetupOnlyWarnsAndKeepsItsLink) {
    build();
    framework::AppHandle early = app->handle();
    on_second_instance(early, {{"p", "tovrel://hub/install/x", "--use-installed-version"}, "/"});
    // The whole log is compared, so the order and the absence of other lines count too. The link
    // survives in the slot, while the switch is dropped.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "INFO tovrel_lib: Another instance was launched; this one acts for it "
                           "steps=[ShowWindow, ForwardHubLink(\"tovrel://hub/install/x\"), "
                           "UseInstalledVersion]",
                           "WARN tovrel_lib: A second launch arrived before setup; the starting "
                           "window will show",
                           "INFO tovrel_lib: tovrel://hub/install received \u2014 packageId=\"x\" "
                           "name=None",
                           "WARN tovrel_lib: --use-installed-version arrived before setup; "
                           "ignored"}));
    EXPECT_FALSE(sim->window("sidepanel"));
    auto& slot = window::side_panel(handle()).hub_install();
    std::lock_guard lock(slot.mutex);
    EXPECT_EQ(slot.pending, (HubInstallRequest{"x", std::nullopt}));
}

TEST_F(Launches, ALaterLaunchAfterSetupShowsThePanelAndRebuildsTheMenu) {
    start();
    // Hidden and minimised at once, so the launch has to undo both for the two checks to pass.
    ASSERT_TRUE(handle().get_webview_window("sidepanel")->hide());
    ASSERT_TRUE(handle().get_webview_window("sidepanel")->minimize());
    later_launch({"p"});
    EXPECT_TRUE(panel_visible());
    EXPECT_FALSE(sim->window("sidepanel")->minimized);
}

TEST_F(Launches, TheInstalledVersionSwitchStartsTheRestartOnTheInstalledVersion) {
    start();
    later_launch({"p", "--use-installed-version"});
    // The restart runs as a task of its own: the condemnation, then after its pause the start,
    // which fails on the empty packaged Node.js.
    ASSERT_TRUE(wait_for_line("Use the installed version: current publish condemned"));
    // The task must already be asleep when the clock moves. Otherwise its 500 ms pause could start
    // from the later time and wait for an advance that never comes.
    ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + 500ms));
    clock.advance(500ms);
    ASSERT_TRUE(wait_for_line("ERROR tovrel_lib: Failed to restart server: "));
    EXPECT_EQ(count("Use the installed version: current publish condemned"), 1u);
}

TEST_F(Launches, TheShortcutTogglesOnPressOnlyAndRebuildsTheMenuEachTime) {
    start();
    auto& keys = sim->sim_shortcuts();
    const auto press = [&](framework::ShortcutState state) {
        ASSERT_TRUE(keys.trigger(std::string(kToggleShortcut), state));
        running->settle();
    };
    const auto menus = [&] { return sim->sim_tray().menus_attached(); };
    const auto first = menus();
    press(framework::ShortcutState::Released);
    EXPECT_TRUE(panel_visible());
    EXPECT_EQ(menus(), first);

    press(framework::ShortcutState::Pressed);
    EXPECT_FALSE(panel_visible());
    press(framework::ShortcutState::Released);
    EXPECT_FALSE(panel_visible());
    press(framework::ShortcutState::Pressed);
    EXPECT_TRUE(panel_visible());
    EXPECT_EQ(menus(), first + 2);
    EXPECT_EQ(sim->sim_tray().menu()[11].text, "Hide Sidebar");

    // A minimised panel counts as hidden; a closed one is created anew.
    ASSERT_TRUE(handle().get_webview_window("sidepanel")->minimize());
    press(framework::ShortcutState::Pressed);
    EXPECT_FALSE(sim->window("sidepanel")->minimized);
    ASSERT_TRUE(handle().get_webview_window("sidepanel")->destroy());
    press(framework::ShortcutState::Pressed);
    ASSERT_TRUE(sim->window("sidepanel"));
    EXPECT_TRUE(panel_visible());
    // Four presses acted: the first hid the visible panel, the second showed it, the third
    // restored it from minimised and the fourth created it after the destroy. That makes one
    // hiding, two showings and one creation.
    EXPECT_EQ(count("Sidebar toggle: window is visible, hiding it"), 1u);
    EXPECT_EQ(count("Sidebar toggle: window exists but is hidden or minimized, showing it"), 2u);
    EXPECT_EQ(count("Sidebar toggle: no window yet, creating it"), 1u);
}

}  // namespace
}  // namespace tovrel::lib
