/*
 * Follows the host's disclosure from its sources to the strings handed on. Capability ids come
 * from manifests, whose permission sets are expanded recursively and prefixed with the platform
 * word; versions come from system facts and are filtered before use. Both end up in a
 * HostDisclosure, which is written out as environment pairs. The tests use the compiled manifests
 * for the whole list, and small hand-built manifests for the resolution rules and their error
 * texts.
 */
#include "disclosure/disclosure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "base/log.hpp"
#include "platform/sim/sim_system_facts.hpp"

namespace tovrel::disclosure {
namespace {

TEST(HostDisclosure, EnvironmentPairsAreCompactJsonInOrder) {
    // The versions are given with webview first, yet the JSON below has os first: keys come out
    // sorted, while the capability array keeps the order it was given.
    const HostDisclosure host{
        "windows", {"browser.tabs", "computer.use"}, {{"webview", "120.0.1"}, {"os", "10.0"}}};
    const std::vector<std::pair<std::string, std::string>> expected{
        {"TOVREL_HOST_PLATFORM", "windows"},
        {"TOVREL_HOST_CAPABILITIES", R"(["browser.tabs","computer.use"])"},
        {"TOVREL_HOST_VERSIONS", R"({"os":"10.0","webview":"120.0.1"})"},
    };
    EXPECT_EQ(host_env_vars(host), expected);
    // Index 1 is the capability pair and index 2 the versions pair. With nothing to disclose both
    // are still present and hold valid empty JSON.
    EXPECT_EQ(host_env_vars(HostDisclosure{"linux", {}, {}})[1].second, "[]");
    EXPECT_EQ(host_env_vars(HostDisclosure{"linux", {}, {}})[2].second, "{}");
    // The debug form differs from the environment form only in the blank after each colon and
    // comma.
    EXPECT_EQ(versions_debug(host.versions), R"({"os": "10.0", "webview": "120.0.1"})");
}

TEST(HostDisclosure, CompiledManifestsGiveTheFullSortedIdList) {
    const platform::sim::SimSystemFacts facts;
    const auto host = build_host_disclosure(facts);
    EXPECT_EQ(host.platform, "windows");
    // An exact count, so a manifest change that adds or removes an id must also change this number
    // and the one in the platform test below.
    ASSERT_EQ(host.capabilities.size(), 194u);
    EXPECT_TRUE(std::is_sorted(host.capabilities.begin(), host.capabilities.end()));
    // is_sorted accepts equal neighbours, so this second check is what rules out duplicates. The
    // order is also a precondition of the binary search in has.
    EXPECT_EQ(std::adjacent_find(host.capabilities.begin(), host.capabilities.end()),
              host.capabilities.end());
    const auto has = [&](std::string_view id) {
        return std::binary_search(host.capabilities.begin(), host.capabilities.end(), id);
    };
    for (std::string_view id :
         {"windows:command.BROWSER_REGISTER", "windows:event.WINDOW_CONTROL",
          "windows:event.WINDOW_CONTROL.pebble_stash_right", "windows:plugin.shell.allow-open",
          "windows:plugin.core.window.default", "windows:callback.__TovrelSetRelaySessionSecret",
          "windows:global.__TovrelSetRelaySessionSecret", "windows:global.__TOVREL__",
          "windows:command.get_app_build"}) {
        EXPECT_TRUE(has(id)) << id;
    }
    // Callbacks sort first, then commands, events, globals and plugins.
    EXPECT_TRUE(host.capabilities.front().starts_with("windows:callback."));
    EXPECT_TRUE(host.capabilities.back().starts_with("windows:plugin."));
    EXPECT_FALSE(has("windows:plugin.allow-pick-files"));
    EXPECT_FALSE(has("windows:command.LIST_MCP_SERVERS"));

    const auto lists = capability_lists("windows");
    EXPECT_EQ(lists.resolved_permissions.size(), 132u);
    const auto colons =
        std::count_if(lists.resolved_permissions.begin(), lists.resolved_permissions.end(),
                      [](const std::string& id) { return id.contains(':'); });
    // The remaining 132 - 126 = 6 ids carry no plugin prefix.
    EXPECT_EQ(colons, 126);
}

TEST(HostDisclosure, BrowserRegisterIsDisclosedOnEveryPlatformLinuxIncluded) {
    // The host sends it at READY on Linux as well.
    for (const std::string word : {"windows", "linux", "Linux", "macos"}) {
        // The word is used as the prefix exactly as given, capitals included, so "Linux" and
        // "linux" give different ids but equally many.
        const auto ids = capability_ids(word, capability_lists(word));
        EXPECT_EQ(ids.size(), 194u) << word;
        EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), word + ":command.BROWSER_REGISTER"))
            << word;
        EXPECT_TRUE(ids.front().starts_with(word + ":")) << word;
    }
}

