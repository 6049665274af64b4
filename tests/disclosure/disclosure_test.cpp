#include "disclosure/disclosure.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/sim/sim_system_facts.hpp"

namespace tovrel::disclosure {
namespace {

TEST(HostDisclosure, TheFirstStoredDisclosureStays) {
    reset_globals_for_tests();
    log::ScopedCapture capture;
    EXPECT_EQ(host_disclosure(), std::nullopt);
    const HostDisclosure first{"windows", {"a"}, {}};
    set_host_disclosure(first);
    EXPECT_TRUE(capture.lines().empty());
    set_host_disclosure(HostDisclosure{"linux", {}, {}});
    EXPECT_EQ(host_disclosure(), first);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find(" WARN tovrel_lib::disclosure: admission: host disclosure "
                                      "was already set; keeping the first"),
              std::string::npos);
    reset_globals_for_tests();
}

TEST(HostDisclosure, EnvironmentPairsAreCompactJsonInOrder) {
    const HostDisclosure host{
        "windows", {"browser.tabs", "computer.use"}, {{"webview", "120.0.1"}, {"os", "10.0"}}};
    const std::vector<std::pair<std::string, std::string>> expected{
        {"TOVREL_HOST_PLATFORM", "windows"},
        {"TOVREL_HOST_CAPABILITIES", R"(["browser.tabs","computer.use"])"},
        {"TOVREL_HOST_VERSIONS", R"({"os":"10.0","webview":"120.0.1"})"},
    };
    EXPECT_EQ(host_env_vars(host), expected);
    EXPECT_EQ(host_env_vars(HostDisclosure{"linux", {}, {}})[1].second, "[]");
    EXPECT_EQ(host_env_vars(HostDisclosure{"linux", {}, {}})[2].second, "{}");
    EXPECT_EQ(versions_debug(host.versions), R"({"os": "10.0", "webview": "120.0.1"})");
}

TEST(HostDisclosure, NamesThePlatformOfThePort) {
    const platform::sim::SimSystemFacts facts;
    EXPECT_EQ(build_host_disclosure(facts), (HostDisclosure{"windows", {}, {}}));
}

}  // namespace
}  // namespace tovrel::disclosure
