// The sidecar's browser requests carried out on the simulated framework: tab windows, their
// visibility, the URL policy at create, navigate and page navigation, and the page-load events.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.hpp"
#include "browser/tabs.hpp"
#include "framework/support.hpp"
#include "platform/sim/sim_random_bytes.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "relay_session/relay_session.hpp"

namespace tovrel::browser {
namespace {

using namespace std::chrono_literals;
namespace ev = ipc::event;
namespace cmd = ipc::command;

// Feeds sidecar requests to a Tabs object on a simulated app and checks the replies, the simulated
// windows and the captured log. The constructor builds the app first, then wires Tabs to simulated
// facts, a manual clock, a task pool and the relay's session. Direct replies come back through
// handle and create, page-load events through the commands channel, and script answers through
// run_answers with their run id. Both helpers settle the app before they return, so a test can
// look at the windows straight after. Members are destroyed in reverse order of declaration, so
// their order matters.
struct TabCommands : ::testing::Test {
    TabCommands() {
        framework::Context context;
        context.config.identifier = "com.tovrel.test";
        // The builder is moved from here and is spent afterwards; the tests go on reaching the
        // simulation through sim_app.sim.
        running.emplace(framework::testing::build(std::move(sim_app.builder), std::move(context)));
        facts->local_app_data = std::filesystem::path("/home/u/.local/share");
        // With no addresses listed, the tests that refuse the relay's port rest on loopback and on
        // names that resolve to it.
        facts->addresses = std::vector<platform::IpAddress>{};
        TabsEnv env;
        env.facts = facts;
        env.clock = &clock;
        env.pool = &pool;
        env.random = std::make_shared<platform::sim::SimRandomBytes>();
        env.relay_session = relay;
        // A full channel fails the test here instead of silently losing a command that a later
        // sent() would wait for.
        env.send = [this](ipc::IpcCommand command) {
            EXPECT_TRUE(commands.sender.try_send(std::move(command)));
        };
        // Kept apart from the channel so that a test can check which run an answer was addressed
        // to.
        env.send_for_run = [this](std::uint64_t run_id, ipc::IpcCommand command) {
            run_answers.emplace_back(run_id, std::move(command));
        };
        browser_tabs = Tabs::create(std::move(env));
    }

    /// The relay reports READY on `port`.
    void set_relay_port(std::uint16_t port) {
        (void)relay->apply(
            ev::Ready{port, static_cast<std::uint16_t>(port + 1), std::nullopt, std::nullopt});
    }
    // Valid once the constructor has filled running, so in the whole of a test's body.
    const framework::AppHandle& app() const { return running->handle(); }
    framework::sim::SimBackend& sim() { return *sim_app.sim; }
    // Empty when no window with that tab's label exists, which is how tests check for a closed or
    // refused tab. The state is returned by value: a copy taken before a step does not show what
    // the step changed, so call it again.
    std::optional<framework::sim::SimWindowState> tab(const std::string& id) {
        return sim().window("browser_tab_" + id);
    }