// A manifest document of one plugin "p" with the given sets, and "__app-acl__".
std::string manifests_with(const std::string& sets, const std::string& extra = "") {
    // The text of sets goes between the braces of p's permission_sets and may be empty. The text
    // of extra follows the closed entry of p, so it has to bring its own leading comma.
    return R"({"__app-acl__":{"default_permission":{"permissions":["allow-x"]},"permissions":{"allow-x":{}},"permission_sets":{}},)"
           R"("shell":{"default_permission":{"permissions":["allow-open"]},"permissions":{"allow-open":{}},"permission_sets":{}},)"
           R"("p":{"default_permission":{"permissions":[]},"permissions":{"leaf":{}},"permission_sets":{)" +
           sets + "}}" + extra + "}";
}

// Sets s0 -> s1 -> ... -> s<n>, where s<n> holds the plain permission "leaf".
std::string chain(int n) {
    // For n = 1 this gives s0 holding "s1" and s1 holding "leaf". The members have no prefix and
    // are looked up in the plugin that owns the set.
    std::string sets;
    for (int i = 0; i < n; ++i) {
        sets += "\"s" + std::to_string(i) + "\":{\"permissions\":[\"s" + std::to_string(i + 1) +
                "\"]},";
    }
    return sets + "\"s" + std::to_string(n) + "\":{\"permissions\":[\"leaf\"]}";
}

