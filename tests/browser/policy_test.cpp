// The tab URL policy, through the real URL parser.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "browser/browser.hpp"
#include "platform/sim/sim_system_facts.hpp"

namespace tovrel::browser {
namespace {

// Checks which addresses a built-in browser tab may reach, at each point where that is decided:
// the requested URL, a navigation inside the tab, a lookup of the host name and the connection
// itself. Most tests build a TabUrlPolicy from relay ports, machine addresses and host names, then
// hand it to the deciding function with a URL or address. A relay refusal needs both a relay port
// and a host that means this machine, so many cases differ from a refused one in just one of the
// two. Refusals in navigation, popups and downloads are also checked through the captured log.
constexpr std::string_view kRelay = "The built-in browser does not open the app's own relay";

// Fills the first four bytes and leaves the other twelve zero; the family keeps its default.
platform::IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    platform::IpAddress address;
    address.bytes = {a, b, c, d};
    return address;
}

platform::IpAddress v6(std::array<std::uint8_t, 16> bytes) {
    return {platform::IpAddress::Family::V6, bytes};
}

// The policy most tests share: relay ports 3847 and 3848, three machine addresses, the DNS name
// "ws.lan" and no origin of the app's own. From that one name the policy also covers "ws" and
// "ws.local".
TabUrlPolicy relay_policy() {
    std::vector<platform::IpAddress> addresses{
        v4(192, 168, 1, 20), v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}),
        // An IPv4-mapped address is held as the IPv4 address it maps.
        v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7})};
    return new_tab_policy({3847, 3848}, addresses, "ws.lan", std::nullopt);
}

// The decision rests on the parsed host, so different spellings of one address must end alike.
// 2130706433 is 127 * 2^24 + 1 and 0x7f.1 is hex with a short tail; both parse to 127.0.0.1.
// Fullwidth letters and digits, upper case and a trailing dot are normalised too. Names below
// .localhost are refused on any port, plain localhost just on a relay port. "about:blank" passes
// only in that exact form, without a fragment.
TEST(TabUrlPolicy, DecidesEachUrlByItsParsedForm) {
    struct Case {
        std::string url;
        std::string refusal;  // empty: allowed
    };
    const std::vector<Case> cases{
        {"about:blank", ""},
        {"about:blank#x", "The built-in browser opens only http(s) pages, not about: URLs"},
        {"file:///etc/passwd", "The built-in browser opens only http(s) pages, not file: URLs"},
        {"javascript:alert(1)",
         "The built-in browser opens only http(s) pages, not javascript: URLs"},
        {"http://app.localhost/",
         "The built-in browser does not open app-internal hosts (app.localhost)"},
        {"https://x.localhost:8443/",
         "The built-in browser does not open app-internal hosts (x.localhost)"},
        {"http://x.localhost./",
         "The built-in browser does not open app-internal hosts (x.localhost)"},
        {"http://localhost:3847/", std::string(kRelay)},
        {"http://localhost.:3847/", std::string(kRelay)},
        {"http://LOCALHOST:3847/x?y", std::string(kRelay)},
        {"http://127.0.0.5:3847/", std::string(kRelay)},
        {"http://0.0.0.0:3848/", std::string(kRelay)},
        {"https://[::1]:3847/", std::string(kRelay)},
        {"http://[::]:3847/", std::string(kRelay)},
        {"http://[::ffff:127.0.0.1]:3847/", std::string(kRelay)},
        {"http://2130706433:3847/", std::string(kRelay)},
        {"http://0x7f.1:3847/", std::string(kRelay)},
        {"http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54:3847/",
         std::string(kRelay)},
        {"http://\uff11\uff12\uff17\u3002\uff10\u3002\uff10\u3002\uff11:3847/",
         std::string(kRelay)},
        {"http://192.168.1.20:3847/", std::string(kRelay)},
        {"http://[fe80::42]:3848/", std::string(kRelay)},
        {"http://10.0.0.7:3847/", std::string(kRelay)},
        {"http://[::ffff:192.168.1.20]:3847/", std::string(kRelay)},
        {"http://ws:3847/", std::string(kRelay)},
        {"http://WS.local:3847/", std::string(kRelay)},
        {"http://ws.lan.:3848/", std::string(kRelay)},
        // Not a relay port: the user's own development servers stay reachable.
        {"http://localhost:8080/", ""},
        {"http://127.0.0.1/", ""},
        {"http://192.168.1.20:8080/", ""},
        {"http://ws.lan/", ""},
        {"https://example.com:3847/", ""},
        {"http://192.168.1.21:3847/", ""},
    };
    const auto policy = relay_policy();
    for (const auto& c : cases) {
        auto decided = tab_url_policy(c.url, policy);
        if (c.refusal.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not read on
            // an allowed URL.
            EXPECT_TRUE(decided) << c.url << ": " << decided.error();
        } else {
            // Has to be an ASSERT: reading error() from a result that holds no error is undefined.
            ASSERT_FALSE(decided) << c.url << " was allowed";
            EXPECT_EQ(decided.error(), c.refusal) << c.url;
        }
    }
}

