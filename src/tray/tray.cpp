#include "tray/tray.hpp"
#include "base/log.hpp"

namespace tovrel::tray {

// The tray icon, its menu and the relay poller come with the tray's own work. Until then these
// say that nothing was built, so a start-up log never suggests a tray that is not there.
void create_tray(const framework::AppHandle& app, std::shared_ptr<app_state::AppState> state) {
    (void)app;
    (void)state;
    LOG_INFO(kLogTarget, "Not built yet", log::display("part", "tray::create_tray"));
}

// Asked for after every status change and side-panel toggle, so DEBUG keeps the log quiet.
void rebuild_tray_menu(const framework::AppHandle& app,
                       const std::shared_ptr<app_state::AppState>& state) {
    (void)app;
    (void)state;
    LOG_DEBUG(kLogTarget, "Not built yet", log::display("part", "tray::rebuild_tray_menu"));
}

void poll_relay_status(const framework::AppHandle& app,
                       std::shared_ptr<app_state::AppState> state) {
    (void)app;
    (void)state;
    LOG_INFO(kLogTarget, "Not built yet", log::display("part", "tray::poll_relay_status"));
}

}  // namespace tovrel::tray
