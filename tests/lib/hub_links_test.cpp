/*
 * Follows hub install links from their arrival to the side panel's page inside a simulated
 * application. A link is parsed into a request and kept in one shared slot until the panel is
 * marked ready; then it is handed over as a script and the slot is emptied. The tests drive both
 * sides of that handover, links on one and page loads, navigation or a closed window on the other,
 * and read the result from the scripts the simulated window recorded, the slot and the log. Order
 * matters throughout: a link sent before readiness must wait, and one sent after it goes out at
 * once.
 */
#include "lib/setup_fixture.hpp"

namespace tovrel::lib {
namespace {

using window::hub_install_script;
using window::HubInstallRequest;
using window::side_panel;

using namespace std::chrono_literals;
using testing::ProgramFixture;

struct HubLinks : ProgramFixture {
    /// The hub installs handed to the page; the panel's other scripts are left out.
    std::vector<std::string> evaluated() const {
        // With no side panel the answer is an empty list, so a test may ask before setup or after
        // the window was destroyed.
        const auto window = sim->window("sidepanel");
        std::vector<std::string> installs;
        if (!window) return installs;
        for (const auto& script : window->evaluated) {
            // The receiver's name stands in the script's condition, so an install is found
            // whichever branch a page would take.
            if (script.find("__tovrelHubInstallFromNative") != std::string::npos) {
                installs.push_back(script);
            }
        }
        return installs;
    }
    // Stands in for the page's load. It waits for the main thread, so a delivery made by the call
    // is visible when it returns.
    void page_ready() {
        ASSERT_TRUE(handle().run_on_main_wait(
            [h = handle()] { side_panel(h).set_sidepanel_ready(h); }, 10s));
    }
    void link_on_main(const std::string& link) {
        ASSERT_TRUE(
            handle().run_on_main_wait([h = handle(), link] { handle_deep_link(h, link); }, 10s));
    }
    // Compares whole lines: a changed level, field or escape makes the count 0 rather than a near
    // match.
    std::size_t count_lines(const std::string& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    std::optional<HubInstallRequest> pending() const {
        auto& slot = window::side_panel(handle()).hub_install();
        // The copy is made while the mutex is held; callers compare a snapshot and never touch the
        // slot itself.
        std::lock_guard lock(slot.mutex);
        return slot.pending;
    }
};

struct LinkCase {
    std::string link;
    std::optional<HubInstallRequest> request;  // none: unrecognised
};

// Each link goes both ways a link arrives: as a later launch's argument, and as a deep-link
// event, which first passes the URL parser and takes its serialisation.
TEST_F(HubLinks, EveryLinkOfTheTableIsJudgedAndDeliveredAlikeOnBothPaths) {
    // The host ignores case but the path does not, and the first path segment after install is the
    // id, taken undecoded. In a name, plus becomes a space and a percent sign without two hex
    // digits stays, so "%+5" gives "% 5". When the decoded bytes are not UTF-8 the raw text is
    // kept whole: "a+%FF" keeps even its plus. The first of two names wins, and "#" has no special
    // meaning, staying in the id or the name.
    const std::vector<LinkCase> cases{
        {"tovrel://hub/install/pkg", HubInstallRequest{"pkg", std::nullopt}},
        {"tovrel://HUB/install/pkg", HubInstallRequest{"pkg", std::nullopt}},
        {"tovrel://hub/Install/pkg", std::nullopt},
        {"tovrel://hub/install/", std::nullopt},
        {"tovrel://hub/install", std::nullopt},
        {"tovrel://", std::nullopt},
        {"tovrel://hub/install/a/b/c", HubInstallRequest{"a", std::nullopt}},
        {"tovrel://hub/install/pkg?name=My+Tool%21", HubInstallRequest{"pkg", "My Tool!"}},
        {"tovrel://hub/install/p?x=1&name=a&name=b", HubInstallRequest{"p", "a"}},
        {"tovrel://hub/install/p?name", HubInstallRequest{"p", std::nullopt}},
        {"tovrel://hub/install/p?name=", HubInstallRequest{"p", ""}},
        {"tovrel://hub/install/p?NAME=x", HubInstallRequest{"p", std::nullopt}},
        {"tovrel://hub/install/p?", HubInstallRequest{"p", std::nullopt}},
        {"tovrel://hub/install/p?name=a=b", HubInstallRequest{"p", "a=b"}},
        {"tovrel://hub/install/p?name=100%", HubInstallRequest{"p", "100%"}},
        {"tovrel://hub/install/p?name=%zz", HubInstallRequest{"p", "%zz"}},
        {"tovrel://hub/install/p?name=%+5", HubInstallRequest{"p", "% 5"}},
        {"tovrel://hub/install/p?name=a%2Bb", HubInstallRequest{"p", "a+b"}},
        {"tovrel://hub/install/p?name=%c3%a9", HubInstallRequest{"p", "\xc3\xa9"}},
        {"tovrel://hub/install/p?name=a+%FF", HubInstallRequest{"p", "a+%FF"}},
        {"tovrel://hub/install/pkg#frag", HubInstallRequest{"pkg#frag", std::nullopt}},
        {"tovrel://hub/install/pkg?name=x#y", HubInstallRequest{"pkg", "x#y"}},
        {"tovrel://hub/install/%41", HubInstallRequest{"%41", std::nullopt}},
    };
    start();
    page_ready();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(parse_hub_install_link(c.link), c.request);
        for (int path = 0; path < 2; ++path) {
            // Scripts pile up in the same panel over all cases, so each delivery is measured
            // against the count just before it.
            const auto before = evaluated().size();
            if (path == 0) {
                link_on_main(c.link);
            } else {
                sim->sim_deep_links().open({c.link});
            }
            running->settle();
            const auto scripts = evaluated();
            if (c.request) {
                ASSERT_EQ(scripts.size(), before + 1);
                EXPECT_EQ(scripts.back(), hub_install_script(*c.request));
                EXPECT_EQ(pending(), std::nullopt);
            } else {
                EXPECT_EQ(scripts.size(), before);
                // The log is not cleared between the paths: one warning after the first, two after
                // the second. This needs every unrecognised link in the table to be distinct.
                EXPECT_EQ(count_lines("WARN tovrel_lib: Ignoring unrecognized tovrel:// URL: " +
                                      log::quote(c.link)),
                          static_cast<std::size_t>(path + 1));
            }
        }
    }
}

TEST_F(HubLinks, ARecognisedLinkIsLoggedWithItsIdAndNameInDebugForm) {
    start();
    // Sent straight to the handler, past the URL parser, so the raw quote here and the raw space
    // below reach the log as written.
    link_on_main("tovrel://hub/install/a\"b?name=x%22y");
    link_on_main("tovrel://hub/install/c");
    link_on_main("tovrel://hub/install/x name=None");  // an id that imitates a field
    EXPECT_EQ(
        count_lines("INFO tovrel_lib: tovrel://hub/install received \u2014 packageId=\"a\\\"b\" "
                    "name=Some(\"x\\\"y\")"),
        1u);
    EXPECT_EQ(count_lines("INFO tovrel_lib: tovrel://hub/install received \u2014 packageId=\"c\" "
                          "name=None"),
              1u);
    // The quotes close after the imitated field, so a reader can tell it from the real name=None
    // behind them.
    EXPECT_EQ(count_lines("INFO tovrel_lib: tovrel://hub/install received \u2014 "
                          "packageId=\"x name=None\" name=None"),
              1u);
}

// The slot holds one request, so the second link replaces the first instead of queueing behind it.
TEST_F(HubLinks, OnlyTheLastOfTwoLinksReachesAPageThatWasNotReady) {
    start();
    link_on_main("tovrel://hub/install/first");
    link_on_main("tovrel://hub/install/second?name=Two");
    EXPECT_TRUE(evaluated().empty());
    page_ready();
    EXPECT_EQ(evaluated(), std::vector<std::string>{hub_install_script({"second", "Two"})});
    EXPECT_EQ(pending(), std::nullopt);
    // Delivered once: a later load of the page has nothing left to hand over.
    page_ready();
    EXPECT_EQ(evaluated().size(), 1u);
}

TEST_F(HubLinks, ALinkBeforeSetupShowsNoWindowAndAFailedDeliveryIsKeptForTheNextLoad) {
    // Built but not yet run: there is no side panel, and the link is handled directly instead of
    // through the main-thread helper.
    build();
    const auto early = app->handle();
    handle_deep_link(early, "tovrel://hub/install/early");
    // Marked ready with no side panel: the delivery fails and the request stays.
    side_panel(early).set_sidepanel_ready(early);
    EXPECT_FALSE(sim->window("sidepanel"));
    EXPECT_EQ(pending(), (HubInstallRequest{"early", std::nullopt}));
    EXPECT_EQ(count_lines("WARN tovrel_lib: Could not deliver pending Hub install; retaining it "
                          "until a later document load error=Sidepanel window is unavailable"),
              1u);

    // Running the application creates the panel. The readiness marked earlier must not count for
    // this window, or the script would go to a page that has not loaded.
    running.emplace(std::move(*app), on_run_event);
    // The new window's page has not loaded yet.
    EXPECT_TRUE(evaluated().empty());
    page_ready();
    EXPECT_EQ(evaluated(), std::vector<std::string>{hub_install_script({"early", std::nullopt})});
    EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(HubLinks, TheRelayPageMakesThePanelReadyAndLeavingItMakesItWaitAgain) {
    start();
    const auto panel = *handle().get_webview_window("sidepanel");
    link_on_main("tovrel://hub/install/one");
    // Readiness comes from the navigation itself here; page_ready is not called in this test.
    ASSERT_TRUE(panel.navigate(window::relay_page_url(3847)));
    running->settle();
    EXPECT_EQ(evaluated(), std::vector<std::string>{hub_install_script({"one", std::nullopt})});

    // Another page of the relay is not the side panel's: the panel waits for its page again.
    ASSERT_TRUE(panel.navigate("http://127.0.0.1:3847/other.html"));
    running->settle();
    link_on_main("tovrel://hub/install/two");
    // Still 1: the second link is parked, though the window is open and was ready a moment ago.
    EXPECT_EQ(evaluated().size(), 1u);
    // A query does not stop the address from counting as the relay page.
    ASSERT_TRUE(panel.navigate(window::relay_page_url(3847) + "?again"));
    running->settle();
    EXPECT_EQ(evaluated().back(), hub_install_script({"two", std::nullopt}));
}

TEST_F(HubLinks, AClosedPanelIsNotReadyAndALinkReopensItToWaitForItsPage) {
    start();
    page_ready();
    // Closing the panel must clear its readiness; otherwise the link would be spent on the
    // reopened window before its page exists.
    ASSERT_TRUE(handle().get_webview_window("sidepanel")->destroy());
    running->settle();
    link_on_main("tovrel://hub/install/back");
    ASSERT_TRUE(sim->window("sidepanel"));
    EXPECT_TRUE(evaluated().empty());
    EXPECT_EQ(pending(), (HubInstallRequest{"back", std::nullopt}));
    page_ready();
    EXPECT_EQ(evaluated(), std::vector<std::string>{hub_install_script({"back", std::nullopt})});
}

TEST_F(HubLinks, AnEventWithOneInvalidUrlIsDroppedWholeAndOtherSchemesAreSkipped) {
    start();
    page_ready();
    // The bracket of the second address is never closed, so it does not parse, and the valid link
    // before it is lost with it.
    sim->sim_deep_links().open({"tovrel://hub/install/a", "http://[::1"});
    running->settle();
    EXPECT_TRUE(evaluated().empty());
    EXPECT_EQ(pending(), std::nullopt);

    // Both addresses parse, so the event is kept. The first has a matching path but another scheme
    // and is passed over without stopping the second.
    sim->sim_deep_links().open({"https://example.com/hub/install/x", "tovrel://hub/install/b"});
    running->settle();
    EXPECT_EQ(evaluated(), std::vector<std::string>{hub_install_script({"b", std::nullopt})});
}

TEST_F(HubLinks, TheScriptWritesEveryValueAsAJsonLiteralThatCannotEndEarly) {
    // Covers quote, backslash, newline, a control character, both line separators and a byte that
    // is not UTF-8. The last becomes U+FFFD, while "</script>" passes through unchanged.
    const HubInstallRequest request{"a\"b\\c\n\u2028", "</script>\x01\u2029\xff"};
    EXPECT_EQ(hub_install_script(request),
              "if (typeof window.__tovrelHubInstallFromNative === 'function') { "
              "window.__tovrelHubInstallFromNative(\"a\\\"b\\\\c\\n\\u2028\", "
              "\"</script>\\u0001\\u2029\ufffd\"); } else { window.__tovrelPendingHubInstall = { "
              "packageId: \"a\\\"b\\\\c\\n\\u2028\", packageName: "
              "\"</script>\\u0001\\u2029\ufffd\" }; }");
    // A missing name is the bare word null, not a quoted string.
    EXPECT_EQ(hub_install_script({"p", std::nullopt}),
              "if (typeof window.__tovrelHubInstallFromNative === 'function') { "
              "window.__tovrelHubInstallFromNative(\"p\", null); } else { "
              "window.__tovrelPendingHubInstall = { packageId: \"p\", packageName: null }; }");
}

}  // namespace
}  // namespace tovrel::lib
