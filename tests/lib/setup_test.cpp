#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "disclosure/disclosure.hpp"
#include "lib/setup_fixture.hpp"
#include "platform/sim/sim_power_events.hpp"

namespace tovrel::lib {
namespace {

using testing::ProgramFixture;

/// Each marker is found in a line after the line the marker before it was found in; a marker
/// that starts with a level must start its line, any other may stand anywhere in it.
void expect_in_order(const std::vector<std::string>& lines,
                     const std::vector<std::string>& markers) {
    std::size_t next = 0;
    for (const auto& marker : markers) {
        const bool at_start = marker.starts_with("INFO ") || marker.starts_with("WARN ");
        auto found = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(next), lines.end(),
                                  [&](const std::string& line) {
                                      return at_start ? line.starts_with(marker)
                                                      : line.find(marker) != std::string::npos;
                                  });
        ASSERT_NE(found, lines.end()) << marker << " in " << ::testing::PrintToString(lines);
        next = static_cast<std::size_t>(found - lines.begin()) + 1;
    }
}

using SetupRoutine = ProgramFixture;

TEST_F(SetupRoutine, StartsEveryPartInOrderWithTheStatePublishedFirst) {
    start();
    const auto node = (dir / "res/node/node.exe").string();
    const auto bundle = (dir / "res/relay/server-bundle.cjs").string();
    // Each part shows by the first line of its own log target (whatever it says), by a task
    // start, or by what it asks of the backend. The side panel comes right after the state, so
    // that nothing else started here stands between the program's start and its first paint.
    expect_in_order(lines(), {"INFO tovrel_lib: Host disclosure ",
                              "INFO tovrel_lib: Resolved sidecar config node=" + node +
                                  " bundle=" + bundle + " ui_dist=None port=3847",
                              "INFO test: Window created",  // the side panel
                              "tovrel_lib::tray: ",
                              "INFO test: Task started",  // the update check
                              "tovrel_lib::voice_hotkey::win_impl: ",
                              "INFO test: Shortcut registered accelerator=CmdOrCtrl+Shift+P",
                              "INFO test: Task started",  // the relay status task
                              "INFO test: Task started",  // the supervisor
                              "tovrel_lib::power: "});

    // The tasks were handed over in this order: update check, relay status, supervisor. The
    // update check waits a minute on the program's clock before its first check, the relay
    // status task 3 s before its first cycle; nothing moves that clock here, so both threads
    // sleep on for the rest of the run. The supervisor, the last, is left unrun: it would start
    // the (empty) packaged Node.js.
    std::thread([this] { (void)tasks.run_next(); }).detach();
    ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + std::chrono::seconds(60)));
    std::thread([this] { (void)tasks.run_next(); }).detach();
    ASSERT_TRUE(clock.wait_for_sleeper_until(clock.now() + std::chrono::seconds(3)));

    const auto state = this->state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->sidecar_state.lock()->config.node_path, dir / "res/node/node.exe");
    EXPECT_EQ(state->relay_session->port(), 3847);
    ASSERT_TRUE(state->tabs);
    state->tabs->with_registry([](browser::TabRegistry& registry) {
        EXPECT_TRUE(registry.summarize_tabs().empty());
        EXPECT_EQ(registry.insert("about:blank", false, false)->id, "1");
    });
    EXPECT_FALSE(state->stop_requested.load());
    EXPECT_TRUE(sim->sim_dialogs().shown().empty());

    // The side panel was created on the boot page, with the flag already set.
    ASSERT_TRUE(sim->window("sidepanel"));
    EXPECT_EQ(sim->window("sidepanel")->url, framework::url_text(framework::AppPage{"index.html"}));
    EXPECT_EQ(sim->boot_page_pending_at_create, std::vector<bool>{true});
    EXPECT_TRUE(window::side_panel(handle()).flags().snapshot().sidepanel_boot_pending);
    // Its page learns what this host offers before anything else runs there.
    const auto host = state->sidecar_state.lock()->config.host_disclosure;
    ASSERT_FALSE(host.capabilities.empty());
    EXPECT_EQ(sim->window("sidepanel")
                  ->initialization_scripts.front()
                  .script.rfind(disclosure::native_capabilities_script(host), 0),
              0u);
}

