#include <gtest/gtest.h>

#include "panel_fixture.hpp"

namespace tovrel::window {
namespace {

using namespace testing;
using framework::PageLoadEvent;
using framework::PageLoadOutcome;
using framework::PageLoadPhase;

const std::string kRelayPage = "http://127.0.0.1:3847/sidepanel.html";

bool ready(SidePanel& panel) {
    auto& slot = panel.hub_install();
    std::lock_guard lock(slot.mutex);
    return slot.sidepanel_ready;
}

void mark_ready(SidePanel& panel) {
    auto& slot = panel.hub_install();
    std::lock_guard lock(slot.mutex);
    slot.sidepanel_ready = true;
}

TEST_F(PanelTest, TheGuardShowsOnlyOurPagesAndTheRelays) {
    enum class Outcome { Allow, Browser, Block };
    struct Case {
        std::string url;
        Outcome outcome;
        std::string opened;           // what reaches the default browser
        std::string logged = opened;  // no user info, query or fragment
    };
    const Case cases[] = {
        {"app://localhost/index.html", Outcome::Allow, ""},
        {"app://localhost/?q#f", Outcome::Allow, ""},
        {"app://localhost/other.html", Outcome::Block, ""},
        {"app://localhost:80/index.html", Outcome::Block, ""},
        {kRelayPage, Outcome::Allow, ""},
        {"http://localhost:3847/anything?x=1", Outcome::Allow, ""},
        {"https://127.0.0.1:3847/", Outcome::Allow, ""},
        // What the relay's page makes itself (an export it saves).
        {"blob:http://127.0.0.1:3847/0b9d3c4e-5f2a", Outcome::Allow, ""},
        {"blob:http://127.0.0.1:9999/0b9d3c4e-5f2a", Outcome::Block, ""},
        {"blob:null/0b9d3c4e-5f2a", Outcome::Block, ""},
        {"http://127.0.0.1:9999/sidepanel.html", Outcome::Browser,
         "http://127.0.0.1:9999/sidepanel.html"},
        {"http://127.0.0.1:3847@evil.example/", Outcome::Browser,
         "http://127.0.0.1:3847@evil.example/", "http://evil.example/"},
        {"http://user:pw@127.0.0.1:3847/", Outcome::Browser, "http://user:pw@127.0.0.1:3847/",
         "http://127.0.0.1:3847/"},
        {"https://example.com/p?token=t0k3n#frag", Outcome::Browser,
         "https://example.com/p?token=t0k3n#frag", "https://example.com/p?<11 chars>#<4 chars>"},
        {"HTTPS://Example.COM/a b", Outcome::Browser, "https://example.com/a%20b"},
        {"mailto:someone@example.com", Outcome::Browser, "mailto:someone@example.com",
         "mailto:<19 chars>"},
        {"file:///etc/passwd", Outcome::Block, ""},
        {"data:text/html,<p>hi</p>", Outcome::Block, ""},
        {"foo://localhost/", Outcome::Block, ""},
        {"about:blank", Outcome::Block, ""},
        {"not a url", Outcome::Block, ""},
    };
    create();
    for (const auto& c : cases) {
        mark_ready(side());
        const auto opened_before = sim->opened().size();
        log::ScopedCapture capture;
        bool allowed = false;
        on_main([&, h = handle()] { allowed = side_panel(h).on_sidepanel_navigation(h, c.url); });
        EXPECT_EQ(allowed, c.outcome == Outcome::Allow) << c.url;
        EXPECT_EQ(ready(side()), c.outcome != Outcome::Allow)
            << "an allowed start clears the flag: " << c.url;
        const auto opened = sim->opened();
        if (c.outcome == Outcome::Browser) {
            ASSERT_EQ(opened.size(), opened_before + 1) << c.url;
            EXPECT_EQ(opened.back(), c.opened);
            EXPECT_TRUE(capture.contains(
                "INFO tovrel_lib::window: Intercepted external navigation, opening in system "
                "browser: " +
                c.logged + "\n"))
                << c.url;
        } else {
            EXPECT_EQ(opened.size(), opened_before) << c.url;
        }
        EXPECT_EQ(capture.contains("Blocked navigation with disallowed scheme or host: "),
                  c.outcome == Outcome::Block)
            << c.url;
    }
}

TEST_F(PanelTest, NewWindowsAreAlwaysDenied) {
    create();
    log::ScopedCapture capture;
    framework::NewWindowResponse external{}, blank{};
    on_main([&, h = handle()] {
        external = side_panel(h).on_sidepanel_new_window(h, "https://example.com/x");
        blank = side_panel(h).on_sidepanel_new_window(h, "about:blank");
    });
    EXPECT_EQ(external, framework::NewWindowResponse::Deny);
    EXPECT_EQ(blank, framework::NewWindowResponse::Deny);
    EXPECT_EQ(sim->opened(), std::vector<std::string>{"https://example.com/x"});
    EXPECT_TRUE(
        capture.contains("Opening requested new window in system browser: https://example.com/x"));
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib::window: Blocked new window request with disallowed scheme: "
        "about:<5 chars>"));
}

