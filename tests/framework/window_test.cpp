/*
 * Starts an application on a simulated backend for each test and checks windows from two sides:
 * what the handles answer and what the simulator holds. The fixture builds and runs the app, the
 * tests drive windows through its handle, and s.sim plays the user, the page or the platform.
 * Events and script results are delivered later on, so a test calls settle() before it reads what
 * a callback stored. Handlers that are part of a description, such as on_navigation, have to be
 * set before the window is made.
 */
#include <gtest/gtest.h>

#include "framework/support.hpp"

namespace tovrel::framework {
namespace {

using namespace testing;

// gtest constructs a new fixture for each TEST_F, so windows, labels and recorded events do not
// carry over between tests.
class Windows : public ::testing::Test {
  protected:
    // Declared before running because members are destroyed in reverse order: the application goes
    // first, while the simulator still exists.
    SimApp s;
    std::unique_ptr<RunningApp> running;
    std::vector<std::string> seen;  // written on the main thread, read after settle()

    // The builder is moved out of s here; s.sim stays in use as the tests' way into the running
    // backend.
    Windows() { running = std::make_unique<RunningApp>(build(std::move(s.builder))); }
    const AppHandle& app() const { return running->handle(); }

    WebviewWindow make(WebviewWindowDescription d) {
        auto w = app().create_webview_window(std::move(d));
        EXPECT_TRUE(w) << (w ? "" : w.error());
        return *w;
    }
    // Turns events into short strings so that a test can compare a whole sequence at once. The
    // handler captures this, so it writes to the fixture's own list.
    void record_events(const WebviewWindow& w) {
        w.on_window_event([this](WindowEvent& e) {
            std::visit(
                [&]<class K>(const K& k) {
                    if constexpr (std::is_same_v<K, WindowEvent::Moved>) {
                        seen.push_back("moved " + std::to_string(k.position.x));
                    } else if constexpr (std::is_same_v<K, WindowEvent::Resized>) {
                        seen.push_back("resized " + std::to_string(k.size.width));
                    } else if constexpr (std::is_same_v<K, WindowEvent::CloseRequested>) {
                        seen.push_back("close requested");
                    } else if constexpr (std::is_same_v<K, WindowEvent::Destroyed>) {
                        seen.push_back("destroyed");
                    } else if constexpr (std::is_same_v<K, WindowEvent::Focused>) {
                        seen.push_back(k.focused ? "focused" : "blurred");
                    } else {
                        // Any kind not named above lands here and must have a scale_factor member;
                        // a new event kind without one stops this from compiling.
                        seen.push_back("scale " + std::to_string(k.scale_factor));
                    }
                },
                e.kind());
        });
    }
};

TEST_F(Windows, CreatedFromADescriptionAndFoundByLabel) {
    WebviewWindowDescription d = described("sidepanel", AppPage{"index.html"});
    d.title = "Tovrel";
    d.inner_size = LogicalSize{420, 800};
    d.position = LogicalPosition{100, 50};
    d.decorations = false;
    d.initialization_scripts = {{"window.a = 1;", true}};
    make(std::move(d));

    const auto state = s.sim->window("sidepanel");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->title, "Tovrel");
    EXPECT_EQ(state->url, "app://localhost/index.html");
    EXPECT_EQ(state->initialization_scripts.size(), 1u);
    EXPECT_FALSE(state->decorations);

    auto found = app().get_webview_window("sidepanel");
    ASSERT_TRUE(found);
    // The simulator's default monitor has scale 1, so 420 by 800 logical units come back as the
    // same number of physical pixels.
    EXPECT_EQ(found->inner_size(), (PhysicalSize{420, 800}));
    EXPECT_EQ(found->outer_position(), (PhysicalPosition{100, 50}));
    EXPECT_FALSE(app().get_webview_window("missing"));

