#include <chrono>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "power/power.hpp"
#include "tray/internal.hpp"
#include "tray/tray.hpp"

namespace tovrel::tray {

namespace {

// The tray icon "main": the backend's tray once `create_tray` has built it. Menus are attached
// under `attach_mutex` in the order of the status copies they were built from, never in the
// order their builders happened to finish.
struct MainTray {
    std::shared_ptr<framework::Tray> tray;
    std::mutex attach_mutex;
    std::uint64_t last_attached = 0;
    std::mutex icon_mutex;
    std::uint64_t last_icon = 0;
    // The picture the tray shows: a new one is given only when it changes, since giving one
    // writes a file and resets the indicator's icon.
    int shown_icon = -1;
};

struct MainTraySlot {
    std::shared_ptr<MainTray> main;
};

std::uint64_t unix_millis(runtime::WallTime at) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool sidepanel_visible(const framework::AppHandle& app) {
    const auto window = app.get_webview_window("sidepanel");
    return window && window->is_visible().value_or(false);
}

// Every fact is read afresh and without a lock: files, the launch-at-login registration, the
// network and the theme may each take a while.
HostFacts read_host_facts(const framework::AppHandle& app, const TrayPorts& ports) {
    HostFacts facts;
    facts.sidepanel_visible = sidepanel_visible(app);
    facts.home_hub_enabled = power::load_home_hub_settings().home_hub_enabled;
    auto& login = app.state<framework::Service<framework::LaunchAtLogin>>();
    facts.launch_at_login = login->is_enabled().value_or(false);
    facts.awake = power::is_sleep_prevented();
    if (ports.net_info) {
        const auto routes = ports.net_info->default_route_interfaces();
        const auto adapters = ports.net_info->adapters();
        facts.local_ipv4 = select_local_ipv4(routes, adapters);
        facts.hardware_address = select_hardware_address(adapters);
    }
    facts.now_ms = unix_millis(detail::clock_of(ports).wall_now());
    facts.dark_theme = ports.theme && ports.theme->prefers_dark();
    return facts;
}

}  // namespace

namespace detail {

TrayPorts ports_of(const framework::AppHandle& app) {
    if (const auto* ports = app.try_state<TrayPorts>()) return *ports;
    return {};
}

runtime::Clock& clock_of(const TrayPorts& ports) {
    return ports.clock != nullptr ? *ports.clock : runtime::SystemClock::instance();
}

runtime::TaskPool& pool_of(const TrayPorts& ports) {
    return ports.pool != nullptr ? *ports.pool : runtime::process_pool();
}

}  // namespace detail

void install_tray_ports(const framework::AppHandle& app, TrayPorts ports) {
    app.manage(std::move(ports));
}

void create_tray(const framework::AppHandle& app, std::shared_ptr<app_state::AppState> state) {
    const TrayPorts ports = detail::ports_of(app);
    const bool dark = ports.theme && ports.theme->prefers_dark();
    const int first_icon = tray_icon_index(MenuSnapshot{}, dark);
    auto icon = decode_tray_icon(first_icon);
    if (!icon) fatal("embedded tray icon is valid PNG");
    auto tray = app.backend().tray();
    if (!tray || !tray->set_icon(std::move(*icon))) fatal("failed to build tray icon");
    (void)tray->set_tooltip(std::string(kProductName));
    tray->on_menu_event(
        [app, state](const std::string& id) { on_tray_menu_event(app, state, id); });

    // Before the first menu, so that a kept-awake machine shows its check mark from the start.
    power::restore_sleep_prevention();

    auto main = std::make_shared<MainTray>();
    main->tray = std::move(tray);
    main->shown_icon = first_icon;
    app.manage(MainTraySlot{std::move(main)});
    rebuild_tray_menu(app, state);
}

void rebuild_tray_menu(const framework::AppHandle& app,
                       const std::shared_ptr<app_state::AppState>& state) {
    if (!state) return;
    // Without the tray icon there is nothing to attach to, so nothing is read either.
    const auto* slot = app.try_state<MainTraySlot>();
    if (slot == nullptr) return;
    MenuSnapshot snapshot;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(state->tray_status_mutex);
        snapshot = menu_snapshot(state->tray_status);
        sequence = ++state->tray_menu_sequence;
    }
    const TrayPorts ports = detail::ports_of(app);
    const HostFacts facts = read_host_facts(app, ports);
    auto menu = build_tray_menu(snapshot, facts);

    MainTray& main = *slot->main;
    const int icon_index = tray_icon_index(snapshot, facts.dark_theme);

    const std::string status = menu[0].text;
    const std::string browsers = menu[8].text;
    const std::string mode = menu[4].text;
    const std::string storage = menu[6].text;
    {
        std::lock_guard lock(main.attach_mutex);
        if (sequence <= main.last_attached) return;  // a newer status is already shown
        main.last_attached = sequence;
        (void)main.tray->set_menu(std::move(menu));
    }
    LOG_DEBUG(kLogTarget, "Tray menu attached", log::display("status", status),
              log::display("browsers", browsers), log::display("mode", mode),
              log::display("storage", storage), log::display("icon", icon_index));
    // Apart from the menu: giving the tray a new picture may write a file.
    std::lock_guard lock(main.icon_mutex);
    if (sequence <= main.last_icon) return;
    main.last_icon = sequence;
    if (icon_index == main.shown_icon) return;
    if (auto icon = decode_tray_icon(icon_index); icon && main.tray->set_icon(std::move(*icon))) {
        main.shown_icon = icon_index;
    }
}

}  // namespace tovrel::tray