TEST(SidepanelPage, OriginAndPathDecideQueryAndFragmentDoNot) {
    const std::pair<std::string, bool> cases[] = {
        {kRelayPage, true},
        {kRelayPage + "?session=1#top", true},
        {"http://user@127.0.0.1:3847/sidepanel.html", false},
        {"http://:pw@127.0.0.1:3847/sidepanel.html", false},
        {"http://127.0.0.1:3848/sidepanel.html", false},
        {"http://localhost:3847/sidepanel.html", false},
        {"https://127.0.0.1:3847/sidepanel.html", false},
        {"http://127.0.0.1:3847/sidepanel.html/", false},
        {"::", false},
    };
    for (const auto& [uri, expected] : cases)
        EXPECT_EQ(is_sidepanel_page(uri, 3847), expected) << uri;
}

TEST_F(PanelTest, AFirstReadyLoadsTheRelayPageAndMakesThePanelReady) {
    ready_on(kRelayPort, "s\"e\\cret");
    flags().set_boot_pending(true);
    create();
    EXPECT_EQ(panel().url, "app://localhost/index.html") << "the boot page waits for READY";
    hand_off_hub_install(handle(), HubInstallRequest{"pkg", std::nullopt});

    log::ScopedCapture capture;
    const std::size_t mark = panel().evaluated.size();
    on_main([h = handle()] { navigate_to_start_page(h, kRelayPort); });
    EXPECT_EQ(panel().url, kRelayPage);
    EXPECT_TRUE(
        capture.contains("INFO tovrel_lib::window: WebView2 sidepanel navigation succeeded"));
    EXPECT_TRUE(ready(side()));
    const auto scripts = evaluated_since(mark);
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[0], relay_secret_script("s\"e\\cret", {kRelayPort}));
    EXPECT_NE(scripts[0].find(R"("s\"e\\cret")"), std::string::npos);
    EXPECT_EQ(scripts[1], window_state_script(SidepanelState{}));
    EXPECT_EQ(scripts[2], hub_install_script(HubInstallRequest{"pkg", std::nullopt}));
    EXPECT_FALSE(side().hub_install().pending);
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.find("cret"), std::string::npos) << line;

    // A second READY while nothing failed leaves the panel alone.
    const std::size_t after = panel().evaluated.size();
    on_main([h = handle()] {
        navigate_to_start_page(h, kRelayPort);
        recover_sidepanel_navigation(h, kRelayPort);
    });
    EXPECT_EQ(panel().evaluated.size(), after);
}

