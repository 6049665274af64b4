// What the menu's items do. The handler runs on the main thread: quick work happens in place,
// anything that waits (a question to the user, HTTP, the sidecar, the sleep hold's bus call)
// goes to a task.

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "power/power.hpp"
#include "tray/internal.hpp"
#include "tray/tray.hpp"

namespace tovrel::tray {

Tray::RelayPorts Tray::relay_ports() const {
    const auto relay = relay_->listening();
    std::lock_guard lock(status_mutex_);
    return {relay.port, status_.https_enabled, relay.https_port};
}

namespace {

// The HTTPS port, or the relay port plus one while the relay has not reported it.
std::uint16_t https_port_of(std::uint16_t port, std::optional<std::uint16_t> https_port) {
    return https_port.value_or(static_cast<std::uint16_t>(port + 1));
}

}  // namespace

void Tray::spawn(std::function<void()> task) {
    ports_.user_lane->spawn_blocking(std::move(task));
}

void Tray::spawn(const framework::AppHandle& app, const TraySinks::Command& command) {
    if (!command) return;
    spawn([app, command] { command(app); });
}

void Tray::copy_relay_address(const framework::AppHandle& app) {
    const RelayPorts p = relay_ports();
    const std::string ip = local_ipv4_text(ports_.net_info.get());
    const std::string text =
        p.https_enabled ? fmt::format("https://{}:{}", ip, https_port_of(p.port, p.https_port))
                        : fmt::format("http://{}:{}", ip, p.port);
    if (auto clipboard = app.backend().clipboard()) (void)clipboard->write_text(text);
}

namespace {

void view_logs(const framework::AppHandle& app, const std::filesystem::path& dir) {
    if (auto opened = app.backend().open_with_default_handler(dir.string()); !opened) {
        LOG_ERROR(kLogTarget,
                  fmt::format("Failed to open log directory {}: {}", dir.string(), opened.error()));
        detail::show_error(
            app, fmt::format("Couldn't open the log folder {}: {}", dir.string(), opened.error()));
    }
}

void open_energy_settings(const std::shared_ptr<platform::PowerSettingsPort>& settings) {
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

// Takes the sleep hold for Home Hub mode. The mode may be switched off while the hold is being
// taken, after the switch has released whatever hold there was: a hold taken then could never
// be released from the greyed item, so it is given back at once.
enum class HoldOutcome { Taken, ModeOff, Failed };
HoldOutcome take_hold_while_on(power::HomeHubPower& home_hub, std::string& error) {
    if (!home_hub.load_home_hub_settings().home_hub_enabled) return HoldOutcome::ModeOff;
    if (auto taken = home_hub.enable_sleep_prevention(); !taken) {
        error = taken.error();
        return HoldOutcome::Failed;
    }
    if (!home_hub.load_home_hub_settings().home_hub_enabled) {
        home_hub.disable_sleep_prevention();
        return HoldOutcome::ModeOff;
    }
    return HoldOutcome::Taken;
}

}  // namespace

void Tray::toggle_launch_at_login(const framework::AppHandle& app) {
    auto& login = launch_at_login(app);
    // A registration that cannot be asked about is taken as absent: registering again is the
    // change that cannot do harm.
    const bool registered = login.is_enabled().value_or(false);
    if (auto changed = registered ? login.disable() : login.enable(); changed) {
        (void)ports_.home_hub->update_home_hub_settings(
            [&](power::HomeHubSettings& s) { s.launch_at_login = !registered; });
    } else {
        LOG_ERROR(kLogTarget, fmt::format("Failed to update launch-at-login: {}", changed.error()));
        detail::show_error(app,
                           fmt::format("Couldn't update Launch at Login: {}", changed.error()));
    }
    rebuild_menu(app);
}

void Tray::toggle_home_hub(const framework::AppHandle& app) {
    power::HomeHubSettings before;
    (void)ports_.home_hub->update_home_hub_settings([&](power::HomeHubSettings& s) {
        before = s;
        s.home_hub_enabled = !s.home_hub_enabled;
    });
    if (before.home_hub_enabled) {
        // The saved choices stay, so that turning the mode on again brings them back.
        ports_.home_hub->disable_sleep_prevention();
        rebuild_menu(app);
        return;
    }
    spawn([this, app, launch = before.launch_at_login, prevent = before.prevent_sleep] {
        enable_home_hub(app, launch, prevent);
    });
}

void Tray::prevent_sleep_confirmed(const framework::AppHandle& app) {
    std::string error;
    auto& home_hub = *ports_.home_hub;
    switch (take_hold_while_on(home_hub, error)) {
        case HoldOutcome::Taken: {
            bool still_on = true;
            (void)home_hub.update_home_hub_settings([&](power::HomeHubSettings& s) {
                still_on = s.home_hub_enabled;
                if (still_on) s.prevent_sleep = true;
            });
            if (!still_on) home_hub.disable_sleep_prevention();
            break;
        }
        case HoldOutcome::ModeOff:
            break;
        case HoldOutcome::Failed:
            LOG_ERROR(kLogTarget, fmt::format("Failed to enable sleep prevention: {}", error));
            detail::show_error(app, fmt::format("Couldn't prevent system sleep: {}", error));
            break;
    }
    rebuild_menu(app);
}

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

void Tray::toggle_prevent_sleep(const framework::AppHandle& app, bool held) {
    if (held) {
        ports_.home_hub->disable_sleep_prevention();
        (void)ports_.home_hub->update_home_hub_settings(
            [](power::HomeHubSettings& s) { s.prevent_sleep = false; });
        rebuild_menu(app);
        return;
    }
    auto* dialogs = app.try_state<framework::Service<framework::Dialogs>>();
    if (dialogs == nullptr) {
        rebuild_menu(app);
        return;
    }
    // No thread waits for the answer: the answer starts the rest as a task of its own.
    (*dialogs)->ask(
        framework::MessageDialog{std::string(kSleepConfirmTitle), std::string(kSleepConfirmText),
                                 framework::MessageKind::Info, framework::MessageButtons::OkCancel},
        framework::ButtonLabels{"Enable", "Cancel"}, [this, app](bool enable) {
            spawn([this, app, enable] {
                if (enable) {
                    prevent_sleep_confirmed(app);
                } else {
                    rebuild_menu(app);
                }
            });
        });
}

void Tray::enable_home_hub(const framework::AppHandle& app, bool launch_at_login_saved,
                           bool prevent_sleep_saved) {
    if (launch_at_login_saved) {
        if (auto registered = launch_at_login(app).enable(); !registered) {
            LOG_WARN(kLogTarget,
                     fmt::format("Failed to re-register launch at login: {}", registered.error()));
        }
    }
    if (prevent_sleep_saved) {
        std::string error;
        if (take_hold_while_on(*ports_.home_hub, error) == HoldOutcome::Failed) {
            LOG_ERROR(kLogTarget, fmt::format("Failed to re-acquire sleep prevention: {}", error));
        }
    }
    show_tray_dialog(app, std::string(kWelcomeTitle), std::string(kWelcomeText));
    rebuild_menu(app);
}

void Tray::on_menu_event(const framework::AppHandle& app, const std::string& id) {
    if (id == "quit") {
        spawn(app, sinks_.quit);
    } else if (id == "network") {
        copy_relay_address(app);
    } else if (id == "toggle_sidebar") {
        if (sinks_.toggle_sidebar) sinks_.toggle_sidebar(app, relay_ports().port);
        rebuild_menu(app);
    } else if (id == "restart_server") {
        spawn(app, sinks_.restart_server);
    } else if (id == "use_installed_version") {
        spawn(app, sinks_.use_installed_version);
    } else if (id == "view_logs") {
        view_logs(app, ports_.log_dir);
    } else if (id == "copy_debug_log") {
        spawn([this, app] { copy_debug_log(app); });
    } else if (id == "check_updates") {
        if (sinks_.check_updates) sinks_.check_updates(app);
    } else if (id == "home_hub_toggle") {
        toggle_home_hub(app);
    } else if (id == "home_hub_launch_at_login") {
        toggle_launch_at_login(app);
    } else if (id == "home_hub_prevent_sleep") {
        // Offered only in Home Hub mode; a click that races the mode going off does nothing.
        if (!ports_.home_hub->load_home_hub_settings().home_hub_enabled) return;
        spawn([this, app, held = ports_.home_hub->is_sleep_prevented()] {
            toggle_prevent_sleep(app, held);
        });
    } else if (id == "home_hub_open_energy_settings") {
        open_energy_settings(ports_.power_settings);
    } else if (id == "open_browser_http") {
        (void)app.backend().open_with_default_handler(
            fmt::format("http://localhost:{}", relay_ports().port));
    } else if (id == "open_browser_https") {
        const RelayPorts p = relay_ports();
        (void)app.backend().open_with_default_handler(
            fmt::format("https://localhost:{}", https_port_of(p.port, p.https_port)));
    }
    // Any other id is not an item that acts.
}

}  // namespace tovrel::tray
