// What the menu's items do. The handler runs on the main thread: quick work happens in place,
// anything that waits (HTTP, files of unknown size) goes to a task.

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "tray/internal.hpp"
#include "tray/tray.hpp"
#include "window/window.hpp"

namespace tovrel::tray {

namespace {

struct Ports {
    std::uint16_t port = 0;
    bool https_enabled = false;
    std::optional<std::uint16_t> https_port;
};

Ports relay_ports(app_state::AppState& state) {
    std::lock_guard lock(state.tray_status_mutex);
    return {state.tray_status.port, state.tray_status.https_enabled, state.tray_status.https_port};
}

// The HTTPS port, or the relay port plus one while the relay has not reported it.
std::uint16_t https_port_of(const Ports& p) {
    return p.https_port.value_or(static_cast<std::uint16_t>(p.port + 1));
}

void show_error(const framework::AppHandle& app, std::string text) {
    if (auto* dialogs = app.try_state<framework::Service<framework::Dialogs>>()) {
        (*dialogs)->show_message(
            framework::MessageDialog{std::string(kProductName), std::move(text),
                                     framework::MessageKind::Error, framework::MessageButtons::Ok},
            [](bool) {});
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
        show_error(
            app, fmt::format("Couldn't open the log folder {}: {}", dir.string(), opened.error()));
    }
}

}  // namespace

void on_tray_menu_event(const framework::AppHandle& app,
                        const std::shared_ptr<app_state::AppState>& state, const std::string& id) {
    if (!state) return;
    if (id == "copy_debug_log") {
        runtime::process_pool().spawn_blocking([app, state] { copy_debug_log(app, state); });
    } else if (id == "network") {
        copy_relay_address(app, *state);
    } else if (id == "toggle_sidebar") {
        window::toggle_sidebar(app, relay_ports(*state).port);
        rebuild_tray_menu(app, state);
    } else if (id == "view_logs") {
        view_logs(app);
    } else if (id == "open_browser_http") {
        (void)app.backend().open_with_default_handler(
            fmt::format("http://localhost:{}", relay_ports(*state).port));
    } else if (id == "open_browser_https") {
        (void)app.backend().open_with_default_handler(
            fmt::format("https://localhost:{}", https_port_of(relay_ports(*state))));
    }
    // Every other id does nothing here yet or is not an item of the menu.
}

}  // namespace tovrel::tray