TEST_F(SetupRoutine, AWakeTheSystemAnnouncesIsSentToTheSidecar) {
    auto events = std::make_shared<platform::sim::SimPowerEvents>();
    power_events = events;
    start();
    ASSERT_TRUE(events->wait_running());
    events->inject(platform::PowerEvent::Woke);
    // No sidecar runs here: the send, made under the sidecar's lock, says so, after the wake.
    const std::string failed =
        "WARN tovrel_lib::power: Power monitor: failed to send SYSTEM_WAKE: sidecar is not running";
    ASSERT_TRUE(wait_for_line(failed));
    const auto all = lines();
    const auto woke = std::find(all.begin(), all.end(),
                                "INFO tovrel_lib::power: Power monitor: system wake detected "
                                "(event=PrepareForSleep false)");
    ASSERT_NE(woke, all.end());
    EXPECT_NE(std::find(woke, all.end(), failed), all.end());
}

TEST_F(SetupRoutine, RegistersTheShortcutAndTheLinkHandler) {
    start();
    EXPECT_TRUE(sim->sim_shortcuts().is_registered("CmdOrCtrl+Shift+P"));
    ASSERT_TRUE(
        sim->sim_shortcuts().trigger("CmdOrCtrl+Shift+P", framework::ShortcutState::Pressed));
    sim->sim_deep_links().open({"tovrel://hub/install/pkg"});
    running->settle();
    // The panel setup showed is hidden by the press; the link brings it back.
    EXPECT_TRUE(
        capture->contains("INFO tovrel_lib::window: Sidebar toggle: window is visible, hiding it"));
    EXPECT_TRUE(capture->contains(
        "INFO tovrel_lib: tovrel://hub/install received \u2014 packageId=\"pkg\" name=None"));
    EXPECT_TRUE(sim->window("sidepanel")->visible);
}

TEST_F(SetupRoutine, ATakenShortcutIsLoggedAndSetupGoesOn) {
    start({"tovrel-desktop"}, [](testing::RecordingBackend& b) {
        b.sim_shortcuts().take_elsewhere("CmdOrCtrl+Shift+P");
    });
    const auto all = lines();
    const auto warn = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.starts_with("WARN tovrel_lib: Failed to register Cmd+Shift+P shortcut: ");
    });
    ASSERT_NE(warn, all.end()) << ::testing::PrintToString(all);
    // Everything after the shortcut still happened.
    EXPECT_NE(std::find_if(warn, all.end(),
                           [](const std::string& l) {
                               return l.find("Power monitor: ") != std::string::npos;
                           }),
              all.end());
    EXPECT_TRUE(sim->window("sidepanel"));
    EXPECT_NE(state(), nullptr);
    EXPECT_FALSE(sim->sim_shortcuts().is_registered("CmdOrCtrl+Shift+P"));
}

TEST_F(SetupRoutine, UseInstalledVersionIsHonouredBeforeTheConfigLineAndTheNoticeIsNotAwaited) {
    start({"tovrel-desktop", "tovrel://hub/install/x", "--use-installed-version"});
    const auto all = lines();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[1],
              "WARN tovrel_lib: Launched with --use-installed-version: current publish condemned "
              "choice=InstalledVersionChoice { sidecar: None, ui: None }");
    EXPECT_TRUE(all[2].starts_with("INFO tovrel_lib: Resolved sidecar config"));
    // The box is up and still unanswered, while setup has finished.
    testing::expect_one_open_box(sim->sim_dialogs(), "Tovrel",
                                 "Tovrel is already using the installed version.",
                                 framework::MessageKind::Info);
    EXPECT_NE(state(), nullptr);
}

TEST(UseInstalledVersionFlag, OnlyTheExactSpellingAfterTheProgramPathCounts) {
    const struct {
        std::vector<std::string> args;
        bool expected;
    } cases[] = {
        {{"tovrel-desktop", "--use-installed-version"}, true},
        {{"tovrel-desktop", "tovrel://hub", "--use-installed-version"}, true},
        {{"--use-installed-version"}, false},  // the program path itself
        {{"--use-installed-version", "x"}, false},
        {{"tovrel-desktop", "--use-installed-versionX"}, false},
        {{"tovrel-desktop", "--use-installed-version=1"}, false},
        {{"tovrel-desktop", "--use-installed-versio"}, false},
        {{"tovrel-desktop", "--USE-INSTALLED-VERSION"}, false},
        {{"tovrel-desktop", " --use-installed-version"}, false},
        {{"tovrel-desktop", "--use-installed-version\xff"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_use_installed_version_flag(c.args), c.expected)
            << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace tovrel::lib