    // Expects Tabs to take the event and records a failure if it does not, then returns an empty
    // list. Events that Tabs is meant to turn down must therefore go to browser_tabs->handle
    // directly. Settling comes after the call, so that window work the request set off is done
    // before the caller checks it.
    std::vector<ipc::IpcCommand> handle(const ipc::IpcEvent& event) {
        auto replies = browser_tabs->handle(app(), event);
        EXPECT_TRUE(replies.has_value());
        running->settle();
        return replies ? std::move(*replies) : std::vector<ipc::IpcCommand>{};
    }
    // Mind the argument order: this helper takes headless before incognito, while the event takes
    // incognito before headless. So create(url, false, false, true) asks for an inactive, visible,
    // incognito tab. A refusal is reported with its error text and yields a default-constructed
    // result, whose fields should not be relied on.
    cmd::BrowserTabCreated create(const std::string& url, bool active, bool headless = false,
                                  bool incognito = false) {
        auto replies = handle(ev::BrowserCreateTab{"c", url, active, incognito, headless});
        EXPECT_EQ(replies.size(), 1u);
        auto* created = std::get_if<cmd::BrowserTabCreated>(&replies.at(0));
        if (created == nullptr) {
            ADD_FAILURE() << "not created: "
                          << std::get<cmd::BrowserEvalResult>(replies[0]).error.value_or("");
            return {};
        }
        return *created;
    }
    // Moves tab 1's window itself, without a navigate request, so the URL is judged at the window
    // and not at the request. True means just that the window accepted the call: a navigation that
    // is then blocked still returns true, and the caller has to check the window's URL or the log.
    bool window_navigates(const std::string& url) {
        auto window = app().get_webview_window("browser_tab_1");
        const bool ok = window && window->navigate(url).has_value();
        running->settle();
        return ok;
    }
    static cmd::BrowserEvalResult result(const ipc::IpcCommand& command) {
        return std::get<cmd::BrowserEvalResult>(command);
    }
    // Reads through with_registry and carries the id out as a copy, so nothing refers into the
    // registry after the callback has ended.
    std::optional<std::string> active_id() {
        return browser_tabs->with_registry(
            [](const TabRegistry& registry) { return registry.active_id(); });
    }
    // Visibility of tabs 1 to count in id order, so shown(2) giving {true, false} means tab 1 is
    // visible and tab 2 hidden. Each of those windows must exist, because the state is
    // dereferenced unchecked; after a close, ask tab(id) for single tabs instead.
    std::vector<bool> shown(int count) {
        std::vector<bool> out;
        for (int i = 1; i <= count; ++i) out.push_back(tab(std::to_string(i))->visible);
        return out;
    }
    /// The commands sent to the sidecar outside the replies, waited for up to `count`.
    std::vector<ipc::IpcCommand> sent(std::size_t count) {
        std::vector<ipc::IpcCommand> out;
        // Real time, not the fixture's manual clock, which moves only when a test advances it. The
        // ten seconds bound a failing test; a passing one returns as soon as the commands are
        // there.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (out.size() < count) {
            auto c = commands.receiver.recv_until(deadline);
            // Running out of time gives a shorter list and no failure, so callers assert the size
            // before they index.
            if (!c) break;
            out.push_back(std::move(*c));
        }
        return out;
    }

    // First member, hence built before the app and destroyed last, so it covers the log lines of
    // setup as well.
    log::ScopedCapture capture;
    runtime::BoundedChannel<ipc::IpcCommand> commands{64};
    // The relay's session starts on the configured port, 3847.
    /// The relay's session, which the tabs hold weakly; reset, the program is ending.
    std::shared_ptr<relay_session::RelaySessionRecord> relay =
        std::make_shared<relay_session::RelaySessionRecord>(3847);
    // Tabs gets this by address. Declared ahead of the pool, it is still alive while the pool and
    // its tasks are being ended.
    runtime::ManualClock clock;
    // Shared with Tabs, so a test can change a fact after the constructor has run, such as a
    // resolved name or a missing data folder, and the next request sees it.
    std::shared_ptr<platform::sim::SimSystemFacts> facts =
        std::make_shared<platform::sim::SimSystemFacts>();
    // Ended before what its tasks send into, and after the app whose page loads post to it.
    runtime::TaskPool pool;
    framework::testing::SimApp sim_app;
    // Optional because the app is built in the constructor's body, from the builder that sim_app
    // supplies.
    std::optional<framework::testing::RunningApp> running;
    std::vector<std::pair<std::uint64_t, ipc::IpcCommand>> run_answers;
    std::shared_ptr<Tabs> browser_tabs;
};

TEST_F(TabCommands, ATabWindowGetsTheTabSettings) {
    // Asked for as inactive, yet expected to be active below: the first tab becomes the active one
    // whatever the request says.
    const auto created = create("https://Example.com", false, false, true);
    EXPECT_EQ(created.tab_id, "1");
    // The reply repeats the URL as it was requested, while the window and the log get the parsed
    // form, with a lower-case host and a trailing slash.
    EXPECT_EQ(created.url, "https://Example.com");
    EXPECT_TRUE(created.active);
    EXPECT_EQ(created.index, 0u);
    const auto window = tab("1");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title, "Tovrel Browser");
    EXPECT_EQ(window->url, "https://example.com/");
    EXPECT_EQ(window->inner_size, (framework::LogicalSize{1280, 900}));
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->incognito);
    EXPECT_FALSE(window->command_bridge);
    // The local data folder joined with the app identifier plus ".browser-tabs", so the tabs' data
    // sits beside a folder named for the app and not inside it.
    EXPECT_EQ(window->data_directory,
              std::filesystem::path("/home/u/.local/share/com.tovrel.test.browser-tabs"));
    EXPECT_EQ(window->additional_browser_args, "--disable-features=msWebOOUI,msPdfOOUI");
    ASSERT_EQ(window->initialization_scripts.size(), 2u);
    // The order is part of the check: the eval runtime is registered ahead of the content script.
    EXPECT_EQ(window->initialization_scripts[0].script, eval_runtime_script());
    EXPECT_EQ(window->initialization_scripts[1].script, content_script());
    EXPECT_TRUE(window->initialization_scripts[0].main_frame_only);
    EXPECT_TRUE(window->initialization_scripts[1].main_frame_only);
    EXPECT_TRUE(
        capture.contains("INFO tovrel_lib: Browser tab created tab_id=1 "
                         "url=https://example.com/\n"));
}

