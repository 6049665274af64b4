/*
 * Checks two readers of Linux system text, the GTK dark theme rule and the route table parser, on
 * literal input. One last test asks the running machine for its adapters, and so relies only on
 * the loopback adapter.
 */
#include <gtest/gtest.h>

#include "platform/linux/gtk_theme.hpp"
#include "platform/linux/net_info.hpp"

namespace tovrel::platform::linux_os {
namespace {

TEST(GtkThemeRule, DarkOnlyWhenTheVariableOrTheSettingsSaySo) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> ini;
        bool dark;
    };
    const std::string prefer = "[Settings]\ngtk-application-prefer-dark-theme=true\n";
    // The preference key or a theme name ending in "-dark" is enough, but only under [Settings].
    // Text that is no key file counts as no preference.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false},
        {std::nullopt, prefer, true},
        {std::nullopt, "[Settings]\ngtk-application-prefer-dark-theme=1\n", true},
        {std::nullopt, "[Settings]\ngtk-application-prefer-dark-theme=0\n", false},
        {std::nullopt, "[Settings]\ngtk-theme-name=Adwaita-dark\n", true},
        {std::nullopt, "[Settings]\ngtk-theme-name=Adwaita\n", false},
        {std::nullopt, "[Other]\ngtk-theme-name=Adwaita-dark\n", false},
        {std::nullopt, "not a key file [", false},
        {"Adwaita:dark", std::nullopt, true},
        {"Adwaita-dark", std::nullopt, true},
        {"Adwaita", prefer, false},  // the variable wins
        {"", prefer, true},          // an empty variable is no variable
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gtk_prefers_dark(c.variable, c.ini), c.dark)
            << c.variable.value_or("<unset>") << " / " << c.ini.value_or("<none>");
    }
}

TEST(RouteTable, DefaultRoutesByNameInTableOrder) {
    // A default route is a row with destination 00000000. wlan0's first row is a plain network
    // route, so eth0 comes first; its second default row adds no duplicate, and the "broken" row
    // is skipped.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "broken\n"
        "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0200A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n";
    EXPECT_EQ(default_route_names(table), (std::vector<std::string>{"eth0", "wlan0"}));
    EXPECT_TRUE(default_route_names("").empty());
}

TEST(RouteTable, TheAdapterAnswersFromThisMachine) {
    // Whatever the machine, the loopback adapter is listed with 127.0.0.1.
    LinuxNetInfo net;
    auto adapters = net.adapters();
    ASSERT_TRUE(adapters) << adapters.error();
    const auto lo = std::find_if(adapters->begin(), adapters->end(),
                                 [](const NetAdapter& a) { return a.name == "lo"; });
    ASSERT_NE(lo, adapters->end());
    EXPECT_NE(lo->index, 0u);
    EXPECT_EQ(lo->ipv4.front(), (Ipv4Address{127, 0, 0, 1}));
    // A route file that cannot be read is an error, unlike an empty table, which gives an empty
    // list.
    EXPECT_FALSE(LinuxNetInfo("/nonexistent/route").default_route_interfaces());
}

}  // namespace
}  // namespace tovrel::platform::linux_os
