// What the menu's items do. The handler runs on the main thread: quick work happens in place,
// anything that waits (a question to the user, HTTP, the sidecar, the sleep hold's bus call)
// goes to a task.

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "power/power.hpp"
#include "tray/internal.hpp"
#include "tray/tray.hpp"
#include "updater/updater.hpp"
#include "window/window.hpp"

namespace tovrel::tray {

namespace {

struct Ports {
    std::uint16_t port = 0;
    bool https_enabled = false;
    std::optional<std::uint16_t> https_port;
};

Ports relay_ports(app_state::AppState& state) {
    const auto relay = state.relay_session.listening();
    std::lock_guard lock(state.tray_status_mutex);
    return {relay.port, state.tray_status.https_enabled, relay.https_port};
}

// The HTTPS port, or the relay port plus one while the relay has not reported it.
std::uint16_t https_port_of(const Ports& p) {
    return p.https_port.value_or(static_cast<std::uint16_t>(p.port + 1));
}

using Task =
    std::function<void(const framework::AppHandle&, const std::shared_ptr<app_state::AppState>&)>;

void spawn(const framework::AppHandle& app, const std::shared_ptr<app_state::AppState>& state,
           Task task) {
    if (!task) return;
    const auto lane = detail::ports_of(app).user_lane;
    auto run = [app, state, task = std::move(task)] { task(app, state); };
    if (lane) {
        lane->spawn_blocking(std::move(run));
    } else {
        detail::pool_of(detail::ports_of(app)).spawn_blocking(std::move(run));
    }
}

void copy_relay_address(const framework::AppHandle& app, app_state::AppState& state) {
    const Ports p = relay_ports(state);
    const std::string ip = local_ipv4_text(detail::ports_of(app).net_info.get());
    const std::string text = p.https_enabled ? fmt::format("https://{}:{}", ip, https_port_of(p))
                                             : fmt::format("http://{}:{}", ip, p.port);
    if (auto clipboard = app.backend().clipboard()) (void)clipboard->write_text(text);
}

void view_logs(const framework::AppHandle& app) {
    const auto dir = detail::ports_of(app).log_dir;
    if (auto opened = app.backend().open_with_default_handler(dir.string()); !opened) {
        LOG_ERROR(kLogTarget,
                  fmt::format("Failed to open log directory {}: {}", dir.string(), opened.error()));
        detail::show_error(
            app, fmt::format("Couldn't open the log folder {}: {}", dir.string(), opened.error()));
    }
}

void open_energy_settings(const framework::AppHandle& app) {
    const auto settings = detail::ports_of(app).power_settings;
    auto opened = settings ? settings->open()
                           : std::expected<void, std::string>(std::unexpected(
                                 std::string("this desktop has no power settings page")));
    if (!opened) {
        LOG_ERROR(kLogTarget, fmt::format("Failed to open power settings: {}", opened.error()));
    }
}

framework::LaunchAtLogin& launch_at_login(const framework::AppHandle& app) {
    return *app.state<framework::Service<framework::LaunchAtLogin>>();
}

void toggle_launch_at_login(const framework::AppHandle& app,
                            const std::shared_ptr<app_state::AppState>& state) {
    auto& login = launch_at_login(app);
    // A registration that cannot be asked about is taken as absent: registering again is the
    // change that cannot do harm.
    const bool registered = login.is_enabled().value_or(false);
    if (auto changed = registered ? login.disable() : login.enable(); changed) {
        (void)power::update_home_hub_settings(
            [&](power::HomeHubSettings& s) { s.launch_at_login = !registered; });
    } else {
        LOG_ERROR(kLogTarget, fmt::format("Failed to update launch-at-login: {}", changed.error()));
        detail::show_error(app,
                           fmt::format("Couldn't update Launch at Login: {}", changed.error()));
    }
    rebuild_tray_menu(app, state);
}

void toggle_home_hub(const framework::AppHandle& app,
                     const std::shared_ptr<app_state::AppState>& state) {
    power::HomeHubSettings before;
    (void)power::update_home_hub_settings([&](power::HomeHubSettings& s) {
        before = s;
        s.home_hub_enabled = !s.home_hub_enabled;
    });
    if (before.home_hub_enabled) {
        // The saved choices stay, so that turning the mode on again brings them back.
        power::disable_sleep_prevention();
        rebuild_tray_menu(app, state);
        return;
    }
    spawn(app, state,
          [launch = before.launch_at_login, prevent = before.prevent_sleep](
              const framework::AppHandle& a, const std::shared_ptr<app_state::AppState>& s) {
              enable_home_hub(a, s, launch, prevent);
          });
}

// Takes the sleep hold for Home Hub mode. The mode may be switched off while the hold is being
// taken, after the switch has released whatever hold there was: a hold taken then could never
// be released from the greyed item, so it is given back at once.
enum class HoldOutcome { Taken, ModeOff, Failed };
HoldOutcome take_hold_while_on(std::string& error) {
    if (!power::load_home_hub_settings().home_hub_enabled) return HoldOutcome::ModeOff;
    if (auto taken = power::enable_sleep_prevention(); !taken) {
        error = taken.error();
        return HoldOutcome::Failed;
    }
    if (!power::load_home_hub_settings().home_hub_enabled) {
        power::disable_sleep_prevention();
        return HoldOutcome::ModeOff;
    }
    return HoldOutcome::Taken;
}

void prevent_sleep_confirmed(const framework::AppHandle& app,
                             const std::shared_ptr<app_state::AppState>& state) {
    std::string error;
    switch (take_hold_while_on(error)) {
        case HoldOutcome::Taken: {
            bool still_on = true;
            (void)power::update_home_hub_settings([&](power::HomeHubSettings& s) {
                still_on = s.home_hub_enabled;
                if (still_on) s.prevent_sleep = true;
            });
            if (!still_on) power::disable_sleep_prevention();
            break;
        }
        case HoldOutcome::ModeOff:
            break;
        case HoldOutcome::Failed:
            LOG_ERROR(kLogTarget, fmt::format("Failed to enable sleep prevention: {}", error));
            detail::show_error(app, fmt::format("Couldn't prevent system sleep: {}", error));
            break;
    }
    rebuild_tray_menu(app, state);
}

}  // namespace

namespace {

// A message with one OK button; nobody waits for it to be closed.
void show_message(const framework::AppHandle& app, std::string title, std::string text,
                  framework::MessageKind kind) {
    if (auto* dialogs = app.try_state<framework::Service<framework::Dialogs>>()) {
        (*dialogs)->show_message(framework::MessageDialog{std::move(title), std::move(text), kind,
                                                          framework::MessageButtons::Ok},
                                 [](bool) {});
    }
}

}  // namespace

namespace detail {

void show_error(const framework::AppHandle& app, std::string text) {
    show_message(app, std::string(kProductName), std::move(text), framework::MessageKind::Error);
}

}  // namespace detail

void show_tray_dialog(const framework::AppHandle& app, std::string title, std::string text) {
    show_message(app, std::move(title), std::move(text), framework::MessageKind::Info);
}

void toggle_prevent_sleep(const framework::AppHandle& app,
                          const std::shared_ptr<app_state::AppState>& state, bool held) {
    if (held) {
        power::disable_sleep_prevention();
        (void)power::update_home_hub_settings(
            [](power::HomeHubSettings& s) { s.prevent_sleep = false; });
        rebuild_tray_menu(app, state);
        return;
    }
    auto* dialogs = app.try_state<framework::Service<framework::Dialogs>>();
    if (dialogs == nullptr) {
        rebuild_tray_menu(app, state);
        return;
    }
    // No thread waits for the answer: the answer starts the rest as a task of its own.
    (*dialogs)->ask(
        framework::MessageDialog{std::string(kSleepConfirmTitle), std::string(kSleepConfirmText),
                                 framework::MessageKind::Info, framework::MessageButtons::OkCancel},
        framework::ButtonLabels{"Enable", "Cancel"}, [app, state](bool enable) {
            spawn(app, state,
                  [enable](const framework::AppHandle& a,
                           const std::shared_ptr<app_state::AppState>& s) {
                      if (enable) {
                          prevent_sleep_confirmed(a, s);
                      } else {
                          rebuild_tray_menu(a, s);
                      }
                  });
        });
}

void enable_home_hub(const framework::AppHandle& app,
                     const std::shared_ptr<app_state::AppState>& state, bool launch_at_login_saved,
                     bool prevent_sleep_saved) {
    if (launch_at_login_saved) {
        if (auto registered = launch_at_login(app).enable(); !registered) {
            LOG_WARN(kLogTarget,
                     fmt::format("Failed to re-register launch at login: {}", registered.error()));
        }
    }
    if (prevent_sleep_saved) {
        std::string error;
        if (take_hold_while_on(error) == HoldOutcome::Failed) {
            LOG_ERROR(kLogTarget, fmt::format("Failed to re-acquire sleep prevention: {}", error));
        }
    }
    show_tray_dialog(app, std::string(kWelcomeTitle), std::string(kWelcomeText));
    rebuild_tray_menu(app, state);
}

void on_tray_menu_event(const framework::AppHandle& app,
                        const std::shared_ptr<app_state::AppState>& state, const std::string& id) {
    if (!state) return;
    if (id == "quit") {
        spawn(app, state, detail::ports_of(app).quit);
    } else if (id == "network") {
        copy_relay_address(app, *state);
    } else if (id == "toggle_sidebar") {
        window::toggle_sidebar(app, relay_ports(*state).port);
        rebuild_tray_menu(app, state);
    } else if (id == "restart_server") {
        spawn(app, state, detail::ports_of(app).restart_server);
    } else if (id == "use_installed_version") {
        spawn(app, state, detail::ports_of(app).use_installed_version);
    } else if (id == "view_logs") {
        view_logs(app);
    } else if (id == "copy_debug_log") {
        spawn(app, state,
              [](const framework::AppHandle& a, const std::shared_ptr<app_state::AppState>& s) {
                  copy_debug_log(a, s);
              });
    } else if (id == "check_updates") {
        updater::spawn_manual_check(app);
    } else if (id == "home_hub_toggle") {
        toggle_home_hub(app, state);
    } else if (id == "home_hub_launch_at_login") {
        toggle_launch_at_login(app, state);
    } else if (id == "home_hub_prevent_sleep") {
        // Offered only in Home Hub mode; a click that races the mode going off does nothing.
        if (!power::load_home_hub_settings().home_hub_enabled) return;
        spawn(app, state,
              [held = power::is_sleep_prevented()](const framework::AppHandle& a,
                                                   const std::shared_ptr<app_state::AppState>& s) {
                  toggle_prevent_sleep(a, s, held);
              });
    } else if (id == "home_hub_open_energy_settings") {
        open_energy_settings(app);
    } else if (id == "open_browser_http") {
        (void)app.backend().open_with_default_handler(
            fmt::format("http://localhost:{}", relay_ports(*state).port));
    } else if (id == "open_browser_https") {
        (void)app.backend().open_with_default_handler(
            fmt::format("https://localhost:{}", https_port_of(relay_ports(*state))));
    }
    // Any other id is not an item that acts.
}

}  // namespace tovrel::tray
