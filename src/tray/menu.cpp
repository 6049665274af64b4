// The menu as data: every text, state and check mark is computed from the status snapshot and
// the host's facts, so the whole table can be compared in a test.

#include <fmt/format.h>

#include "base/text.hpp"
#include "framework/services.hpp"
#include "tray/tray.hpp"

namespace tovrel::tray {

using framework::MenuItem;

MenuSnapshot menu_snapshot(const relay_session::Listening& relay, const TrayStatus& status) {
    return {.is_running = relay.running,
            .port = relay.port,
            .https_port = relay.https_port,
            .status = status};
}

std::string status_line(const MenuSnapshot& s) {
    if (!s.is_running) return "Status: Stopped";
    std::string line = fmt::format("Status: Running on port {}", s.port);
    // The suffix needs both the status flag and a port from the relay; with either one missing,
    // the plain port stands alone.
    if (s.status.https_enabled && s.https_port) line += fmt::format(" (HTTPS: {})", *s.https_port);
    return line;
}

std::string versions_line(std::string_view server_version, const MenuSnapshot& s) {
    const auto& sync = s.status.sync;
    std::string line = fmt::format("Server: {}", server_version);
    if (sync.ui_assets_version) line += fmt::format(" | UI: {}", *sync.ui_assets_version);
    if (sync.agent_bundle_version) line += fmt::format(" | Agent: {}", *sync.agent_bundle_version);
    return line;
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Ages round down to a whole unit: 4,999 ms is "now", 59,999 ms is "59s", 60,000 ms is "1m" and
// 7,199,999 ms is "1h". Hours are the largest unit, so two days read "48h".
std::string age_text(std::uint64_t age_ms) {
    if (age_ms < 5'000) return "now";
    if (age_ms < 60'000) return fmt::format("{}s", age_ms / 1'000);
    if (age_ms < 3'600'000) return fmt::format("{}m", age_ms / 60'000);
    return fmt::format("{}h", age_ms / 3'600'000);
}

}  // namespace

// For build "1.2" with 3 threads, settings, UI assets and a sync 90 seconds ago, the counts join
// to "3t/cfg" and the result is "1.2 [3t/cfg UI 1m]". With nothing but a build it is "1.2 []".
std::string sync_line(const MenuSnapshot& s, std::uint64_t now_ms) {
    const auto& sync = s.status.sync;
    // The build string decides whether sync data exists at all: without it the counts are not
    // looked at, and the connection flag picks the wording.
    if (!sync.extension_build) {
        return s.status.extension_connected ? "Waiting for data..." : "Not synced";
    }
    std::vector<std::string> counts;
    if (sync.threads_count != 0) counts.push_back(fmt::format("{}t", sync.threads_count));
    if (sync.skills_count != 0) counts.push_back(fmt::format("{}s", sync.skills_count));
    if (sync.attachments_count != 0) counts.push_back(fmt::format("{}a", sync.attachments_count));
    if (sync.has_settings) counts.emplace_back("cfg");
    std::vector<std::string> parts;
    if (!counts.empty()) parts.push_back(join(counts, "/"));
    if (sync.has_ui_assets) parts.emplace_back("UI");
    if (sync.has_agent_bundle) parts.emplace_back("Agent");
    if (sync.last_sync_timestamp != 0) {
        // The values are unsigned, so a timestamp ahead of now_ms would wrap to a huge age; it is
        // clamped to 0 and reads "now".
        const std::uint64_t age =
            now_ms > sync.last_sync_timestamp ? now_ms - sync.last_sync_timestamp : 0;
        parts.push_back(age_text(age));
    }
    return fmt::format("{} [{}]", *sync.extension_build, join(parts, " "));
}

// Units are steps of 1,024 and are chosen before rounding: 1,536 bytes give "1.5 KB", and
// 1,048,575 bytes still fall in the KB branch and print as "1024.0 KB".
std::string format_bytes(std::uint64_t bytes) {
    const auto value = static_cast<double>(bytes);
    if (bytes < 1'024) return fmt::format("{} B", bytes);
    if (bytes < 1'048'576) return fmt::format("{:.1f} KB", value / 1'024.0);
    if (bytes < 1'073'741'824) return fmt::format("{:.1f} MB", value / 1'048'576.0);
    return fmt::format("{:.1f} GB", value / 1'073'741'824.0);
}

std::string storage_line(const MenuSnapshot& s) {
    const TrayStatus& t = s.status;
    // The dashes need all four figures to be zero; zero bytes with one thread still prints the
    // full line.
    if (t.storage_total_bytes == 0 && t.storage_threads == 0 && t.storage_attachments == 0 &&
        t.storage_skills == 0) {
        return "Storage: --";
    }
    return fmt::format("Storage: {} ({} threads, {} attachments, {} skills)",
                       format_bytes(t.storage_total_bytes), t.storage_threads,
                       t.storage_attachments, t.storage_skills);
}

// The HTTPS flag is tested first, so a fingerprint left in the status is not shown while HTTPS is
// off. A known fingerprint is cut to its first 20 characters, counted as Unicode scalars rather
// than bytes.
std::string certificate_line(const MenuSnapshot& s) {
    if (!s.status.https_enabled) return "HTTPS: Not available";
    if (!s.status.cert_fingerprint) return "Certificate: Unknown...";
    return fmt::format("Certificate: {}...",
                       text::truncate_scalars(*s.status.cert_fingerprint, 20));
}

// While the hub is off, both other flags are ignored, so launch at login alone still gives "Home
// Hub". With the hub on, both flags give "Home Hub (Auto-start, Awake)".
std::string home_hub_title(bool home_hub_enabled, bool launch_at_login, bool awake) {
    if (!home_hub_enabled) return "Home Hub";
    std::vector<std::string> flags;
    if (launch_at_login) flags.emplace_back("Auto-start");
    if (awake) flags.emplace_back("Awake");
    if (flags.empty()) return "Home Hub (Active)";
    return fmt::format("Home Hub ({})", join(flags, ", "));
}

// The adapter list's order decides, not the order of the routes: the first adapter that has a
// default route and an IPv4 address wins, with its first address. A failed query or no match falls
// back to loopback, so callers always get an address to print.
std::string select_local_ipv4(
    const std::expected<std::vector<std::uint32_t>, std::string>& default_routes,
    const std::expected<std::vector<platform::NetAdapter>, std::string>& adapters) {
    if (!default_routes || !adapters) return "127.0.0.1";
    for (const auto& adapter : *adapters) {
        if (std::find(default_routes->begin(), default_routes->end(), adapter.index) ==
            default_routes->end()) {
            continue;
        }
        // An adapter can hold a default route without an IPv4 address; the search moves on instead
        // of reading front() of an empty list.
        if (adapter.ipv4.empty()) continue;
        const auto& a = adapter.ipv4.front();
        return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    }
    return "127.0.0.1";
}

// Takes the first adapter with a usable address and pays no attention to routes or IPv4, so it can
// be a different adapter from the one select_local_ipv4 picks. No result makes the menu leave the
// address out.
std::optional<std::string> select_hardware_address(
    const std::expected<std::vector<platform::NetAdapter>, std::string>& adapters) {
    if (!adapters) return std::nullopt;
    for (const auto& adapter : *adapters) {
        if (!adapter.hardware) continue;
        const auto& h = *adapter.hardware;
        // An all-zero address identifies no device, so the adapter counts as having none.
        if (std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; })) continue;
        return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", h[0], h[1], h[2], h[3],
                           h[4], h[5]);
    }
    return std::nullopt;
}

std::string local_ipv4_text(const platform::NetInfoPort* net) {
    if (net == nullptr) return "127.0.0.1";
    return select_local_ipv4(net->default_route_interfaces(), net->adapters());
}

// The base is 0 for connected and 2 for idle, and a dark theme adds 1. A running relay without
// browsers counts as idle, so with a dark theme it gives 2 + 1 = 3.
int tray_icon_index(const MenuSnapshot& s, bool dark_theme) {
    const int base = s.is_running && !s.status.browsers.empty() ? 0 : 2;
    return base + (dark_theme ? 1 : 0);
}

std::vector<MenuItem> build_tray_menu(const MenuSnapshot& s, const HostFacts& facts) {
    std::vector<MenuItem> browsers;
    for (const auto& b : s.status.browsers) {
        // No tabs leaves the bare name; one tab gives "Name (1 tab)" and three give "Name (3
        // tabs)".
        std::string text = b.tab_count == 0 ? b.name
                                            : fmt::format("{} ({} {})", b.name, b.tab_count,
                                                          b.tab_count == 1 ? "tab" : "tabs");
        browsers.push_back(MenuItem::item("browser_" + b.id, std::move(text), false));
    }
    // The submenu gets a placeholder row so that it is never empty.
    if (browsers.empty()) {
        browsers.push_back(MenuItem::item("no_browsers", "No browsers connected", false));
    }
    // The title counts the status's browsers, not the local vector: that one may hold the
    // placeholder by now, and it is moved from in this same call.
    auto browsers_menu = MenuItem::submenu(
        s.status.browsers.empty() ? std::string("Browsers: None")
                                  : fmt::format("Browsers: {} connected", s.status.browsers.size()),
        std::move(browsers));
    browsers_menu.id = "browsers";

    const std::string wol =
        facts.hardware_address
            ? fmt::format("Wake-on-LAN: {} ({})", facts.local_ipv4, *facts.hardware_address)
            : fmt::format("Wake-on-LAN: {}", facts.local_ipv4);
    // The sleep check mark is passed home_hub_enabled as its last argument, which ties that row to
    // the hub being on; the launch-at-login row has no such tie.
    auto home_hub = MenuItem::submenu(
        home_hub_title(facts.home_hub_enabled, facts.launch_at_login, facts.awake),
        {
            MenuItem::check("home_hub_toggle", "Enable Home Hub Mode", facts.home_hub_enabled),
            MenuItem::separator(),
            MenuItem::check("home_hub_launch_at_login", "Launch at Login", facts.launch_at_login),
            MenuItem::check("home_hub_prevent_sleep", "Prevent System Sleep", facts.awake,
                            facts.home_hub_enabled),
            MenuItem::separator(),
            MenuItem::item("home_hub_wol_status", wol, false),
            MenuItem::item("home_hub_open_energy_settings", "Open Energy Settings\u2026"),
        });
    home_hub.id = "home_hub";

    // This is the same test as in status_line, so both rows agree on whether HTTPS is in use;
    // otherwise the plain port is shown.
    const std::string network =
        s.status.https_enabled && s.https_port
            ? fmt::format("Network: {}:{} (HTTPS)", facts.local_ipv4, *s.https_port)
            : fmt::format("Network: {}:{}", facts.local_ipv4, s.port);

    // Rows stand in display order. The mode row follows the browser list, not the extension flag,
    // so the extension can read "Connected" while the mode is still "Standalone Server". The two
    // submenus are moved in, so neither may be used after this point.
    return {
        MenuItem::item("status", status_line(s), false),
        MenuItem::item("version", versions_line(kServerVersion, s), false),
        MenuItem::item(
            "extension",
            s.status.extension_connected ? "Extension: Connected" : "Extension: Disconnected",
            false),
        MenuItem::item("sync", "Sync: " + sync_line(s, facts.now_ms), false),
        MenuItem::item(
            "mode", s.status.browsers.empty() ? "Mode: Standalone Server" : "Mode: Server + Relay",
            false),
        MenuItem::item("clients", fmt::format("Clients: {}", s.status.client_count), false),
        MenuItem::item("storage", storage_line(s), false),
        MenuItem::separator(),
        std::move(browsers_menu),
        MenuItem::separator(),
        MenuItem::item("network", network),
        MenuItem::item("toggle_sidebar", facts.sidepanel_visible ? "Hide Sidebar" : "Show Sidebar"),
        MenuItem::separator(),
        std::move(home_hub),
        MenuItem::separator(),
        MenuItem::item("open_browser_https", "Open in Browser (HTTPS)", s.status.https_enabled),
        MenuItem::item("open_browser_http", "Open in Browser (HTTP)"),
        MenuItem::separator(),
        MenuItem::item("restart_server", "Restart Server"),
        MenuItem::item("use_installed_version", "Use the Installed Version"),
        MenuItem::separator(),
        MenuItem::item("view_logs", "View Logs"),
        MenuItem::item("copy_debug_log", "Copy Debug Log"),
        MenuItem::separator(),
        MenuItem::item("cert", certificate_line(s), false),
        MenuItem::separator(),
        MenuItem::item("settings_hint", "Use Settings in app to manage data", false),
        MenuItem::separator(),
        MenuItem::item("check_updates", "Check for Updates\u2026"),
        MenuItem::separator(),
        MenuItem::item("quit", fmt::format("Quit {}", kProductName)),
    };
}

}  // namespace tovrel::tray
