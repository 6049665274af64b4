// What each menu item does, on the simulated backend: clicks go through the tray's own handler
// on the main thread, and the tasks it starts are waited for by what they leave behind.

#include <gtest/gtest.h>

#include <future>

#include "support/child_process.hpp"
#include "tray/tray_fixture.hpp"
#include "updater/updater.hpp"
#include "window/window.hpp"

namespace tovrel::tray {
namespace {

using framework::MessageKind;

// Builds a tray whose sinks write their names into commands, so a test clicks an item and then
// reads what it left there, in the simulated system, or in the Home Hub settings. The constructor
// sets up what the items work on; each test starts from a fresh one.
class TrayActions : public testing::TrayFixture {
  protected:
    TrayActions() {
        // Called from this constructor body, where a virtual call already reaches the tray_sinks()
        // below; during the base class's constructor it would not.
        create();
        // The address that the network item is expected to put into its link.
        net->set({2}, {{2, "eth0", {{192, 168, 0, 9}}, platform::HardwareAddress{}}});
        updater::UpdaterHost updater;
        // The task is dropped unrun: the click goes through the real manual check as far as
        // starting it, and only that start is recorded.
        updater.spawn = [this](std::function<void()>) { record("check_updates"); };
        app().manage(std::move(updater));
        // The sidebar item shows and hides the program's side panel.
        window::WindowEnv panel;
        panel.data_root = dir / "tovrel";
        panel.clock = &clock;
        panel.spawn = [this](std::function<void()> task) { pool.spawn(std::move(task)); };
        panel.spawn_blocking = [this](std::function<void()> task) {
            pool.spawn_blocking(std::move(task));
        };
        app().manage(window::make_side_panel(panel));
        // The table of links below is written for this port; 3848, the https port expected when
        // none is reported, is one above it.
        EXPECT_EQ(session->port(), 3847);
    }
    TraySinks tray_sinks() override {
        // Makes a sink that checks it was handed this same app and then records its name. The name
        // is kept as a pointer, so pass string literals.
        const auto recorder = [this](const char* name) {
            return [this, name](const framework::AppHandle& a) {
                EXPECT_EQ(a.core(), app().core());
                record(name);
            };
        };
        TraySinks sinks;
        sinks.quit = recorder("quit");
        sinks.restart_server = recorder("restart_server");
        sinks.use_installed_version = recorder("use_installed_version");
        // What the program wires: the real side panel and the real manual update check.
        sinks.toggle_sidebar = [](const framework::AppHandle& a, std::uint16_t port) {
            (void)window::toggle_sidebar(a, port);
        };
        sinks.check_updates = [](const framework::AppHandle& a) { updater::spawn_manual_check(a); };
        return sinks;
    }

    // Tests poll commands_run() while a sink may still be at work, so writing and reading both
    // take the lock.
    void record(std::string what) {
        std::lock_guard lock(mutex);
        commands.push_back(std::move(what));
    }
    // Returns a copy made under the lock, so callers can compare it or look at its end without
    // holding the mutex.
    std::vector<std::string> commands_run() {
        std::lock_guard lock(mutex);
        return commands;
    }
    /// Picks the item; its handler has run on the main thread when this returns.
    void click(const std::string& id) {
        tray().click_menu(id);
        running->settle();
    }
    /// Waits for the menu to have been attached `n` times more than before the step.
    bool rebuilt(std::size_t before, std::size_t n = 1) {
        // Take `before` ahead of the step that causes the rebuild; a count read afterwards may
        // already include it, and the wait would then run out. More rebuilds than asked for also
        // pass.
        return ::tovrel::testing::eventually([&] { return tray().menus_attached() >= before + n; },
                                             std::chrono::seconds(10));
    }
    void set_https(bool enabled, std::optional<std::uint16_t> port) {
        report(ipc::event::Status{false, false, 0, enabled, port, std::nullopt});
    }
    framework::sim::SimDialogs& dialogs() { return sim.sim->sim_dialogs(); }
    std::string clipboard() { return sim.sim->sim_clipboard().read_text().value_or("<none>"); }
    // Goes by position: entry 13 is the Home Hub submenu, with launch at login as child 2 and
    // sleep prevention as child 3. A change to the menu's order has to be followed here and in the
    // tests that index it directly.
    framework::MenuItem prevent_item() { return menu()[13].children[3]; }