TEST_F(TabCommands, AtMostTheActiveTabIsShown) {
    create("https://a.example/", true);
    create("https://b.example/", false);  // built hidden, the shown tab stays
    EXPECT_EQ(shown(2), (std::vector<bool>{true, false}));
    const auto third = create("https://c.example/", true);
    EXPECT_TRUE(third.active);
    // The index is a zero-based position, so the third tab has index 2 although its id is "3".
    EXPECT_EQ(third.index, 2u);
    EXPECT_EQ(shown(3), (std::vector<bool>{false, false, true}));

    // A headless tab becomes the active one and stays hidden; the shown tab stays shown.
    const auto headless = create("https://d.example/", true, true);
    EXPECT_TRUE(headless.active);
    EXPECT_EQ(shown(4), (std::vector<bool>{false, false, true, false}));

    // Showing a tab hides every other, the one the headless create left shown too.
    auto activated = handle(ev::BrowserActivateTab{"a", "2"});
    // Success gives two commands in this order: the event about the tab, then the result that
    // settles the request. An unknown id, further down, gives just the result with an error.
    ASSERT_EQ(activated.size(), 2u);
    EXPECT_EQ(std::get<cmd::BrowserTabActivated>(activated[0]).tab_id, "2");
    EXPECT_EQ(result(activated[1]).result, R"({"success":true})");
    EXPECT_EQ(shown(4), (std::vector<bool>{false, true, false, false}));
    EXPECT_TRUE(tab("2")->focused);

    // Activating the active tab hides nothing and answers both.
    EXPECT_EQ(handle(ev::BrowserActivateTab{"a", "2"}).size(), 2u);
    EXPECT_EQ(shown(4), (std::vector<bool>{false, true, false, false}));

    auto unknown = handle(ev::BrowserActivateTab{"a", "9"});
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(result(unknown[0]).error, "Tab not found: 9");

    // Closing the active tab shows the last created of the rest, without focus; that one is
    // headless here, so nothing is shown.
    auto closed = handle(ev::BrowserCloseTab{"x", "2"});
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(std::get<cmd::BrowserTabClosed>(closed[0]).tab_id, "2");
    EXPECT_FALSE(tab("2"));
    // Tabs 1, 3 and 4 remain, and 4 was created last, so it becomes active even though it is
    // headless.
    EXPECT_EQ(active_id(), "4");
    EXPECT_FALSE(tab("1")->visible || tab("3")->visible || tab("4")->visible);
    // Now 1 and 3 remain. Tab 3 is the later one and not headless, so this time a window does
    // appear.
    ASSERT_EQ(handle(ev::BrowserCloseTab{"x", "4"}).size(), 2u);
    EXPECT_TRUE(tab("3")->visible);
    EXPECT_FALSE(tab("3")->focused);
    EXPECT_FALSE(tab("1")->visible);

    // An unknown id closes quietly with both answers.
    auto gone = handle(ev::BrowserCloseTab{"x", "42"});
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(result(gone[1]).result, R"({"success":true})");
    EXPECT_TRUE(capture.contains("INFO tovrel_lib: Browser tab closed tab_id=42"));
}

TEST_F(TabCommands, TheEleventhTabIsRefusedWithoutAWindow) {
    // Ids 1 to 10 fill the limit. The next request would have been tab 11, whose window is looked
    // for below.
    for (int i = 0; i < 10; ++i) create("https://example.com/" + std::to_string(i), false);
    auto refused = handle(ev::BrowserCreateTab{"r11", "https://example.com/", true, false, false});
    ASSERT_EQ(refused.size(), 1u);
    const auto answer = result(refused[0]);
    EXPECT_EQ(answer.request_id, "r11");
    // The refusal comes before an id is given out, so the field is empty. A window that fails to
    // build is answered with its id instead, as a later test shows.
    EXPECT_EQ(answer.tab_id, "");
    EXPECT_FALSE(answer.result);
    EXPECT_EQ(answer.error, "Maximum tab limit (10) reached");
    EXPECT_FALSE(tab("11"));
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib: Refused to open a built-in browser tab: Maximum tab limit (10) reached"));
}

