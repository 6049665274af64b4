#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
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

}  // namespace

// The tray icon "main": the backend's tray once `create` has built it. Menus and icons go to it
// in the order of the status copies they were built from, never in the order their builders
// happened to finish, and no rebuild waits for another's.
struct Tray::MainTray {
    std::shared_ptr<framework::Tray> tray;
    NewestFirst<BuiltMenu> menus;
    NewestFirst<int> icons;
    // The picture the tray shows, touched only by the icon sink: a new one is given only when
    // it changes, since giving one writes a file and resets the indicator's icon.
    int shown_icon = -1;
};

namespace {

std::uint64_t unix_millis(runtime::WallTime at) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool sidepanel_visible(const framework::AppHandle& app) {
    const auto window = app.get_webview_window(std::string(config::kSidepanelLabel));
    return window && window->is_visible().value_or(false);
}

}  // namespace

// Every fact is read afresh and without a lock: files, the launch-at-login registration, the
// network and the theme may each take a while.
HostFacts Tray::read_host_facts(const framework::AppHandle& app) const {
    HostFacts facts;
    facts.sidepanel_visible = sidepanel_visible(app);
    auto& home_hub = *ports_.home_hub;
    facts.home_hub_enabled = home_hub.load_home_hub_settings().home_hub_enabled;
    auto& login = app.state<framework::Service<framework::LaunchAtLogin>>();
    facts.launch_at_login = login->is_enabled().value_or(false);
    facts.awake = home_hub.is_sleep_prevented();
    if (ports_.net_info) {
        const auto routes = ports_.net_info->default_route_interfaces();
        const auto adapters = ports_.net_info->adapters();
        facts.local_ipv4 = select_local_ipv4(routes, adapters);
        facts.hardware_address = select_hardware_address(adapters);
    }
    facts.now_ms = unix_millis(ports_.clock->wall_now());
    facts.dark_theme = ports_.theme && ports_.theme->prefers_dark();
    return facts;
}

Tray::Tray(TrayPorts ports, std::shared_ptr<const relay_session::RelaySessionRecord> relay,
           TraySinks sinks)
    : ports_(std::move(ports)), relay_(std::move(relay)), sinks_(std::move(sinks)) {
    if (ports_.clock == nullptr) throw std::invalid_argument("the tray was given no clock");
    if (ports_.pool == nullptr) throw std::invalid_argument("the tray was given no task pool");
    if (!ports_.home_hub) throw std::invalid_argument("the tray was given no Home Hub settings");
    if (!relay_) throw std::invalid_argument("the tray was given no relay session");
    if (!ports_.user_lane) {
        ports_.user_lane = std::make_shared<runtime::TaskPool>(
            runtime::TaskPoolOptions{.workers = 1, .max_blocking_threads = kUserLaneThreads});
    }
}

std::shared_ptr<Tray> find_tray(const framework::AppHandle& app) {
    if (const auto* managed = app.try_state<ManagedTray>()) return managed->tray;
    return nullptr;
}

void Tray::create(const framework::AppHandle& app) {
    const bool dark = ports_.theme && ports_.theme->prefers_dark();
    const int first_icon = tray_icon_index(MenuSnapshot{}, dark);
    auto icon = decode_tray_icon(first_icon);
    if (!icon) fatal("embedded tray icon is valid PNG");
    auto tray = app.backend().tray();
    if (!tray || !tray->set_icon(std::move(*icon))) fatal("failed to build tray icon");
    (void)tray->set_tooltip(std::string(kProductName));
    // The application holds the tray object for as long as its backend can report a click.
    tray->on_menu_event([app, this](const std::string& id) { on_menu_event(app, id); });

    // Before the first menu, so that a kept-awake machine shows its check mark from the start.
    ports_.home_hub->restore_sleep_prevention();

    auto main = std::make_shared<MainTray>();
    main->tray = std::move(tray);
    main->shown_icon = first_icon;
    {
        std::lock_guard lock(status_mutex_);
        main_ = std::move(main);
    }
    rebuild_menu(app);
}

TrayStatus Tray::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

bool Tray::update_status(const std::function<bool(TrayStatus&)>& change) {
    std::lock_guard lock(status_mutex_);
    return change(status_);
}

bool Tray::apply_event(const ipc::IpcEvent& event) {
    std::lock_guard lock(status_mutex_);
    return apply_tray_status(status_, event);
}

void Tray::rebuild_menu(const framework::AppHandle& app) {
    MenuSnapshot snapshot;
    std::uint64_t sequence = 0;
    std::shared_ptr<MainTray> main_tray;
    {
        // The session is read under the status lock, so that a rebuild with a newer number
        // never carries an older session.
        std::lock_guard lock(status_mutex_);
        // Without the tray icon there is nothing to attach to, so nothing is read either.
        if (!main_) return;
        main_tray = main_;
        snapshot = menu_snapshot(relay_->listening(), status_);
        sequence = ++menu_sequence_;
    }
    const HostFacts facts = read_host_facts(app);
    auto menu = build_tray_menu(snapshot, facts);

    MainTray& main = *main_tray;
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
