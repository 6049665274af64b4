/*
 * Checks how a snapshot of the relay and facts about the host become the tray's menu, its icon and
 * its single text lines. Two tests compare the whole menu, once with defaults and once with nearly
 * everything set; the others vary one line at a time. Some of them pick items by position, so
 * adding or moving a menu entry means changing those indexes too. The times and addresses are
 * passed in, which keeps the results independent of the machine.
 */
#include <gtest/gtest.h>

#include "tray/tray.hpp"

namespace tovrel::tray {
namespace {

using framework::MenuItem;

// The id is set afterwards, because MenuItem::submenu takes just the text and the children.
MenuItem sub(std::string id, std::string text, std::vector<MenuItem> children) {
    auto item = MenuItem::submenu(std::move(text), std::move(children));
    item.id = std::move(id);
    return item;
}

// The menu's fixed tail, from "open_browser_https" on.
std::vector<MenuItem> tail(bool https_enabled, std::string cert) {
    // These 16 items follow the 15 of the head, so they start at index 15 of the menu and the
    // certificate line is at 24. The HTTPS flag affects the first item alone; the certificate text
    // is given by the caller.
    return {MenuItem::item("open_browser_https", "Open in Browser (HTTPS)", https_enabled),
            MenuItem::item("open_browser_http", "Open in Browser (HTTP)"),
            MenuItem::separator(),
            MenuItem::item("restart_server", "Restart Server"),
            MenuItem::item("use_installed_version", "Use the Installed Version"),
            MenuItem::separator(),
            MenuItem::item("view_logs", "View Logs"),
            MenuItem::item("copy_debug_log", "Copy Debug Log"),
            MenuItem::separator(),
            MenuItem::item("cert", std::move(cert), false),
            MenuItem::separator(),
            MenuItem::item("settings_hint", "Use Settings in app to manage data", false),
            MenuItem::separator(),
            MenuItem::item("check_updates", "Check for Updates\u2026"),
            MenuItem::separator(),
            MenuItem::item("quit", "Quit Tovrel")};
}

// Takes both lists by value and moves the second onto the first, so the callers can pass
// temporaries.
std::vector<MenuItem> joined(std::vector<MenuItem> head, std::vector<MenuItem> rest) {
    for (auto& item : rest) head.push_back(std::move(item));
    return head;
}

TEST(TrayMenu, TheInitialStatusGivesTheStoppedMenu) {
    const MenuSnapshot s =
        menu_snapshot(relay_session::RelaySessionRecord(3847).listening(), TrayStatus{});
    const auto expected = joined(
        {
            MenuItem::item("status", "Status: Stopped", false),
            MenuItem::item("version", "Server: 0.1.0", false),
            MenuItem::item("extension", "Extension: Disconnected", false),
            MenuItem::item("sync", "Sync: Not synced", false),
            MenuItem::item("mode", "Mode: Standalone Server", false),
            MenuItem::item("clients", "Clients: 0", false),
            MenuItem::item("storage", "Storage: --", false),
            MenuItem::separator(),
            sub("browsers", "Browsers: None",
                {MenuItem::item("no_browsers", "No browsers connected", false)}),
            MenuItem::separator(),
            MenuItem::item("network", "Network: 127.0.0.1:3847"),
            MenuItem::item("toggle_sidebar", "Show Sidebar"),
            MenuItem::separator(),
            sub("home_hub", "Home Hub",
                {MenuItem::check("home_hub_toggle", "Enable Home Hub Mode", false),
                 MenuItem::separator(),
                 MenuItem::check("home_hub_launch_at_login", "Launch at Login", false),
                 MenuItem::check("home_hub_prevent_sleep", "Prevent System Sleep", false, false),
                 MenuItem::separator(),
                 MenuItem::item("home_hub_wol_status", "Wake-on-LAN: 127.0.0.1", false),
                 MenuItem::item("home_hub_open_energy_settings", "Open Energy Settings\u2026")}),
            MenuItem::separator(),
        },
        tail(false, "HTTPS: Not available"));
    EXPECT_EQ(build_tray_menu(s, HostFacts{}), expected);
    // Index 2 is the idle icon, and the second argument moves to its dark twin, one higher.
    EXPECT_EQ(tray_icon_index(s, false), 2);
    EXPECT_EQ(tray_icon_index(s, true), 3);
}

TEST(TrayMenu, ARunningRelayWithBrowsersHttpsAndHomeHub) {
    MenuSnapshot s;
    s.is_running = true;
    s.port = 3847;
    s.status.https_enabled = true;
    s.https_port = 3848;
    s.status.extension_connected = true;
    s.status.client_count = 2;
    // Replaces five of the 64 characters with five others, so the length stays 64. The menu shows
    // the first 20: "0123:" and 15 times F.
    s.status.cert_fingerprint = std::string(64, 'F').replace(0, 5, "0123:");
    s.status.sync.extension_build = "1.2.3";
    s.status.sync.last_sync_timestamp = 1'000'000;
    s.status.sync.threads_count = 5;
    s.status.sync.attachments_count = 2;
    s.status.sync.has_settings = true;
    s.status.sync.has_ui_assets = true;
    // Versions and presence flags are separate. The agent version shows in the server line, but
    // has_agent_bundle is not set, so the sync line has no "Agent".
    s.status.sync.ui_assets_version = "ui-7";
    s.status.sync.agent_bundle_version = "a-2";
    // The tab counts 1, 3 and 0 cover the singular, the plural and the name without brackets.
    s.status.browsers = {{"b1", "chrome", "Chrome", true, 1},
                         {"b2", "firefox", "Firefox", false, 3},
                         {"b3", "edge", "Edge", false, 0}};
    s.status.storage_total_bytes = 1'536;
    s.status.storage_threads = 4;
    s.status.storage_attachments = 1;
    s.status.storage_skills = 0;
    HostFacts facts;
    facts.sidepanel_visible = true;
    facts.home_hub_enabled = true;
    facts.launch_at_login = true;
    facts.awake = true;
    facts.local_ipv4 = "192.168.1.20";
    facts.hardware_address = "0A:1B:2C:3D:4E:5F";
    // 90 s are shown as "1m": the age is cut down to whole units, not rounded.
    facts.now_ms = 1'090'000;  // 90 s after the sync

    const auto expected = joined(
        {
            MenuItem::item("status", "Status: Running on port 3847 (HTTPS: 3848)", false),
            MenuItem::item("version", "Server: 0.1.0 | UI: ui-7 | Agent: a-2", false),
            MenuItem::item("extension", "Extension: Connected", false),
            MenuItem::item("sync", "Sync: 1.2.3 [5t/2a/cfg UI 1m]", false),
            MenuItem::item("mode", "Mode: Server + Relay", false),
            MenuItem::item("clients", "Clients: 2", false),
            MenuItem::item("storage", "Storage: 1.5 KB (4 threads, 1 attachments, 0 skills)",
                           false),
            MenuItem::separator(),
            sub("browsers", "Browsers: 3 connected",
                {MenuItem::item("browser_b1", "Chrome (1 tab)", false),
                 MenuItem::item("browser_b2", "Firefox (3 tabs)", false),
                 MenuItem::item("browser_b3", "Edge", false)}),
            MenuItem::separator(),
            MenuItem::item("network", "Network: 192.168.1.20:3848 (HTTPS)"),
            MenuItem::item("toggle_sidebar", "Hide Sidebar"),
            MenuItem::separator(),
            sub("home_hub", "Home Hub (Auto-start, Awake)",
                {MenuItem::check("home_hub_toggle", "Enable Home Hub Mode", true),
                 MenuItem::separator(),
                 MenuItem::check("home_hub_launch_at_login", "Launch at Login", true),
                 MenuItem::check("home_hub_prevent_sleep", "Prevent System Sleep", true, true),
                 MenuItem::separator(),
                 MenuItem::item("home_hub_wol_status",
                                "Wake-on-LAN: 192.168.1.20 (0A:1B:2C:3D:4E:5F)", false),
                 MenuItem::item("home_hub_open_energy_settings", "Open Energy Settings\u2026")}),
            MenuItem::separator(),
        },
        tail(true, "Certificate: 0123:FFFFFFFFFFFFFFF..."));
    EXPECT_EQ(build_tray_menu(s, facts), expected);
    // With the relay running and browsers connected the filled icon is used: 0 for light, 1 for
    // dark.
    EXPECT_EQ(tray_icon_index(s, false), 0);
    EXPECT_EQ(tray_icon_index(s, true), 1);
    // Browsers without a running relay count as idle.
    s.is_running = false;
    EXPECT_EQ(tray_icon_index(s, false), 2);
}

// The text lines need both the flag and the port before they mention HTTPS, while the
// "open_browser_https" item follows the flag alone. Without a fingerprint the certificate reads
// "Unknown...".
TEST(TrayMenu, HttpsWithoutAPortKeepsThePlainPortsButTheHttpsItemEnabled) {
    MenuSnapshot s;
    s.is_running = true;
    s.port = 3847;
    s.status.https_enabled = true;
    const auto menu = build_tray_menu(s, HostFacts{});
    // Positions in the whole menu: 0 is the status, 10 the network line, 15 the first item of the
    // fixed tail, 24 the certificate.
    EXPECT_EQ(menu[0].text, "Status: Running on port 3847");
    EXPECT_EQ(menu[10].text, "Network: 127.0.0.1:3847");
    EXPECT_EQ(menu[15].id, "open_browser_https");
    EXPECT_TRUE(menu[15].enabled);
    EXPECT_EQ(menu[24].text, "Certificate: Unknown...");
    // A port without HTTPS enabled shows nothing of it either.
    s.status.https_enabled = false;
    s.https_port = 3848;
    EXPECT_EQ(build_tray_menu(s, HostFacts{})[10].text, "Network: 127.0.0.1:3847");
    EXPECT_EQ(status_line(s), "Status: Running on port 3847");
}

TEST(TrayMenu, SyncLines) {
    MenuSnapshot s;
    s.status.sync.extension_build = "1.2.3";
    s.status.sync.last_sync_timestamp = 10'000'000;
    struct Case {
        std::uint64_t now;
        const char* age;
    };
    // Each pair sits on both sides of a limit. Below 5 s the age is "now"; 59,999 ms are 59 whole
    // seconds, and 60,000 become "1m"; 3,599,999 ms are still "59m". The last case is a sync time
    // later than the present: the unsigned difference must not wrap into a huge age, so it is
    // "now" as well.
    for (const auto& c : std::vector<Case>{{10'004'999, "now"},
                                           {10'005'000, "5s"},
                                           {10'059'999, "59s"},
                                           {10'060'000, "1m"},
                                           {13'599'999, "59m"},
                                           {13'600'000, "1h"},
                                           {9'000'000, "now"}}) {
        EXPECT_EQ(sync_line(s, c.now), std::string("1.2.3 [") + c.age + "]") << c.now;
    }
    // A timestamp of 0 means no known sync time, so the age is left out even though the brackets
    // stay.
    s.status.sync.last_sync_timestamp = 0;
    EXPECT_EQ(sync_line(s, 99), "1.2.3 []");
    s.status.sync.skills_count = 4;
    s.status.sync.has_agent_bundle = true;
    EXPECT_EQ(sync_line(s, 99), "1.2.3 [4s Agent]");
    // Without a build the counts and flags set above no longer show. The text then depends on the
    // connection: "Not synced" without one, "Waiting for data..." with one.
    s.status.sync.extension_build.reset();
    EXPECT_EQ(sync_line(s, 99), "Not synced");
    s.status.extension_connected = true;
    EXPECT_EQ(sync_line(s, 99), "Waiting for data...");
}

TEST(TrayMenu, ByteSizesAndTheStorageLine) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The unit is chosen before rounding. 1,048,575 is one byte short of a megabyte, so it stays
    // in KB, and 1023.999 is printed as 1024.0. Plain bytes have no decimal.
    for (const auto& c : std::vector<Case>{{0, "0 B"},
                                           {1'023, "1023 B"},
                                           {1'024, "1.0 KB"},
                                           {1'536, "1.5 KB"},
                                           {1'048'575, "1024.0 KB"},
                                           {1'048'576, "1.0 MB"},
                                           {1'073'741'824, "1.0 GB"},
                                           {5'905'580'032, "5.5 GB"}}) {
        EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
    }
    MenuSnapshot s;
    // The dashes stand for no storage figures at all. As soon as one is known, the missing ones
    // count as 0, the byte total included.
    EXPECT_EQ(storage_line(s), "Storage: --");
    s.status.storage_threads = 1;
    EXPECT_EQ(storage_line(s), "Storage: 0 B (1 threads, 0 attachments, 0 skills)");
}

TEST(TrayMenu, CertificateCut) {
    MenuSnapshot s;
    s.status.https_enabled = true;
    // Lengths 10, 20 and 21 lie around the cut at 20 characters. The dots are added even when
    // nothing was cut off.
    s.status.cert_fingerprint = "0123456789";
    EXPECT_EQ(certificate_line(s), "Certificate: 0123456789...");
    s.status.cert_fingerprint = "0123456789ABCDEFGHIJ";
    EXPECT_EQ(certificate_line(s), "Certificate: 0123456789ABCDEFGHIJ...");
    s.status.cert_fingerprint = "0123456789ABCDEFGHIJK";
    EXPECT_EQ(certificate_line(s), "Certificate: 0123456789ABCDEFGHIJ...");
}

TEST(TrayMenu, HomeHubTitlesAndThePreventSleepItem) {
    struct Case {
        bool enabled, login, awake;
        const char* title;
    };
    // With the mode off the title stays plain, whatever the other two say. With it on, "Active" is
    // the text for neither of them being set.
    for (const auto& c : std::vector<Case>{{false, true, true, "Home Hub"},
                                           {false, false, false, "Home Hub"},
                                           {true, false, false, "Home Hub (Active)"},
                                           {true, true, false, "Home Hub (Auto-start)"},
                                           {true, false, true, "Home Hub (Awake)"},
                                           {true, true, true, "Home Hub (Auto-start, Awake)"}}) {
        EXPECT_EQ(home_hub_title(c.enabled, c.login, c.awake), c.title);
    }
    // Mode off while the machine is still kept awake: greyed, but the check mark stays.
    HostFacts facts;
    facts.awake = true;
    // Index 13 is the Home Hub submenu, and its child 3, counting the separator, is the item for
    // preventing sleep.
    const auto item = build_tray_menu(MenuSnapshot{}, facts)[13].children[3];
    EXPECT_EQ(item, MenuItem::check("home_hub_prevent_sleep", "Prevent System Sleep", true, false));
}

TEST(TrayMenu, TheAddressesComeFromTheDefaultRouteAndTheFirstRealHardware) {
    using platform::NetAdapter;
    // The loopback adapter has a hardware address of all zeros, which has to be passed over like a
    // missing one.
    const NetAdapter lo{1, "lo", {{127, 0, 0, 1}}, platform::HardwareAddress{}};
    const NetAdapter docker{
        2, "docker0", {{172, 17, 0, 1}}, platform::HardwareAddress{2, 66, 0, 0, 0, 1}};
    const NetAdapter eth{3,
                         "eth0",
                         {{10, 0, 0, 5}, {10, 0, 0, 6}},
                         platform::HardwareAddress{0xA, 0xB, 0xC, 0xD, 0xE, 0xF}};
    const NetAdapter bare{4, "wg0", {}, std::nullopt};
    using Routes = std::expected<std::vector<std::uint32_t>, std::string>;
    using Adapters = std::expected<std::vector<NetAdapter>, std::string>;
    struct Case {
        const char* name;
        Routes routes;
        Adapters adapters;
        const char* ipv4;
        std::optional<std::string> hardware;
    };
    const std::vector<Case> cases = {
        {"route through eth0", Routes{{3}}, Adapters{{lo, docker, eth}}, "10.0.0.5",
         "02:42:00:00:00:01"},
        {"routed adapter without an address is passed over", Routes{{4, 3}},
         Adapters{{lo, bare, eth}}, "10.0.0.5", "0A:0B:0C:0D:0E:0F"},
        {"listed order, not route order", Routes{{3, 2}}, Adapters{{lo, docker, eth}}, "172.17.0.1",
         "02:42:00:00:00:01"},
        {"no default route", Routes{std::vector<std::uint32_t>{}}, Adapters{{lo, eth}}, "127.0.0.1",
         "0A:0B:0C:0D:0E:0F"},
        {"only zero hardware", Routes{{1}}, Adapters{{lo, bare}}, "127.0.0.1", std::nullopt},
        {"route query fails", std::unexpected(std::string("no table")), Adapters{{eth}},
         "127.0.0.1", "0A:0B:0C:0D:0E:0F"},
        {"adapter query fails", Routes{{3}}, std::unexpected(std::string("no list")), "127.0.0.1",
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(select_local_ipv4(c.routes, c.adapters), c.ipv4) << c.name;
        EXPECT_EQ(select_hardware_address(c.adapters), c.hardware) << c.name;
    }
    // Without a network source the text falls back to the loopback address too.
    EXPECT_EQ(local_ipv4_text(nullptr), "127.0.0.1");
}

TEST(TrayMenu, TheFourIconsAreOneColourOnTransparency) {
    std::size_t covered[4] = {};
    for (int index = 0; index < 4; ++index) {
        auto icon = decode_tray_icon(index);
        ASSERT_TRUE(icon) << icon.error();
        ASSERT_EQ(icon->width, 44u);
        ASSERT_EQ(icon->height, 44u);
        ASSERT_EQ(icon->rgba.size(), 44u * 44u * 4u);
        const std::uint8_t colour = index % 2 == 0 ? 0 : 255;  // black light, white dark
        for (std::size_t at = 0; at < icon->rgba.size(); at += 4) {
            // Fully transparent pixels may hold any colour. The others count towards the covered
            // area, partly transparent edges included.
            if (icon->rgba[at + 3] == 0) continue;
            ++covered[index];
            ASSERT_EQ(icon->rgba[at], colour) << index;
            ASSERT_EQ(icon->rgba[at + 1], colour) << index;
            ASSERT_EQ(icon->rgba[at + 2], colour) << index;
        }
    }
    // Filled bubbles cover clearly more than outlined ones; light and dark share the shape.
    EXPECT_GT(covered[0], covered[2] * 3 / 2);
    EXPECT_EQ(covered[0], covered[1]);
    EXPECT_EQ(covered[2], covered[3]);
    // The valid indexes are 0 to 3; the next one gives an error instead of an icon.
    EXPECT_FALSE(decode_tray_icon(4));
}

}  // namespace
}  // namespace tovrel::tray