TEST_F(TabCommands, CreateAndNavigateRefuseTheRelayAndBadUrls) {
    struct Case {
        std::string url;
        std::string error;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:3847/sidepanel.html",
         "The built-in browser does not open the app's own relay"},
        {"file:///etc/passwd", "The built-in browser opens only http(s) pages, not file: URLs"},
        {"http://x.localhost/",
         "The built-in browser does not open app-internal hosts (x.localhost)"},
        // A name that this machine's hosts file maps to its loopback.
        {"http://relay.test:3847/api/open-url",
         "The built-in browser does not open the app's own relay"},
    };
    platform::IpAddress loopback;
    loopback.bytes = {127, 0, 0, 1};
    facts->resolved = {{"relay.test", {loopback}}};
    for (const auto& c : cases) {
        auto refused = handle(ev::BrowserCreateTab{"r", c.url, true, false, false});
        EXPECT_EQ(result(refused.at(0)).error, c.error) << c.url;
        EXPECT_EQ(result(refused.at(0)).tab_id, "") << c.url;
    }
    EXPECT_TRUE(sim().window_labels().empty());

    // Loopback as such is allowed; it is the relay's port that is refused. The four refused
    // creates used up no id, so this tab is "1", the one navigated below.
    create("http://127.0.0.1:8080/", true);
    for (const auto& c : cases) {
        auto refused = handle(ev::BrowserNavigate{"n", "1", c.url});
        EXPECT_EQ(result(refused.at(0)).error, c.error) << c.url;
    }
    // The refused navigations left the page where it was.
    EXPECT_EQ(tab("1")->url, "http://127.0.0.1:8080/");
    // The URL is acceptable here, so the error can only be about the missing tab.
    EXPECT_EQ(result(handle(ev::BrowserNavigate{"n", "7", "https://example.com/"}).at(0)).error,
              "Tab not found: 7");
}

TEST_F(TabCommands, NoDataFolderRefusesTheTab) {
    // The reason given here is expected to reach the sidecar at the end of the error message.
    facts->local_app_data = std::unexpected("HOME is not set");
    auto refused = handle(ev::BrowserCreateTab{"r", "https://example.com/", true, false, false});
    EXPECT_EQ(result(refused.at(0)).error,
              "No app data directory for built-in browser tabs: HOME is not set");
}

TEST_F(TabCommands, AWindowThatCannotBeBuiltGivesTheActiveTabBack) {
    create("https://a.example/", true);
    create("https://b.example/", false);
    // Affects one creation: the tab made at the end of this test gets its window again.
    sim().fail_next_create("no display");
    auto failed = handle(ev::BrowserCreateTab{"r", "https://c.example/", true, false, false});
    ASSERT_EQ(failed.size(), 1u);
    // The id was already taken when the window failed, so the answer names tab 3, and the number
    // is not reused: the next tab is 4.
    EXPECT_EQ(result(failed[0]).tab_id, "3");
    EXPECT_EQ(result(failed[0]).error, "Failed to create webview: no display");
    EXPECT_TRUE(
        capture.contains("ERROR tovrel_lib: Failed to create browser tab webview: no display"));
    // The failed tab had asked to be active. Its failure must leave tab 1 active and visible, not
    // an active id without a window.
    EXPECT_EQ(active_id(), "1");
    EXPECT_TRUE(tab("1")->visible);
    EXPECT_EQ(create("https://d.example/", false).tab_id, "4");
}

