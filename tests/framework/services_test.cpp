#include <gtest/gtest.h>

#include "framework/support.hpp"
#include "platform/sim/sim_single_instance.hpp"

namespace tovrel::framework {
namespace {

using namespace testing;

class Services : public ::testing::Test {
  protected:
    SimApp s;
    std::unique_ptr<RunningApp> running;
    std::vector<std::string> seen;  // written on the main thread

    Services() {
        s.builder.plugin(plugins::dialog())
            .plugin(plugins::notification())
            .plugin(plugins::global_shortcut())
            .plugin(plugins::launch_at_login({"--minimized"}))
            .plugin(plugins::deep_link({"tovrel"}));
        running = std::make_unique<RunningApp>(build(std::move(s.builder)));
    }
    const AppHandle& app() const { return running->handle(); }
    auto on_main_recorder() {
        return [this, h = app()](std::string what) {
            seen.push_back((h.on_main_thread() ? "main: " : "elsewhere: ") + what);
        };
    }
};

TEST_F(Services, DialogsReturnAtOnceAndAnswerLater) {
    auto& dialogs = app().state<Service<Dialogs>>();
    std::vector<std::string> answers;
    dialogs->show_message({"Tovrel", "Sidecar failed", MessageKind::Error, MessageButtons::Ok},
                          [&](bool ok) { answers.push_back(ok ? "ok" : "cancel"); });
    dialogs->pick_files(true, [&](auto result) {
        answers.push_back(result ? (result->has_value() ? std::to_string((*result)->size())
                                                        : std::string("cancelled"))
                                 : "error " + result.error());
    });
    dialogs->pick_folder(
        [&](auto result) { answers.push_back(result ? "folder" : result.error()); });
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(s.sim->sim_dialogs().pending(), 3u);
    const auto shown = s.sim->sim_dialogs().shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].message.message, "Sidecar failed");
    EXPECT_TRUE(shown[1].multiple);

    EXPECT_TRUE(s.sim->sim_dialogs().answer_files(std::optional<std::vector<std::filesystem::path>>{
        std::vector<std::filesystem::path>{"/a", "/b"}}));
    EXPECT_TRUE(s.sim->sim_dialogs().answer_folder(std::unexpected("dialog crashed")));
    EXPECT_TRUE(s.sim->sim_dialogs().answer_message(true));
    EXPECT_FALSE(s.sim->sim_dialogs().answer_message(true));
    EXPECT_EQ(answers, (std::vector<std::string>{"2", "dialog crashed", "ok"}));
}

TEST_F(Services, GlobalShortcutsReportPressAndReleaseOnTheMainThread) {
    auto& shortcuts = app().state<Service<GlobalShortcuts>>();
    s.sim->sim_shortcuts().take_elsewhere("Alt+Space");
    EXPECT_EQ(shortcuts->register_shortcut("Alt+Space", {}).error(),
              "shortcut Alt+Space is held by another program");
    auto record = on_main_recorder();
    ASSERT_TRUE(shortcuts->register_shortcut(
        "CmdOrCtrl+Shift+P", [record](const std::string& accel, ShortcutState state) {
            record(accel + (state == ShortcutState::Pressed ? " pressed" : " released"));
        }));
    EXPECT_TRUE(s.sim->sim_shortcuts().trigger("CmdOrCtrl+Shift+P", ShortcutState::Pressed));
    EXPECT_TRUE(s.sim->sim_shortcuts().trigger("CmdOrCtrl+Shift+P", ShortcutState::Released));
    EXPECT_FALSE(s.sim->sim_shortcuts().trigger("Alt+Space", ShortcutState::Pressed));
    running->settle();
    EXPECT_EQ(seen, (std::vector<std::string>{"main: CmdOrCtrl+Shift+P pressed",
                                              "main: CmdOrCtrl+Shift+P released"}));
}

TEST_F(Services, TrayMenuModelAndClicks) {
    auto& tray = *s.sim->tray();
    auto record = on_main_recorder();
    ASSERT_TRUE(tray.set_menu({MenuItem::item("show", "Show Tovrel"), MenuItem::separator(),
                               MenuItem::check("keep_awake", "Keep awake", true),
                               MenuItem::submenu("More", {MenuItem::item("quit", "Quit")})}));
    tray.on_menu_event([record](const std::string& id) { record("menu " + id); });
    s.sim->sim_tray().click_menu("quit");
    running->settle();
    EXPECT_EQ(seen, (std::vector<std::string>{"main: menu quit"}));
    EXPECT_EQ(s.sim->sim_tray().menu()[3].children[0].id, "quit");

    s.sim->sim_tray().failures.fail_next("no notification area");
    EXPECT_EQ(tray.set_tooltip("Tovrel").error(), "no notification area");
    EXPECT_TRUE(tray.set_tooltip("Tovrel"));
}

TEST_F(Services, PluginSettingsReachTheirServices) {
    EXPECT_EQ(s.sim->sim_launch_at_login().arguments(), (std::vector<std::string>{"--minimized"}));
    EXPECT_EQ(s.sim->sim_deep_links().schemes(), (std::vector<std::string>{"tovrel"}));

    auto record = on_main_recorder();
    app().state<Service<DeepLinks>>()->on_open_url(
        [record](const std::vector<std::string>& urls) { record("link " + urls.at(0)); });
    s.sim->sim_deep_links().open({"tovrel://hub/install/x"});
    running->settle();
    EXPECT_EQ(seen, (std::vector<std::string>{"main: link tovrel://hub/install/x"}));

    auto& notes = app().state<Service<Notifications>>();
    s.sim->sim_notifications().failures.fail_next("notifications are off");
    EXPECT_FALSE(notes->show({"a", "b"}));
    EXPECT_TRUE(notes->show({"Tovrel", "Done"}));
    EXPECT_EQ(s.sim->sim_notifications().shown(), (std::vector<Notification>{{"Tovrel", "Done"}}));
}

TEST(SingleInstancePlugin, ASecondLaunchReachesTheCallbackOnTheMainThread) {
    auto machine = std::make_shared<platform::sim::SimInstanceRegistry>();
    SimApp s;
    s.sim->set_single_instance(std::make_shared<platform::sim::SimSingleInstance>(
        machine, SecondLaunch{{"tovrel-desktop"}, "/home/u"}));
    std::vector<std::string> seen;
    s.builder.plugin(plugins::single_instance("app", [&](AppHandle& app, SecondLaunch launch) {
        seen.push_back((app.on_main_thread() ? "main " : "elsewhere ") + launch.args.back() + " " +
                       launch.cwd);
    }));
    RunningApp running(build(std::move(s.builder)));

    // A later process on the same machine hands its launch over.
    platform::sim::SimSingleInstance later(machine, {{"tovrel-desktop", "tovrel://x"}, "/tmp"});
    EXPECT_EQ(later.claim("app", {}), platform::InstanceRole::Secondary);
    running.settle();
    EXPECT_EQ(seen, (std::vector<std::string>{"main tovrel://x /tmp"}));
}

}  // namespace
}  // namespace tovrel::framework