TEST_F(PanelTest, APortHeldByAnotherProcessGetsNeitherThePanelNorTheSecret) {
    const std::string why =
        "the socket listening on port 3847 belongs to another process than the sidecar";
    ready_on(kRelayPort, "s3cr3t");
    {
        std::lock_guard lock(mutex);
        squatter = why;
    }
    flags().set_boot_pending(true);
    create();
    auto on_ready = [&] {
        on_main([h = handle()] {
            navigate_to_start_page(h, kRelayPort);
            recover_sidepanel_navigation(h, kRelayPort);
            deliver_relay_secret(h, "s3cr3t");
        });
    };
    auto secret_evaluated = [&] {
        for (const auto& script : panel().evaluated) {
            if (script.find("s3cr3t") != std::string::npos) return true;
        }
        return false;
    };

    {
        log::ScopedCapture capture;
        on_ready();
        create();  // Show Sidebar retries, and is refused as well
        EXPECT_EQ(panel().url, "app://localhost/index.html");
        EXPECT_FALSE(ready(side()));
        EXPECT_FALSE(secret_evaluated());
        EXPECT_TRUE(capture.contains(
            "WARN tovrel_lib::window: Not loading the relay's page into the side panel: " + why));
        EXPECT_TRUE(flags().snapshot().sidepanel_navigation_failed)
            << "the next READY or show tries again";
    }

    // Once the sidecar holds its port, the next READY loads the page and hands the secret over.
    {
        std::lock_guard lock(mutex);
        squatter.reset();
    }
    on_ready();
    EXPECT_EQ(panel().url, kRelayPage);
    EXPECT_TRUE(ready(side()));
    EXPECT_TRUE(secret_evaluated());

    // A later delivery checks again.
    {
        std::lock_guard lock(mutex);
        squatter = why;
    }
    const std::size_t mark = panel().evaluated.size();
    log::ScopedCapture capture;
    on_main([h = handle()] { deliver_relay_secret(h, "an0ther"); });
    for (const auto& script : evaluated_since(mark))
        EXPECT_EQ(script.find("an0ther"), std::string::npos);
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib::window: Withholding the relay session secret from the sidepanel: " +
        why));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::all_of(asked_ports.begin(), asked_ports.end(),
                            [](std::uint16_t p) { return p == kRelayPort; }));
}