// The parser's own reason stands between the parentheses and is left open, so a change in its
// wording does not break the test.
TEST(TabUrlPolicy, TextThatIsNoUrlNamesTheParserAndTheText) {
    auto decided = tab_url_policy("not a url", relay_policy());
    ASSERT_FALSE(decided);
    EXPECT_TRUE(decided.error().starts_with("Not a valid URL (")) << decided.error();
    EXPECT_TRUE(decided.error().ends_with("): not a url")) << decided.error();
}

// An origin is scheme, host and port. The path and query differ here and the host is in upper
// case, yet the URL is refused; http on the same host and port is another origin and is allowed.
// The message names the origin, not the requested URL.
TEST(TabUrlPolicy, TheAppsOwnOriginIsRefusedOnEveryPath) {
    auto policy = new_tab_policy({3847}, std::vector<platform::IpAddress>{}, std::nullopt,
                                 app_own_url("https://app.example:8443/index.html"));
    auto decided = tab_url_policy("https://APP.example:8443/other?q=1", policy);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error(),
              "The built-in browser does not open the app's own pages (https://app.example:8443)");
    EXPECT_TRUE(tab_url_policy("http://app.example:8443/", policy));
    // A frontend served from packaged files has no URL and no origin to refuse.
    EXPECT_FALSE(app_own_url("../dist"));
}

// The name is trimmed, lower-cased and freed of trailing dots, then gives its first label, that
// label with ".local", and the full name if it is neither of these. So " ws.lan " gives three
// aliases and "box.local" two, without a duplicate. An empty first label gives none, as an empty
// alias would be no host name.
TEST(TabUrlPolicy, HostNameAliases) {
    using V = std::vector<std::string>;
    EXPECT_EQ(host_name_aliases("WORKSTATION."), (V{"workstation", "workstation.local"}));
    EXPECT_EQ(host_name_aliases(" ws.lan "), (V{"ws", "ws.local", "ws.lan"}));
    EXPECT_EQ(host_name_aliases("box.local"), (V{"box", "box.local"}));
    EXPECT_EQ(host_name_aliases(".lan"), V{});
    EXPECT_EQ(host_name_aliases("..."), V{});
}

TEST(TabUrlPolicy, AFailedAddressListingIsLoggedAndTheLoopbackRulesStillHold) {
    log::ScopedCapture capture;
    platform::sim::SimSystemFacts facts;
    facts.addresses = std::unexpected("no netlink socket");
    facts.dns_host_name = std::nullopt;
    const auto policy = build_tab_policy(facts, {3847}, std::nullopt);
    EXPECT_TRUE(capture.contains(
        "WARN tovrel_lib::browser: Could not list this machine's addresses for the tab policy: "
        "no netlink socket"));
    EXPECT_TRUE(policy.machine_addresses.empty());
    EXPECT_TRUE(policy.host_aliases.empty());
    EXPECT_EQ(tab_url_policy("http://127.0.0.1:3847/", policy).error(), kRelay);
    EXPECT_EQ(tab_url_policy("http://localhost:3847/", policy).error(), kRelay);
    EXPECT_TRUE(tab_url_policy("http://192.168.1.20:3847/", policy));
}

// Navigation is wider than tab_url_policy, since frames inside a page load data:, blob: and
// about:srcdoc documents of their own. The relay and other schemes such as ftp: stay blocked.
TEST(TabNavigation, FramesOwnDocumentsPassAndTheRelayIsBlockedAndLogged) {
    log::ScopedCapture capture;
    const auto policy = relay_policy();
    for (const char* url : {"data:text/html,<p>x</p>", "blob:https://example.com/1234",
                            "about:srcdoc", "about:blank", "https://example.com/"}) {
        EXPECT_TRUE(on_tab_navigation(policy, url)) << url;
    }
    // Logged in the program's URL form: no user info, the query and fragment as lengths.
    const std::pair<std::string, std::string> refused[] = {
        {"http://127.0.0.1:3847/sidepanel.html", "http://127.0.0.1:3847/sidepanel.html"},
        {"about:srcdoc#x", "about:<6 chars>"},
        {"http://[", "<8 bytes that are no URL>"},
        {"ftp://user:pw@example.com/a?token=t0k3n#f", "ftp://example.com/a?<11 chars>#<1 chars>"},
        {"http://u:p@localhost:3847/x?k=v", "http://localhost:3847/x?<3 chars>"},
    };
    for (const auto& [url, logged] : refused) {
        EXPECT_FALSE(on_tab_navigation(policy, url)) << url;
        // The newline at the end pins the end of the log line: any text after the logged URL would
        // make the match fail.
        EXPECT_TRUE(capture.contains(
            "WARN tovrel_lib::browser: Blocked a built-in browser navigation: " + logged + "\n"))
            << url;
    }
    // Looks through the whole capture and not just the expected lines, so a second line that leaks
    // the token or password is caught too.
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("t0k3n"), std::string::npos) << line;
        EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
    }
}

