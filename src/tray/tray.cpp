#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "power/power.hpp"
#include "tray/internal.hpp"
#include "tray/tray.hpp"

namespace tovrel::tray {

namespace {

struct BuiltMenu {
    std::vector<framework::MenuItem> items;
    int icon = 0;  // for the log line
};

// Hands values to a slow sink (a bus call, a file written) in the order of the sequence they
// were made from, newest only, with no lock held while the sink runs: the caller that finds the
// sink idle runs it, for its own value and for any newer one left meanwhile; the others leave
// theirs and return at once.
template <class T>
class NewestFirst {
  public:
    template <class Sink>
    void offer(std::uint64_t sequence, T value, Sink sink) {
        std::unique_lock lock(mutex_);
        if (sequence <= newest_) return;  // a newer value is already under way or given
        newest_ = sequence;
        pending_ = std::move(value);
        if (running_) return;
        running_ = true;
        while (pending_) {
            T next = std::move(*pending_);
            pending_.reset();
            lock.unlock();
            sink(std::move(next));
            lock.lock();
        }
        running_ = false;
    }

  private:
    std::mutex mutex_;
    std::uint64_t newest_ = 0;
    std::optional<T> pending_;
    bool running_ = false;
};

// The tray icon "main": the backend's tray once `create_tray` has built it. Menus and icons go
// to it in the order of the status copies they were built from, never in the order their
// builders happened to finish, and no rebuild waits for another's.
struct MainTray {
    std::shared_ptr<framework::Tray> tray;
    NewestFirst<BuiltMenu> menus;
    NewestFirst<int> icons;
    // The picture the tray shows, touched only by the icon sink: a new one is given only when
    // it changes, since giving one writes a file and resets the indicator's icon.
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
    auto& home_hub = detail::home_hub_of(app);
    facts.home_hub_enabled = home_hub.load_home_hub_settings().home_hub_enabled;
    auto& login = app.state<framework::Service<framework::LaunchAtLogin>>();
    facts.launch_at_login = login->is_enabled().value_or(false);
    facts.awake = home_hub.is_sleep_prevented();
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
    // The composition root gives the clock with the ports; without it the tray was never wired.
    if (ports.clock == nullptr) throw std::logic_error("the tray was given no clock");
    return *ports.clock;
}

power::HomeHubPower& home_hub_of(const framework::AppHandle& app) {
    const auto* ports = app.try_state<TrayPorts>();
    if (ports == nullptr || !ports->home_hub) fatal("the tray was given no Home Hub settings");
    return *ports->home_hub;
}

runtime::TaskPool& pool_of(const TrayPorts& ports) {
    // Like the clock: the composition root hands the tray the pool its work runs on.
    if (ports.pool == nullptr) throw std::logic_error("the tray was given no task pool");
    return *ports.pool;
}

}  // namespace detail

void install_tray_ports(const framework::AppHandle& app, TrayPorts ports) {
    if (!ports.user_lane) {
        ports.user_lane = std::make_shared<runtime::TaskPool>(
            runtime::TaskPoolOptions{.workers = 1, .max_blocking_threads = kUserLaneThreads});
    }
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
    detail::home_hub_of(app).restore_sleep_prevention();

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
        // The session is read under the status lock, so that a rebuild with a newer number
        // never carries an older session.
        std::lock_guard lock(state->tray_status_mutex);
        snapshot = menu_snapshot(state->relay_session.listening(), state->tray_status);
        sequence = ++state->tray_menu_sequence;
    }
    const TrayPorts ports = detail::ports_of(app);
    const HostFacts facts = read_host_facts(app, ports);
    auto menu = build_tray_menu(snapshot, facts);

    MainTray& main = *slot->main;
    const int icon_index = tray_icon_index(snapshot, facts.dark_theme);

    main.menus.offer(sequence, {std::move(menu), icon_index}, [&main](BuiltMenu next) {
        const auto& items = next.items;
        LOG_DEBUG(kLogTarget, "Tray menu attached", log::display("status", items[0].text),
                  log::display("browsers", items[8].text), log::display("mode", items[4].text),
                  log::display("storage", items[6].text), log::display("icon", next.icon));
        (void)main.tray->set_menu(std::move(next.items));
    });
    main.icons.offer(sequence, icon_index, [&main](int next) {
        if (next == main.shown_icon) return;
        if (auto icon = decode_tray_icon(next); icon && main.tray->set_icon(std::move(*icon))) {
            main.shown_icon = next;
        }
    });
}

}  // namespace tovrel::tray