// The page starts loads of its own (a reload, a link, a new address) and the program starts
// them too; each one of the relay's origin is asked for only while the sidecar holds the port.
// A refused one sends the panel back to its boot page, as a later check that fails does while a
// page of that port is shown.
TEST_F(PanelTest, EveryLoadOfTheRelaysOriginPassesTheOwnerCheckFirst) {
    const std::string why =
        "the socket listening on port 3847 belongs to another process than the sidecar";
    const std::string boot = "app://localhost/index.html";
    const auto take_port = [&](std::optional<std::string> held_by) {
        std::lock_guard lock(mutex);
        squatter = std::move(held_by);
        asked_ports.clear();
    };
    const auto on_relay_page = [&] {
        take_port(std::nullopt);
        flags().set_navigation_failed(true);
        create();
        ASSERT_EQ(panel().url, kRelayPage);
        ASSERT_TRUE(ready(side()));
        ASSERT_FALSE(flags().snapshot().sidepanel_navigation_failed);
    };
    struct Case {
        std::string name;
        std::function<void(const framework::AppHandle&)> act;
        std::string logged;
    };
    const std::string refused =
        "WARN tovrel_lib::window: Not loading the relay's page into the "
        "side panel: ";
    const std::string left =
        "WARN tovrel_lib::window: The side panel leaves the relay's page "
        "for its boot page: ";
    const auto guard = [](std::string target) {
        return [target](const framework::AppHandle& h) {
            EXPECT_FALSE(side_panel(h).on_sidepanel_navigation(h, target));
        };
    };
    const Case cases[] = {
        {"a reload", guard(kRelayPage), refused},
        {"another page of the origin", guard("http://localhost:3847/other?x=1"), refused},
        {"the program's own load",
         [](const framework::AppHandle& h) {
             side_panel(h).flags().set_navigation_failed(true);
             recover_sidepanel_navigation(h, kRelayPort);
         },
         refused},
        {"a later check",
         [](const framework::AppHandle& h) { (void)relay_port_held(h, kRelayPort); }, left},
        {"a secret delivery", [](const framework::AppHandle& h) { deliver_relay_secret(h, "s"); },
         left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        on_relay_page();
        take_port(why);
        log::ScopedCapture capture;
        on_main([&, h = handle()] { c.act(h); });
        EXPECT_TRUE(capture.contains(c.logged + why));
        EXPECT_EQ(panel().url, boot);
        EXPECT_FALSE(ready(side()));
        EXPECT_TRUE(flags().snapshot().sidepanel_navigation_failed)
            << "the next READY or show tries again";
        std::lock_guard lock(mutex);
        EXPECT_FALSE(asked_ports.empty());
    }

    // On the boot page a failed check changes nothing, and a check of another port leaves the
    // relay's page alone.
    log::ScopedCapture capture;
    on_main([h = handle()] { (void)relay_port_held(h, kRelayPort); });
    EXPECT_FALSE(capture.contains("leaves the relay's page"));
    on_relay_page();
    take_port(why);
    on_main([h = handle()] { (void)relay_port_held(h, 4000); });
    EXPECT_EQ(panel().url, kRelayPage);
    EXPECT_TRUE(ready(side()));

    // Pages of other origins are not the relay's: their guard asks nobody about the port.
    take_port(why);
    on_main([h = handle()] {
        EXPECT_TRUE(side_panel(h).on_sidepanel_navigation(h, "app://localhost/index.html"));
        EXPECT_FALSE(side_panel(h).on_sidepanel_navigation(h, "http://127.0.0.1:9999/"));
    });
    std::lock_guard lock(mutex);
    EXPECT_TRUE(asked_ports.empty());
}

// Only the relay's page, shown after a load that passed the owner check, saves files, and only
// its own origin's (blobs it made included) while the sidecar still holds the port.
TEST_F(PanelTest, OnlyTheCheckedRelayPageSavesFilesOfItsOwnOrigin) {
    const std::string why = "held by another process";
    struct Case {
        std::string name;
        std::string shown;
        bool asked;  // the panel's navigation handler let the shown page in
        std::optional<std::string> squatted;
        std::string file;
        bool saved;
    };
    const std::string blob = "blob:http://127.0.0.1:3847/0b9d3c4e-5f2a-4c1b-9e8d-7a6b5c4d3e2f";
    const Case cases[] = {
        {"a file of the relay", kRelayPage, true, std::nullopt,
         "http://127.0.0.1:3847/export?as=csv", true},
        {"a blob the page made", kRelayPage, true, std::nullopt, blob, true},
        {"another host name", kRelayPage, true, std::nullopt, "http://localhost:3847/export",
         false},
        {"another port", kRelayPage, true, std::nullopt, "http://127.0.0.1:9999/export", false},
        {"a blob of another origin", kRelayPage, true, std::nullopt,
         "blob:http://127.0.0.1:9999/0b9d3c4e", false},
        {"a data address", kRelayPage, true, std::nullopt, "data:text/plain,x", false},
        {"a page the handler never let in", kRelayPage, false, std::nullopt,
         "http://127.0.0.1:3847/export", false},
        {"the port held by another", kRelayPage, true, why, "http://127.0.0.1:3847/export", false},
        {"the boot page", "app://localhost/index.html", true, std::nullopt,
         "http://127.0.0.1:3847/export", false},
    };
    create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            squatter.reset();
        }
        on_main([&, h = handle()] {
            if (c.asked) {
                (void)find_panel(h)->navigate(c.shown);
            } else {
                sim->show_unasked(std::string(kSidepanelLabel), c.shown);
            }
        });
        ASSERT_EQ(panel().url, c.shown);
        {
            std::lock_guard lock(mutex);
            squatter = c.squatted;
        }
        log::ScopedCapture capture;
        bool saved = false;
        on_main([&] {
            saved = sim->page_downloads(std::string(kSidepanelLabel),
                                        {c.file, framework::DownloadPhase::Requested, {}, false});
        });
        EXPECT_EQ(saved, c.saved);
        EXPECT_EQ(
            capture.contains("WARN tovrel_lib::window: Refused a download in the sidepanel: "),
            !c.saved);
    }
}

TEST_F(PanelTest, ARelayBackOnAnotherPortStillMakesThePanelReady) {
    ready_on(kRelayPort, "s3cr3t");
    flags().set_boot_pending(true);
    create();  // the observer is installed while the relay is on 3847
    ready_on(4000);
    log::ScopedCapture capture;
    const std::size_t mark = panel().evaluated.size();
    on_main([h = handle()] {
        navigate_to_start_page(h, 4000);
        recover_sidepanel_navigation(h, 4000);
    });
    EXPECT_EQ(panel().url, "http://127.0.0.1:4000/sidepanel.html");
    EXPECT_TRUE(capture.contains("WebView2 sidepanel navigation succeeded"));
    EXPECT_TRUE(ready(side()));
    const auto scripts = evaluated_since(mark);
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts[0], relay_secret_script("s3cr3t", {4000}));
}