    // Guards commands.
    std::mutex mutex;
    std::vector<std::string> commands;
};

TEST_F(TrayActions, EachItemHasItsEffect) {
    // The defaults mean "no effect", so a row names only what its item changes, and a row with
    // nothing but an id demands that the click does nothing.
    struct Case {
        std::string id;
        bool https_enabled = false;
        std::optional<std::uint16_t> https_port = std::nullopt;
        std::string clipboard = "<none>";
        std::vector<std::string> opened = {};
        std::vector<std::string> commands = {};
        int energy = 0;
    };
    const std::string logs = (dir / "logs").string();
    // The network item copies an https link only with https on: port 4000 when reported, 3848 when
    // not. With https off, the reported 4000 is ignored and the link is http on 3847. The https
    // browser item opens https either way.
    const std::vector<Case> cases = {
        {"network", true, std::nullopt, "https://192.168.0.9:3848"},
        {"network", true, 4000, "https://192.168.0.9:4000"},
        {"network", false, 4000, "http://192.168.0.9:3847"},
        {"open_browser_http", true, 4000, "<none>", {"http://localhost:3847"}},
        {"open_browser_https", false, std::nullopt, "<none>", {"https://localhost:3848"}},
        {"open_browser_https", false, 4000, "<none>", {"https://localhost:4000"}},
        {"view_logs", false, std::nullopt, "<none>", {logs}},
        {"home_hub_open_energy_settings", false, std::nullopt, "<none>", {}, {}, 1},
        {"quit", false, std::nullopt, "<none>", {}, {"quit"}},
        {"restart_server", false, std::nullopt, "<none>", {}, {"restart_server"}},
        {"use_installed_version", false, std::nullopt, "<none>", {}, {"use_installed_version"}},
        {"check_updates", false, std::nullopt, "<none>", {}, {"check_updates"}},
        // Ids are whole and exact; disabled items and strangers do nothing.
        {"Quit"},
        {"quit "},
        {"status"},
        {"browser_1"},
        {""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Reset for every row, so a link copied by an earlier row cannot pass for this one's.
        sim.sim->sim_clipboard().write_text("<none>").value();
        set_https(c.https_enabled, c.https_port);
        // The simulated system keeps counting across rows, so each row is judged by the difference
        // from these values.
        const auto opened_before = sim.sim->opened().size();
        const int energy_before = power_settings->opened();
        const auto menus_before = tray().menus_attached();
        {
            std::lock_guard lock(mutex);
            commands.clear();
        }
        click(c.id);
        // A sink may run after the click has returned. Rows that expect no command have nothing to
        // wait for and are compared at once.
        if (!c.commands.empty()) {
            ASSERT_TRUE(::tovrel::testing::eventually([&] { return !commands_run().empty(); }));
        }
        EXPECT_EQ(commands_run(), c.commands);
        EXPECT_EQ(clipboard(), c.clipboard);
        const auto opened = sim.sim->opened();
        EXPECT_EQ(std::vector<std::string>(opened.begin() + opened_before, opened.end()), c.opened);
        EXPECT_EQ(power_settings->opened() - energy_before, c.energy);
        // None of these items changes anything the menu shows, so none may rebuild it.
        EXPECT_EQ(tray().menus_attached(), menus_before);
    }
    EXPECT_TRUE(dialogs().shown().empty());
    EXPECT_EQ(count(" ERROR "), 0u);
}

TEST_F(TrayActions, TheSidebarItemHidesAndShowsThePanelAndTheMenuFollows) {
    framework::WebviewWindowDescription d;
    d.label = "sidepanel";
    d.url = framework::AppPage{"index.html"};
    d.visible = true;
    // A failed ASSERT inside the lambda only leaves the lambda; the failure is recorded, but the
    // test goes on from here.
    ASSERT_TRUE(app().run_on_main_wait(
        [&] { ASSERT_TRUE(app().create_webview_window(std::move(d))); }, std::chrono::seconds(10)));
    const auto item_text = [&] {
        for (const auto& item : menu()) {
            if (item.id == "toggle_sidebar") return item.text;
        }
        return std::string("<none>");
    };
    // The window starts visible, so the first click hides it. The text names what the next click
    // will do: a visible panel reads "Hide Sidebar".
    for (const bool visible : {false, true, false}) {
        SCOPED_TRACE(visible);
        const auto before = tray().menus_attached();
        click("toggle_sidebar");
        EXPECT_TRUE(rebuilt(before));
        EXPECT_EQ(sim.sim->window("sidepanel")->visible, visible);
        EXPECT_EQ(item_text(), visible ? "Hide Sidebar" : "Show Sidebar");
    }
}

TEST_F(TrayActions, CopyDebugLogRunsAsATask) {
    click("copy_debug_log");
    ASSERT_TRUE(::tovrel::testing::eventually(
        [&] { return clipboard().starts_with("=== Tovrel Debug Log ===\n"); }));
}

// The shared pool full of the sidecar's waiting work (tab scripts that wait for their answers)
// holds back none of the user's own actions.
TEST_F(TrayActions, TheUsersActionsRunWhileTheSharedPoolIsFull) {
    // One set_value() wakes all the blocked tasks, since each holds its own copy of the shared
    // future.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> waiting{0};
    // Four tasks more than the pool has threads for blocking work: the extra ones stay queued, so
    // any further work given to this pool would wait behind them.
    for (std::size_t i = 0; i < runtime::TaskPoolOptions::kDefaultBlockingThreads + 4; ++i) {
        pool.spawn_blocking([released, &waiting] {
            ++waiting;
            released.wait();
        });
    }
    // Clicking before every thread is taken would prove nothing, as an action could still slip
    // into a free one.
    ASSERT_TRUE(::tovrel::testing::eventually(
        [&] { return waiting.load() == runtime::TaskPoolOptions::kDefaultBlockingThreads; }));
    // The commands are not cleared between these clicks, so only the last entry is compared; each
    // is waited for before the next click.
    for (const std::string id : {"quit", "restart_server", "use_installed_version"}) {
        click(id);
        EXPECT_TRUE(::tovrel::testing::eventually([&] {
            const auto run = commands_run();
            return !run.empty() && run.back() == id;
        })) << id;
    }
    click("copy_debug_log");
    EXPECT_TRUE(::tovrel::testing::eventually(
        [&] { return clipboard().starts_with("=== Tovrel Debug Log ===\n"); }));
    // Only now may the blocked tasks go on. The count reaching all of them shows that the four
    // queued ones started too, and none of them can then still touch `waiting`, a local of this
    // test.
    release.set_value();
    EXPECT_TRUE(::tovrel::testing::eventually(
        [&] { return waiting.load() == runtime::TaskPoolOptions::kDefaultBlockingThreads + 4; }));
}

TEST_F(TrayActions, EachFailureHasItsLineAndDialog) {
    // An empty line means nothing may be logged as a warning or error, and no dialog value means
    // none may appear. `arm` sets the failure up for the row's own click, so it must not run while
    // the table is being built.
    struct Case {
        std::string id;
        std::function<void()> arm;
        std::string line;
        std::optional<std::string> dialog;
    };
    const std::string logs = (dir / "logs").string();
    const std::vector<Case> cases = {
        {"view_logs", [&] { sim.sim->open_failures.fail_next("no file manager"); },
         "ERROR tovrel_lib::tray: Failed to open log directory " + logs + ": no file manager",
         "Couldn't open the log folder " + logs + ": no file manager"},
        {"home_hub_open_energy_settings", [&] { power_settings->fail_next("not installed"); },
         "ERROR tovrel_lib::tray: Failed to open power settings: not installed", std::nullopt},
        {"home_hub_launch_at_login",
         [&] { sim.sim->sim_launch_at_login().failures.fail_next("read-only autostart"); },
         "ERROR tovrel_lib::tray: Failed to update launch-at-login: read-only autostart",
         "Couldn't update Launch at Login: read-only autostart"},
        // Failures that say nothing at all.
        {"network", [&] { sim.sim->sim_clipboard().failures.fail_next("busy"); }, "", {}},
        {"open_browser_http", [&] { sim.sim->open_failures.fail_next("no browser"); }, "", {}},
        {"open_browser_https", [&] { sim.sim->open_failures.fail_next("no browser"); }, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Lines and dialogs of earlier rows are still there, so only what comes after these counts
        // belongs to this row.
        const auto lines_before = capture.lines().size();
        const auto shown_before = dialogs().shown().size();
        c.arm();
        click(c.id);
        std::vector<std::string> errors;
        const auto lines = capture.lines();
        for (auto it = lines.begin() + lines_before; it != lines.end(); ++it) {
            for (const char* level : {"ERROR ", "WARN "}) {
                // Cuts off whatever stands before the level, so the expected text can start at it;
                // lines of other levels are left out.
                if (const auto at = it->find(level); at != std::string::npos)
                    errors.push_back(it->substr(at));
            }
        }
        // Compares the complete list, so a second warning or error beside the expected one fails
        // the row too. Captured lines keep their newline, which the table leaves out.
        EXPECT_EQ(errors, c.line.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{c.line + "\n"});
        const auto shown = dialogs().shown();
        ASSERT_EQ(shown.size() - shown_before, c.dialog ? 1u : 0u);
        if (c.dialog) {
            EXPECT_EQ(shown.back().message.title, "Tovrel");
            EXPECT_EQ(shown.back().message.message, *c.dialog);
            EXPECT_EQ(shown.back().message.kind, MessageKind::Error);
        }
    }
    // The failed registration left the saved choice alone.
    EXPECT_FALSE(home_hub->load_home_hub_settings().launch_at_login);
}

TEST_F(TrayActions, LaunchAtLoginFollowsTheRegistrationAndAnUnansweredQueryRegisters) {
    auto& login = sim.sim->sim_launch_at_login();
    // The click asks whether the program is registered; with no answer it goes on as if it were
    // not, and registers. The second click does get an answer, finds it registered, and takes the
    // registration back.
    login.query_failures.fail_next("no autostart folder");
    auto before = tray().menus_attached();
    click("home_hub_launch_at_login");
    EXPECT_TRUE(rebuilt(before));
    EXPECT_TRUE(login.is_enabled().value());
    EXPECT_TRUE(home_hub->load_home_hub_settings().launch_at_login);
    EXPECT_TRUE(menu()[13].children[2].checked);

    // Counted anew, or the first click's rebuild would satisfy the second wait.
    before = tray().menus_attached();
    click("home_hub_launch_at_login");
    EXPECT_TRUE(rebuilt(before));
    EXPECT_FALSE(login.is_enabled().value());
    EXPECT_EQ(home_hub->load_home_hub_settings(), power::HomeHubSettings{});
}

TEST_F(TrayActions, PreventSleepAsksBeforeTakingTheHoldAndReleasesWithoutAsking) {
    // With the mode off the item does nothing at all.
    auto before = tray().menus_attached();
    click("home_hub_prevent_sleep");
    EXPECT_TRUE(dialogs().shown().empty());
    EXPECT_EQ(tray().menus_attached(), before);

    // The three values are launch at login, prevent sleep and the mode itself; here only the mode
    // is on, which is enough for the item to respond.
    home_hub->save_home_hub_settings({false, false, true});
    click("home_hub_prevent_sleep");
    // The click returns with the question still open; it stays pending until answer_message()
    // below.
    ASSERT_TRUE(::tovrel::testing::eventually([&] { return dialogs().pending() == 1; }));
    auto asked = dialogs().shown().back();
    EXPECT_EQ(asked.message.title, kSleepConfirmTitle);
    EXPECT_EQ(asked.message.message, kSleepConfirmText);
    EXPECT_EQ(asked.message.kind, MessageKind::Info);
    ASSERT_TRUE(asked.labels);
    EXPECT_EQ(asked.labels->ok, "Enable");
    EXPECT_EQ(asked.labels->cancel, "Cancel");

    // Cancel: only the rebuild.
    before = tray().menus_attached();
    ASSERT_TRUE(dialogs().answer_message(false));
    EXPECT_TRUE(rebuilt(before));
    EXPECT_EQ(sleep_hold->taken(), 0);
    EXPECT_EQ(home_hub->load_home_hub_settings(), (power::HomeHubSettings{false, false, true}));

    // Enable: the hold, the saved choice and the check mark.
    click("home_hub_prevent_sleep");
    ASSERT_TRUE(::tovrel::testing::eventually([&] { return dialogs().pending() == 1; }));
    // Read once the question is up and before the answer, so the rebuild waited for is the one the
    // answer brings.
    before = tray().menus_attached();
    ASSERT_TRUE(dialogs().answer_message(true));
    EXPECT_TRUE(rebuilt(before));
    EXPECT_EQ(sleep_hold->live(), 1);
    EXPECT_EQ(home_hub->load_home_hub_settings(), (power::HomeHubSettings{false, true, true}));
    EXPECT_TRUE(prevent_item().checked);

    // With the hold taken: released and saved false, no question.
    const auto shown = dialogs().shown().size();
    before = tray().menus_attached();
    // The item works as a switch: with a hold live, the same click that asked before now lets it
    // go.
    click("home_hub_prevent_sleep");
    EXPECT_TRUE(rebuilt(before));
    EXPECT_EQ(dialogs().shown().size(), shown);
    EXPECT_EQ(sleep_hold->live(), 0);
    EXPECT_EQ(home_hub->load_home_hub_settings(), (power::HomeHubSettings{false, false, true}));
    EXPECT_FALSE(prevent_item().checked);
}

TEST_F(TrayActions, AModeTurnedOffDuringTheQuestionTakesNoHold) {
    home_hub->save_home_hub_settings({false, false, true});
    click("home_hub_prevent_sleep");
    ASSERT_TRUE(::tovrel::testing::eventually([&] { return dialogs().pending() == 1; }));
    // Turns the mode off while the question is still open. The Enable that follows must be held
    // against the mode at the time of the answer, not at the time of the click.
    click("home_hub_toggle");
    auto before = tray().menus_attached();
    ASSERT_TRUE(dialogs().answer_message(true));
    EXPECT_TRUE(rebuilt(before));
    EXPECT_EQ(sleep_hold->taken(), 0);
    EXPECT_FALSE(home_hub->is_sleep_prevented());
    EXPECT_EQ(home_hub->load_home_hub_settings(), power::HomeHubSettings{});
    EXPECT_FALSE(prevent_item().enabled);
}

TEST_F(TrayActions, AHoldThatCannotBeTakenIsReported) {
    home_hub->save_home_hub_settings({false, false, true});
    // Set before the click but met only after Enable is answered, when the hold is actually asked
    // for.
    sleep_hold->fail_next("logind refused");
    click("home_hub_prevent_sleep");
    ASSERT_TRUE(::tovrel::testing::eventually([&] { return dialogs().pending() == 1; }));
    const auto before = tray().menus_attached();
    ASSERT_TRUE(dialogs().answer_message(true));
    EXPECT_TRUE(rebuilt(before));
    EXPECT_EQ(count("ERROR tovrel_lib::tray: Failed to enable sleep prevention: logind refused\n"),
              1u);
    const auto shown = dialogs().shown();
    // The question comes first and the error second, so index 1 is the report.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].message.title, "Tovrel");
    EXPECT_EQ(shown[1].message.message, "Couldn't prevent system sleep: logind refused");
    EXPECT_EQ(shown[1].message.kind, MessageKind::Error);
    // The choice is saved only with a hold to back it; otherwise the menu would claim a prevention
    // that is not there.
    EXPECT_FALSE(home_hub->load_home_hub_settings().prevent_sleep);
}

TEST_F(TrayActions, TheHomeHubSwitchReappliesTheSavedChoicesAndKeepsThemWhenOff) {
    // On, with nothing saved: the welcome only.
    auto before = tray().menus_attached();
    click("home_hub_toggle");
    EXPECT_TRUE(rebuilt(before));
    ASSERT_EQ(dialogs().shown().size(), 1u);
    EXPECT_EQ(dialogs().shown()[0].message.title, kWelcomeTitle);
    EXPECT_EQ(dialogs().shown()[0].message.message, kWelcomeText);
    EXPECT_EQ(dialogs().shown()[0].message.kind, MessageKind::Info);
    EXPECT_EQ(sleep_hold->taken(), 0);
    EXPECT_FALSE(sim.sim->sim_launch_at_login().is_enabled().value());
    EXPECT_EQ(home_hub->load_home_hub_settings(), (power::HomeHubSettings{false, false, true}));

    // Off, from a mode with both choices saved and the hold taken: the hold goes, the choices
    // and the registration stay.
    home_hub->save_home_hub_settings({true, true, true});
    // The hold and the registration are set up directly and not by clicks, which keeps the sleep
    // question out of the dialogs counted further down.
    ASSERT_TRUE(home_hub->enable_sleep_prevention());
    ASSERT_TRUE(sim.sim->sim_launch_at_login().enable());
    before = tray().menus_attached();
    click("home_hub_toggle");
    EXPECT_TRUE(rebuilt(before));
    EXPECT_EQ(sleep_hold->live(), 0);
    // Only the third value changes: both choices are remembered for the next time the mode comes
    // on.
    EXPECT_EQ(home_hub->load_home_hub_settings(), (power::HomeHubSettings{true, true, false}));
    EXPECT_TRUE(sim.sim->sim_launch_at_login().is_enabled().value());
    EXPECT_EQ(prevent_item(), framework::MenuItem::check("home_hub_prevent_sleep",
                                                         "Prevent System Sleep", false, false));

    // On again: both brought back; failures are logged, the welcome still comes.
    ASSERT_TRUE(sim.sim->sim_launch_at_login().disable());
    sim.sim->sim_launch_at_login().failures.fail_next("read-only autostart");
    sleep_hold->fail_next("logind refused");
    before = tray().menus_attached();
    click("home_hub_toggle");
    EXPECT_TRUE(rebuilt(before));
    EXPECT_EQ(count("WARN tovrel_lib::tray: Failed to re-register launch at login: read-only "
                    "autostart\n"),
              1u);
    EXPECT_EQ(count("ERROR tovrel_lib::tray: Failed to re-acquire sleep prevention: logind "
                    "refused\n"),
              1u);
    // The earlier welcome and this one: the two failures go to the log without dialogs of their
    // own.
    EXPECT_EQ(dialogs().shown().size(), 2u);
    // Both choices stay saved although neither took effect, so a later switch-on tries them again.
    EXPECT_EQ(home_hub->load_home_hub_settings(), (power::HomeHubSettings{true, true, true}));

    // Puts the mode off without a click, so the next click is a switch-on. Both failures were used
    // up by the previous one, and this time the hold and the registration succeed.
    home_hub->save_home_hub_settings({true, true, false});
    before = tray().menus_attached();
    click("home_hub_toggle");
    EXPECT_TRUE(rebuilt(before));
    EXPECT_EQ(sleep_hold->live(), 1);
    EXPECT_TRUE(sim.sim->sim_launch_at_login().is_enabled().value());
    EXPECT_TRUE(prevent_item().checked);
    EXPECT_EQ(menu()[13].text, "Home Hub (Auto-start, Awake)");
}

}  // namespace
}  // namespace tovrel::tray