TEST(HostDisclosure, ResolutionRulesAndTheirErrors) {
    struct Case {
        std::string capability;
        std::string manifests;
        // A list is the exact result. A string is the start of the expected error, and an empty
        // string only asks that resolution succeeds.
        std::variant<std::vector<std::string>, std::string> expected;
    };
    // In the first case "default" without a prefix is looked up in __app-acl__ and gives allow-x,
    // and "shell:default" gives shell:allow-open; the default ids themselves stay in the sorted
    // result. In the second, p:a names itself and p:b, and p:b names p:a again: the cycle ends and
    // each id appears once. In the chain cases leaf lies 16 steps below p:s0 with chain(15), and
    // 17 steps, one too many, with chain(16).
    const std::vector<Case> cases = {
        {R"({"permissions":["shell:default","default"]})", manifests_with(""),
         std::vector<std::string>{"allow-x", "default", "shell:allow-open", "shell:default"}},
        {R"({"permissions":[{"identifier":"p:a"}]})",
         manifests_with(R"("a":{"permissions":["a","b"]},"b":{"permissions":["p:a","leaf"]})"),
         std::vector<std::string>{"p:a", "p:b", "p:leaf"}},
        // The capability entry is depth 0, s0 depth 1: s15 at depth 16 still resolves, and its
        // member at depth 17 does not.
        {R"({"permissions":["p:s0"]})", manifests_with(chain(15)), std::string()},
        {R"({"permissions":["p:s0"]})", manifests_with(chain(16)),
         std::string("permission p:leaf nests too deeply")},
        {R"({"permissions":["q:default"]})", manifests_with(""),
         std::string("no ACL manifest for plugin q (q:default)")},
        {R"({"permissions":["p:a"]})", manifests_with(R"("a":{"permissions":["leaf",7]})"),
         std::string("p:a: a member is not a string")},
        {R"({"permissions":["p:nothing"]})", manifests_with(""),
         std::string("p:nothing is neither a permission nor a set in the p manifest")},
        {R"({"permissions":[{"id":"x"}]})", manifests_with(""),
         std::string(R"(capability permission {"id":"x"} has no identifier)")},
        {R"({"permissions":{}})", manifests_with(""),
         std::string("capability has no permissions array")},
        {R"({"permissions":[]})", "{", std::string("acl manifests: ")},
        {"[", manifests_with(""), std::string("capability: ")},
    };
    for (const auto& c : cases) {
        const auto got = resolve_capability_permissions(c.capability, c.manifests);
        if (const auto* ids = std::get_if<std::vector<std::string>>(&c.expected)) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(got.has_value()) << c.capability << " " << got.error();
            EXPECT_EQ(*got, *ids) << c.capability;
        } else {
            const auto& error = std::get<std::string>(c.expected);
            if (error.empty()) {
                EXPECT_TRUE(got.has_value()) << c.manifests << " " << got.error();
                continue;
            }
            ASSERT_FALSE(got.has_value()) << c.capability;
            // Compared by prefix because for malformed JSON the parser's own message follows
            // "capability: " or "acl manifests: ".
            EXPECT_TRUE(got.error().starts_with(error)) << got.error();
        }
    }
    // The first of two paths to one id decides: reached at depth 17 it fails even though a
    // shorter path reached it first.
    const auto both = resolve_capability_permissions(R"({"permissions":["p:leaf","p:s0"]})",
                                                     manifests_with(chain(16)));
    // The direct entry has already accepted p:leaf when the chain reaches it again, so the depth
    // limit must be tested before the check for ids already seen.
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error(), "permission p:leaf nests too deeply");
}

TEST(HostDisclosure, VersionsKeepOnlyDottedValuesAndWarnForUnreadableOnes) {
    struct Case {
        std::expected<std::string, std::string> webview;
        std::expected<std::string, std::string> os;
        std::map<std::string, std::string> expected;
        // Only a failed read warns. A value that was read but is malformed, such as "120.0.beta"
        // or "10..1", is left out silently, and one bad value does not remove the other.
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"120.0.2210.91",
         "10.0.19045.3803",
         {{"os", "10.0.19045.3803"}, {"webview", "120.0.2210.91"}},
         {}},
        {"120.0.beta", "10.0.19045.3803", {{"os", "10.0.19045.3803"}}, {}},
        {"1234567890.1", "10..1", {}, {}},
        {std::unexpected("no runtime"),
         std::unexpected("Windows version unreadable from the registry"),
         {},
         {"admission: webview version unreadable (no runtime); not disclosed",
          "admission: Windows version unreadable from the registry; windows:os not disclosed"}},
    };
    for (const auto& c : cases) {
        platform::sim::SimSystemFacts facts;
        facts.webview = c.webview;
        facts.os = c.os;
        // Made anew for each case and before the call, so it holds only the lines of that call.
        log::ScopedCapture capture;
        EXPECT_EQ(read_host_versions("windows", facts), c.expected);
        // Has to stop the test on a mismatch, since the loop below indexes the captured lines by
        // the expected count.
        ASSERT_EQ(capture.lines().size(), c.warnings.size());
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            // Searched for inside the line because other text may stand before the level.
            EXPECT_NE(capture.lines()[i].find(" WARN tovrel_lib::disclosure: " + c.warnings[i]),
                      std::string::npos)
                << capture.lines()[i];
        }
    }
    EXPECT_EQ(host_env_vars(HostDisclosure{"windows", {}, versions_record({}, {})})[2].second,
              "{}");
}

}  // namespace
}  // namespace tovrel::disclosure