TEST_F(PanelTest, TheObserverReportsOnlyTheRelayPagesOwnOutcome) {
    create();  // boot over: the new window goes straight to the relay page
    ASSERT_TRUE(ready(side()));
    auto load = [&](std::uint64_t generation, std::string url, std::uint64_t id,
                    std::optional<PageLoadOutcome> outcome) {
        on_main([=, &observers = side().navigation_observers()] {
            observers.on_page_load(generation, {url, PageLoadPhase::Started, id, {}});
            observers.on_page_load(generation, {url, PageLoadPhase::Finished, id, outcome});
        });
    };
    const PageLoadOutcome refused{PageLoadOutcome::Kind::Failed, 7, "Could not connect"};
    const PageLoadOutcome superseded{PageLoadOutcome::Kind::Cancelled, 0, ""};
    log::ScopedCapture capture;

    load(0, kRelayPage, 100, superseded);
    load(0, "http://127.0.0.1:3847/other.html", 101, refused);
    load(7, kRelayPage, 102, refused);  // a generation with no observer
    EXPECT_FALSE(flags().snapshot().sidepanel_navigation_failed);
    EXPECT_FALSE(capture.contains("navigation failed"));
    EXPECT_FALSE(capture.contains("navigation succeeded"));

    // A completion without its start (another navigation started since) says nothing either.
    on_main([&observers = side().navigation_observers()] {
        observers.on_page_load(0, {kRelayPage, PageLoadPhase::Started, 103, {}});
        observers.on_page_load(0, {kRelayPage, PageLoadPhase::Started, 104, {}});
        observers.on_page_load(0, {kRelayPage, PageLoadPhase::Finished, 103, PageLoadOutcome{}});
    });
    EXPECT_FALSE(capture.contains("navigation succeeded"));

    load(0, kRelayPage, 105, refused);
    EXPECT_TRUE(flags().snapshot().sidepanel_navigation_failed);
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib::window: WebView2 sidepanel navigation failed; READY or Show Sidebar will "
        "retry status=7"));

    // The next READY retries once; its success clears the failure.
    on_main([h = handle()] {
        navigate_to_start_page(h, kRelayPort);
        recover_sidepanel_navigation(h, kRelayPort);
    });
    EXPECT_TRUE(
        capture.contains("Sidepanel's last navigation failed; navigating it to " + kRelayPage));
    EXPECT_TRUE(capture.contains("WebView2 sidepanel navigation succeeded"));
    EXPECT_FALSE(flags().snapshot().sidepanel_navigation_failed);

    // The same through showing the existing window.
    load(0, kRelayPage, 106, refused);
    log::ScopedCapture shown;
    create();
    EXPECT_TRUE(shown.contains("Sidepanel's last navigation failed; navigating it to "));
    EXPECT_TRUE(shown.contains("WebView2 sidepanel navigation succeeded"));

    on_main([&observers = side().navigation_observers()] {
        observers.on_page_load(0, {kRelayPage, PageLoadPhase::Started, 107, {}});
        observers.on_page_load(0, {kRelayPage, PageLoadPhase::Finished, 107, std::nullopt});
    });
    EXPECT_TRUE(shown.contains(
        "ERROR tovrel_lib::windows_navigation::native: Could not read WebView2 navigation result"));
}