// A page chooses its popup URLs, so their length must not set the size of the log. Over 200,000
// characters have to shrink to a line below 4,296, where the 200 leave room for the message around
// the URL, with a note that bytes were left out.
TEST(TabNavigation, AVeryLongUrlIsCutInTheLog) {
    log::ScopedCapture capture;
    const std::string url =
        "https://example.com/" + std::string(200'000, 'p') + "?" + std::string(1000, 'q');
    EXPECT_EQ(deny_tab_popup(url), framework::NewWindowResponse::Deny);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_LT(capture.lines()[0].size(), 4096u + 200u);
    EXPECT_NE(capture.lines()[0].find("bytes left out"), std::string::npos);
}

TEST(TabConnections, NoConnectionReachesARelayPortOnThisMachine) {
    const auto policy = relay_policy();
    struct Case {
        platform::IpAddress address;
        std::uint16_t port;
        bool allowed;
    };
    const Case cases[] = {
        {v4(127, 0, 0, 1), 3847, false},
        {v4(127, 9, 8, 7), 3848, false},
        {v4(0, 0, 0, 0), 3847, false},
        {v4(192, 168, 1, 20), 3847, false},  // this machine's LAN address
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 3847, false},
        {v6({}), 3847, false},
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), 3847, false},
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7}), 3847, false},
        {v4(127, 0, 0, 1), 8080, true},      // a development server on another port
        {v4(93, 184, 216, 34), 3847, true},  // someone else's machine
        {v4(192, 168, 1, 21), 3847, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allow_tab_connection(policy, c.address, c.port), c.allowed)
            << int(c.address.bytes[0]) << "." << int(c.address.bytes[15]) << ":" << c.port;
    }
}

// The agent's URLs by name: a name that resolves to this machine is refused on a relay port as
// its addresses are; one that resolves elsewhere, or not at all, is left to the proxy.
TEST(TabConnections, TheAgentsNamesOnARelayPortAreLookedUp) {
    const auto policy = relay_policy();
    platform::sim::SimSystemFacts facts;
    // The simulated name lookup. "lan.test" lists a foreign address first and this machine's
    // second, so a check that stopped at the first address would let it through.
    facts.resolved = {{"relay.test", {v4(127, 0, 0, 1)}},
                      {"lan.test", {v4(93, 184, 216, 34), v4(192, 168, 1, 20)}},
                      {"v6.test", {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}},
                      {"elsewhere.test", {v4(93, 184, 216, 34)}}};
    struct Case {
        std::string url;
        bool refused;
    };
    const Case cases[] = {
        {"http://relay.test:3847/api/open-url", true},
        {"https://RELAY.test.:3848/", true},
        {"http://lan.test:3847/", true},  // one of its addresses is this machine's
        {"http://v6.test:3848/", true},
        {"http://relay.test:8080/", false},  // not a relay port: nothing is looked up
        {"http://elsewhere.test:3847/", false},
        {"http://unknown.test:3847/", false},  // does not resolve: the proxy judges it later
        {"http://127.0.0.2:3847/", false},     // literals are tab_url_policy's
    };
    for (const auto& c : cases) {
        const auto parsed = url::parse(c.url);
        ASSERT_TRUE(parsed) << c.url;
        const auto verdict = refuse_names_of_this_machine(*parsed, policy, facts);
        EXPECT_EQ(!verdict, c.refused) << c.url;
        if (!verdict) {
            EXPECT_EQ(verdict.error(), kRelay) << c.url;
        }
    }
}

// A download is refused when it is requested, by returning false. The later Finished call returns
// true and logs nothing, which is why two lines are expected for three calls.
TEST(TabNavigation, PopupsAndDownloadsAreRefusedWithOneLineEach) {
    log::ScopedCapture capture;
    EXPECT_EQ(deny_tab_popup("https://ads.example/"), framework::NewWindowResponse::Deny);
    EXPECT_FALSE(refuse_tab_download({"https://example.com/file.zip",
                                      framework::DownloadPhase::Requested, std::nullopt, false}));
    EXPECT_TRUE(refuse_tab_download(
        {"https://example.com/file.zip", framework::DownloadPhase::Finished, std::nullopt, false}));
    EXPECT_EQ(capture.lines().size(), 2u);
    EXPECT_TRUE(
        capture.contains("WARN tovrel_lib::browser: Denied a popup from a built-in browser tab: "
                         "https://ads.example/"));
    EXPECT_TRUE(
        capture.contains("WARN tovrel_lib::browser: Refused a download in a built-in "
                         "browser tab: https://example.com/file.zip"));
}

// The directory lies beside the app's folder and not inside it. With a trailing slash a path has
// an empty file name, so the slash must be dropped before the suffix is added; otherwise
// ".browser-tabs" would become a folder inside the app's own.
TEST(TabDataDirectory, IsASiblingNamedAfterTheAppsFolder) {
    EXPECT_EQ(tab_data_directory("/home/u/.local/share/com.tovrel.desktop"),
              std::filesystem::path("/home/u/.local/share/com.tovrel.desktop.browser-tabs"));
    EXPECT_EQ(tab_data_directory("/home/u/.local/share/com.tovrel.desktop/"),
              std::filesystem::path("/home/u/.local/share/com.tovrel.desktop.browser-tabs"));
}

}  // namespace
}  // namespace tovrel::browser