    // A label identifies one live window, so the second creation is refused with an error rather
    // than returning the existing window.
    auto again = app().create_webview_window(described("sidepanel", AppPage{"index.html"}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "a window labelled sidepanel already exists");
    // A space is not accepted in a label.
    EXPECT_FALSE(app().create_webview_window(described("bad label", AppPage{"x"})));
}

TEST_F(Windows, AFailedCreationLeavesTheLabelFree) {
    // Applies to one creation: the second attempt below uses the same label and succeeds, which
    // also shows that the failed one did not keep it reserved.
    s.sim->fail_next_create("no webview runtime");
    auto failed = app().create_webview_window(described("tab", ExternalUrl{"https://a.test/"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no webview runtime");
    EXPECT_TRUE(app().create_webview_window(described("tab", ExternalUrl{"https://a.test/"})));
}

TEST_F(Windows, StateOperationsAndQueries) {
    auto w = make(described("w", AppPage{"index.html"}));
    record_events(w);
    ASSERT_TRUE(w.minimize());
    EXPECT_EQ(w.is_minimized(), true);
    ASSERT_TRUE(w.unminimize());
    ASSERT_TRUE(w.hide());
    EXPECT_EQ(w.is_visible(), false);
    EXPECT_EQ(w.is_focused(), false);
    ASSERT_TRUE(w.show());
    ASSERT_TRUE(w.set_focus());
    EXPECT_EQ(w.is_focused(), true);
    ASSERT_TRUE(w.set_position({300, 0}));
    ASSERT_TRUE(w.set_inner_size({500, 400}));
    ASSERT_TRUE(w.set_always_on_top(true));
    EXPECT_TRUE(s.sim->window("w")->always_on_top);
    running->settle();
    // Eight operations leave four entries. Minimizing, restoring and pinning on top have no text
    // of their own in the recorder, and an entry keeps just x or width, hence 300 and 500.
    EXPECT_EQ(seen, (std::vector<std::string>{"blurred", "focused", "moved 300", "resized 500"}));
}

TEST_F(Windows, EvalOnlyQueuesAndResultsComeBackLater) {
    auto w = make(described("tab", ExternalUrl{"https://a.test/"}));
    ASSERT_TRUE(w.eval("document.body.click()"));
    // Filled by reference from the callbacks, so it has to outlive them.
    std::optional<EvalResult> result;
    ASSERT_TRUE(w.eval_with_callback("document.title", [&](EvalResult r) { result = r; }));
    // Both scripts reach the page unchanged and in call order, before any result exists.
    EXPECT_EQ(s.sim->window("tab")->evaluated,
              (std::vector<std::string>{"document.body.click()", "document.title"}));
    running->settle();
    // Settling alone yields no result; the page has to answer first.
    EXPECT_FALSE(result);
    // The answer goes to the script that has a callback, although a plain eval was queued before
    // it.
    ASSERT_TRUE(s.sim->answer_eval("tab", R"("Title")"));
    running->settle();
    EXPECT_EQ(result, EvalResult(R"("Title")"));
    // A script that throws hands its exception text to the callback.
    ASSERT_TRUE(w.eval_with_callback("boom()", [&](EvalResult r) { result = r; }));
    ASSERT_TRUE(s.sim->answer_eval("tab", std::unexpected("ReferenceError: boom")));
    running->settle();
    EXPECT_EQ(result, EvalResult(std::unexpected("ReferenceError: boom")));
    // Both callbacks have been used up, so there is nothing left to answer.
    EXPECT_FALSE(s.sim->answer_eval("tab", "null"));
}

TEST_F(Windows, NavigationAsksTheHandlerAndReportsPageLoads) {
    std::vector<std::string> loads;
    WebviewWindowDescription d = described("tab", ExternalUrl{"https://a.test/"});
    d.on_navigation = [](const std::string& url) { return !url.starts_with("file:"); };
    d.on_page_load = [&](const WebviewWindow& w, const PageLoadEvent& e) {
        loads.push_back(w.label() +
                        (e.phase == PageLoadPhase::Started ? " started " : " finished ") + e.url);
    };
    // Returns false for the Requested phase, which is what makes the download below refused.
    d.on_download = [](const WebviewWindow&, const DownloadEvent& e) {
        return e.phase == DownloadPhase::Finished;
    };
    auto w = make(std::move(d));
    // navigate() reports success even though the handler turns this address down; the refusal
    // shows in the missing load events and in url().
    ASSERT_TRUE(w.navigate("file:///etc/passwd"));
    ASSERT_TRUE(w.navigate("https://b.test/"));
    running->settle();
    EXPECT_EQ(w.url(), "https://b.test/");
    EXPECT_EQ(loads, (std::vector<std::string>{"tab started https://b.test/",
                                               "tab finished https://b.test/"}));

    // The page's requests are raised on the main thread, and the pair brings both answers back to
    // the test thread. The wait is bounded at ten seconds.
    auto on_main = app().run_on_main_wait(
        [&] {
            return std::pair{
                s.sim->page_opens_window("tab", "https://popup.test/"),
                s.sim->page_downloads(
                    "tab", {"https://a.test/f.zip", DownloadPhase::Requested, {}, false})};
        },
        10s);
    ASSERT_TRUE(on_main);
    EXPECT_EQ(on_main->first, NewWindowResponse::Deny);  // no handler: pages open no windows
    EXPECT_FALSE(on_main->second);
}

TEST_F(Windows, ACloseRequestCanBePreventedOtherwiseTheWindowIsDestroyed) {
    auto keep = make(described("keep", AppPage{"index.html"}));
    auto gone = make(described("gone", AppPage{"index.html"}));
    keep.on_window_event([](WindowEvent& e) {
        if (e.as<WindowEvent::CloseRequested>()) e.prevent_close();
    });
    // Just this window is recorded, so the prevented close of the other one adds nothing to seen.
    record_events(gone);
    s.sim->user_close("keep");
    ASSERT_TRUE(gone.close());
    running->settle();
    EXPECT_TRUE(app().get_webview_window("keep"));
    EXPECT_FALSE(app().get_webview_window("gone"));
    // close() asks first and destroys afterwards, so a handler gets its chance to prevent it.
    EXPECT_EQ(seen, (std::vector<std::string>{"close requested", "destroyed"}));
    // A handle may outlive its window; calls on it then return an error naming the label.
    EXPECT_EQ(gone.show().error(), "window not found: gone");
    EXPECT_EQ(gone.is_visible().error(), "window not found: gone");
    // A new window may take the label of a destroyed one.
    EXPECT_TRUE(app().create_webview_window(described("gone", AppPage{"index.html"})));
}

TEST_F(Windows, MonitorsGiveWorkAreasAndScale) {
    // The work areas are 40 and 80 pixels shorter than the monitors, the same 40 logical units at
    // scales 1 and 2.
    const Monitor left{"left", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0};
    const Monitor right{"right", {1920, 0}, {3840, 2160}, {{1920, 0}, {3840, 2080}}, 2.0};
    s.sim->set_monitors({left, right});
    EXPECT_EQ(app().available_monitors(), (std::vector<Monitor>{left, right}));
    EXPECT_EQ(app().primary_monitor(), left);

    WebviewWindowDescription d = described("w", AppPage{"index.html"});
    d.position = LogicalPosition{2000, 10};  // 4000 physical: on the 2x monitor
    d.inner_size = LogicalSize{400, 300};
    auto w = make(std::move(d));
    EXPECT_EQ(w.current_monitor(), right);
    EXPECT_EQ(w.scale_factor(), 2.0);
    EXPECT_EQ(w.inner_size(), (PhysicalSize{800, 600}));
    // The frame adds 16 by 39 to the physical inner size: 800 + 16 = 816 and 600 + 39 = 639.
    EXPECT_EQ(w.outer_size(), (PhysicalSize{816, 639}));
}

TEST_F(Windows, TheResourceFolderIsWhatTheBackendReports) {
    EXPECT_FALSE(app().resource_dir());
    s.sim->set_resource_dir("/opt/tovrel/resources");
    // The earlier failure is not remembered: the folder is asked for again and now found.
    EXPECT_EQ(app().resource_dir(), std::filesystem::path("/opt/tovrel/resources"));
}

}  // namespace
}  // namespace tovrel::framework