// A navigation to the relay page that cannot even be started is a failure like any other: the
// next READY or showing of the panel retries it, once.
TEST_F(PanelTest, ANavigationThatCannotStartIsRetriedByTheNextReadyOrShow) {
    struct Case {
        std::string_view name;
        bool boot_pending;
        std::function<void(const framework::AppHandle&)> first;
        std::string line;
        std::function<void(const framework::AppHandle&)> retry;
    };
    const auto ready = [](const framework::AppHandle& h) {
        navigate_to_start_page(h, kRelayPort);
        recover_sidepanel_navigation(h, kRelayPort);
    };
    const auto show = [](const framework::AppHandle& h) {
        show_or_create_sidepanel(h, kRelayPort);
    };
    const Case cases[] = {
        {"the first READY", true,
         [](const framework::AppHandle& h) { navigate_to_start_page(h, kRelayPort); },
         "WARN tovrel_lib::window: Could not navigate the starting page to Tovrel error=refused",
         ready},
        {"a window created after the boot", false, show,
         "ERROR tovrel_lib::window: Could not start the observed sidepanel navigation "
         "error=refused",
         show},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        on_main([h = handle()] {
            if (auto panel = find_panel(h)) (void)panel->destroy();
        });
        flags().set_navigation_failed(false);
        flags().set_boot_pending(c.boot_pending);
        if (c.boot_pending) create();
        log::ScopedCapture capture;
        sim->navigate_failures.fail_next("refused");
        on_main([&, h = handle()] { c.first(h); });
        EXPECT_TRUE(capture.contains(c.line));
        EXPECT_TRUE(flags().snapshot().sidepanel_navigation_failed);
        EXPECT_NE(panel().url, kRelayPage);

        on_main([&, h = handle()] { c.retry(h); });
        EXPECT_TRUE(capture.contains("Sidepanel's last navigation failed; navigating it to " +
                                     std::string(kRelayPage)));
        EXPECT_EQ(panel().url, kRelayPage);
        EXPECT_FALSE(flags().snapshot().sidepanel_navigation_failed);
    }
}

TEST_F(PanelTest, TheAddressALoadEndsAtDecidesWhetherItWasTheRelayPage) {
    create();
    // The engine may name, when a load starts, the page shown before or nothing at all.
    struct Case {
        std::string started, finished;
        bool reported;
    };
    const Case cases[] = {
        {"", kRelayPage, true},
        {kRelayPage, "http://127.0.0.1:3847/other.html", false},
        {kRelayPage, kRelayPage + "?again", true},
        {kRelayPage, "", true},
        {"", "", false},
    };
    std::uint64_t id = 200;
    for (const auto& c : cases) {
        log::ScopedCapture capture;
        ++id;
        on_main([&] {
            side().navigation_observers().on_page_load(0,
                                                       {c.started, PageLoadPhase::Started, id, {}});
            side().navigation_observers().on_page_load(
                0, {c.finished, PageLoadPhase::Finished, id, PageLoadOutcome{}});
        });
        EXPECT_EQ(capture.contains("WebView2 sidepanel navigation succeeded"), c.reported)
            << '"' << c.started << "\" then \"" << c.finished << '"';
    }
}

TEST(PageBridges, ScriptsCarryEveryValueAsALiteral) {
    EXPECT_EQ(host_language({}), "en");
    EXPECT_EQ(host_language({"pt-BR", "en"}), "pt-BR");
    const std::string odd = "x'\\\n\u2028y";
    const auto script = build_initialization_script({}, std::nullopt, odd, {3847}, std::nullopt);
    EXPECT_NE(script.find(R"(window.__tovrelHostLanguage = "x'\\\n\u2028y";)"), std::string::npos);
    EXPECT_EQ(script.find("__TovrelSetRelaySessionSecret("), std::string::npos)
        << "without a secret the setter is only defined";
    const auto with_secret =
        build_initialization_script({}, std::string("k"), "en", {3847}, std::nullopt);
    EXPECT_NE(with_secret.find("\n    " + relay_secret_script("k", {3847}) + "\n})();"),
              std::string::npos);
    EXPECT_EQ(
        window_state_json(SidepanelState{}),
        R"({"alwaysOnBottom":false,"alwaysOnTop":true,"mode":"docked-right","pushEnabled":false})");
    SidepanelState other;
    other.mode = SidepanelMode::DockedLeft;
    other.push_enabled = true;
    EXPECT_EQ(
        window_state_json(other),
        R"({"alwaysOnBottom":false,"alwaysOnTop":true,"mode":"docked-left","pushEnabled":true})");
    EXPECT_EQ(
        relay_secret_script("k", {3847, 3848}),
        R"(if (["http://127.0.0.1:3847","http://localhost:3847","https://127.0.0.1:3847",)"
        R"("https://localhost:3847","http://127.0.0.1:3848","http://localhost:3848",)"
        R"("https://127.0.0.1:3848","https://localhost:3848"].indexOf(window.location.origin))"
        R"( >= 0) window.__TovrelSetRelaySessionSecret("k");)");
}

}  // namespace
}  // namespace tovrel::window