TEST_F(TabCommands, APageNavigationIsJudgedByTheRelaysCurrentPort) {
    // Allowed at this point, because the relay's session still reports port 3847.
    create("http://127.0.0.1:9000/", true);
    // The sidecar restarted on the port the tab's page was on before.
    set_relay_port(9000);
    auto window = app().get_webview_window("browser_tab_1");
    ASSERT_TRUE(window);
    // The call itself succeeds; the refusal happens when the app handles the navigation, which is
    // why the log is checked after settling.
    ASSERT_TRUE(window->navigate("http://127.0.0.1:9000/sidepanel.html"));
    running->settle();
    EXPECT_TRUE(
        capture.contains("WARN tovrel_lib::browser: Blocked a built-in browser navigation: "
                         "http://127.0.0.1:9000/sidepanel.html"));
    EXPECT_EQ(tab("1")->url, "http://127.0.0.1:9000/");
    // A page may not open a window of its own, even for an ordinary https address that has nothing
    // to do with the relay.
    EXPECT_EQ(sim().page_opens_window("browser_tab_1", "https://pop.example/"),
              framework::NewWindowResponse::Deny);
}

TEST_F(TabCommands, PageLoadsAreReportedInOrderWithTheTitle) {
    create("https://a.example/", true);
    ASSERT_EQ(result(handle(ev::BrowserNavigate{"n", "1", "https://b.example/x"}).at(0)).result,
              R"({"success":true})");
    // The finished load asked the page for its title; the page answers.
    ASSERT_TRUE(sim().answer_eval("browser_tab_1", std::string(R"("B page")")));
    running->settle();
    // These are the first two commands in the channel and both belong to the navigation, so
    // creating the tab reported no load of its own here.
    auto events = sent(2);
    ASSERT_EQ(events.size(), 2u);
    const auto started = std::get<cmd::BrowserNavigationEvent>(events[0]);
    const auto finished = std::get<cmd::BrowserNavigationEvent>(events[1]);
    EXPECT_EQ(started.url, "https://b.example/x");
    EXPECT_TRUE(started.is_loading);
    // The title is asked for once the load has finished, so the start event has none to give.
    EXPECT_EQ(started.title, "");
    EXPECT_EQ(finished.url, "https://b.example/x");
    EXPECT_FALSE(finished.is_loading);
    EXPECT_EQ(finished.title, "B page");
    EXPECT_EQ(tab("1")->evaluated.back(), "document.title");

    auto tabs = result(handle(ev::BrowserGetTabs{"g"}).at(0));
    // The listing takes its URL and title from the finished load, not from the create request,
    // which named a.example.
    EXPECT_EQ(tabs.result, R"([{"id":"1","url":"https://b.example/x","title":"B page",)"
                           R"("active":true,"status":"complete","index":0}])");

    // A title that is no JSON string is an empty title.
    ASSERT_TRUE(handle(ev::BrowserReload{"r", "1"}).size() == 1);
    EXPECT_EQ(tab("1")->evaluated.back(), "window.location.reload()");
    // A navigation that did not come from a sidecar request is reported in the same way.
    ASSERT_TRUE(window_navigates("https://b.example/y"));
    ASSERT_TRUE(sim().answer_eval("browser_tab_1", std::string("null")));
    running->settle();
    events = sent(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<cmd::BrowserNavigationEvent>(events[1]).title, "");
}

TEST_F(TabCommands, HistoryScreenshotsAndListingsAnswerAtOnce) {
    create("https://a.example/", true);
    struct Case {
        ipc::IpcEvent event;
        std::string script;
    };
    // Both are carried out by running a history script in the page, and success means the script
    // was handed over, not that the page moved.
    for (const auto& c :
         std::vector<Case>{{ev::BrowserGoBack{"h", "1"}, "window.history.back()"},
                           {ev::BrowserGoForward{"h", "1"}, "window.history.forward()"}}) {
        EXPECT_EQ(result(handle(c.event).at(0)).result, R"({"success":true})");
        EXPECT_EQ(tab("1")->evaluated.back(), c.script);
    }
    EXPECT_EQ(result(handle(ev::BrowserGoBack{"h", "5"}).at(0)).error, "Tab not found: 5");
    // There is no tab 77, yet the error is about the feature: the answer does not depend on the
    // tab.
    auto shot = std::get<cmd::BrowserScreenshotResult>(
        handle(ev::BrowserCaptureScreenshot{"s", "77"}).at(0));
    EXPECT_EQ(shot.error, "Screenshot capture not yet implemented");
    // Called without the fixture's helper, which would count the missing value as a failure.
    // Scripts go through run_script instead, since they have to wait for the page.
    EXPECT_FALSE(browser_tabs->handle(app(), ev::BrowserEvalScript{"e", "1", "1"}));
    EXPECT_FALSE(browser_tabs->handle(app(), ev::Stopped{}));
}

TEST_F(TabCommands, AnEvalReplyAfterItsWaitEndedIsDropped) {
    create("https://a.example/", true);
    auto window = app().get_webview_window("browser_tab_1");
    std::thread late([&] {
        // Waits until eval_in_tab is asleep on the clock. Advancing earlier could move the time
        // before start is read below, and the deadline of start + 5s would then never be reached.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(5s);
    });
    const auto start = clock.now();
    auto missed = eval_in_tab(window, "slow()", clock, start + 5s);
    late.join();
    EXPECT_EQ(missed.kind, TabEvalReply::Kind::NoReply);
    running->settle();
    // The page still holds the first script and may answer it. That answer has no one waiting and
    // must not turn up as the reply to the next script.
    EXPECT_TRUE(sim().answer_eval("browser_tab_1", std::string("\"late\"")));

    std::thread answer([&] {
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        EXPECT_TRUE(
            sim().answer_eval("browser_tab_1", std::unexpected(std::string("SyntaxError"))));
    });
    auto thrown = eval_in_tab(window, "let a=1; a", clock, clock.now() + 5s);
    answer.join();
    // A script that throws still counts as answered, with the text "null"; NoReply is kept for a
    // wait that ran out.
    EXPECT_EQ(thrown.kind, TabEvalReply::Kind::Reply);
    EXPECT_EQ(thrown.text, "null");
    // The deadline is already now, and without a window the result is TabMissing, not NoReply.
    EXPECT_EQ(eval_in_tab(std::nullopt, "1", clock, clock.now()).kind,
              TabEvalReply::Kind::TabMissing);
}

TEST_F(TabCommands, WithoutTheRelaysSessionEveryTabUrlIsRefused) {
    create("https://a.example/", true);
    // The tabs hold the session weakly, so dropping the fixture's pointer ends it for them.
    relay.reset();
    ASSERT_TRUE(window_navigates("https://b.example/"));  // handed over, then refused
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib::browser: Blocked a built-in browser navigation: https://b.example/"));
    EXPECT_EQ(tab("1")->url, "https://a.example/");
    EXPECT_EQ(result(handle(ev::BrowserNavigate{"n", "1", "https://b.example/"}).at(0)).error,
              "The program is ending");
    EXPECT_EQ(
        result(handle(ev::BrowserCreateTab{"c", "https://b.example/", true, false, false}).at(0))
            .error,
        "The program is ending");
    EXPECT_FALSE(tab("2"));
}

TEST_F(TabCommands, AScriptIsAnsweredOnceIntoTheRunItCameFrom) {
    create("https://a.example/", true);
    // The page answers the begin with its document and the first read with the value, each
    // once it has been handed its snippet.
    const auto handed = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Counts the snippets handed to the page so far. The list grows, so waiting for 2 means
        // waiting for the second snippet after the begin.
        while (tab("1")->evaluated.size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    // On its own thread because run_script, called below, waits on the test's thread for these
    // answers. Both carry the same document id, "d1", as the page does not change in between.
    std::thread page([&] {
        ASSERT_TRUE(handed(1));
        ASSERT_TRUE(
            sim().answer_eval("browser_tab_1", std::string(R"({"state":"started","doc":"d1"})")));
        ASSERT_TRUE(handed(2));
        ASSERT_TRUE(sim().answer_eval("browser_tab_1",
                                      std::string(R"({"state":"done","doc":"d1","value":"2"})")));
    });
    browser_tabs->run_script(app(), 7, ev::BrowserEvalScript{"e", "1", "1+1"});
    page.join();
    // Tab 9 does not exist, so no page has to answer, and the page thread can be joined
    // beforehand.
    browser_tabs->run_script(app(), 8, ev::BrowserEvalScript{"f", "9", "1+1"});
    // Nothing waits before this check: an answer must have been delivered by the time run_script
    // returns, and one for each script.
    ASSERT_EQ(run_answers.size(), 2u);
    EXPECT_EQ(run_answers[0].first, 7u);
    EXPECT_EQ(result(run_answers[0].second).request_id, "e");
    EXPECT_EQ(result(run_answers[0].second).result, "2");
    EXPECT_EQ(run_answers[1].first, 8u);
    // The script path gives this text without the id, unlike the "Tab not found: 9" that the other
    // requests use.
    EXPECT_EQ(result(run_answers[1].second).error, "Tab not found");
}

}  // namespace
}  // namespace tovrel::browser
