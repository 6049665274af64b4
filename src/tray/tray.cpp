#include <fmt/format.h>

#include "base/log.hpp"
#include "tray/tray.hpp"

namespace tovrel::tray {

std::string log_debug(const TrayStatus& s) {
    using log::debug_text;
    std::string browsers = "[";
    for (std::size_t i = 0; i < s.browsers.size(); ++i) {
        const auto& b = s.browsers[i];
        if (i > 0) browsers += ", ";
        browsers += fmt::format(
            "ConnectedBrowser {{ id: {}, type: {}, name: {}, is_active: {}, tab_count: {} }}",
            debug_text(b.id), debug_text(b.type), debug_text(b.name), b.is_active, b.tab_count);
    }
    browsers += "]";
    // The secret's own printed form is redacted, so the whole record can be written.
    return fmt::format(
        "TrayStatus {{ is_running: {}, extension_connected: {}, client_count: {}, "
        "https_enabled: {}, https_port: {}, cert_fingerprint: {}, port: {}, "
        "relay_session_secret: {}, extension_build: {}, last_sync_timestamp: {}, "
        "threads_count: {}, skills_count: {}, attachments_count: {}, has_settings: {}, "
        "has_ui_assets: {}, has_agent_bundle: {}, ui_assets_version: {}, "
        "agent_bundle_version: {}, tier: {}, browsers: {}, storage_total_bytes: {}, "
        "storage_threads: {}, storage_attachments: {}, storage_skills: {} }}",
        s.is_running, s.extension_connected, s.client_count, s.https_enabled,
        debug_text(s.https_port), debug_text(s.cert_fingerprint), s.port,
        debug_text(s.relay_session_secret), debug_text(s.extension_build), s.last_sync_timestamp,
        s.threads_count, s.skills_count, s.attachments_count, s.has_settings, s.has_ui_assets,
        s.has_agent_bundle, debug_text(s.ui_assets_version), debug_text(s.agent_bundle_version),
        debug_text(s.tier), browsers, s.storage_total_bytes, s.storage_threads,
        s.storage_attachments, s.storage_skills);
}

AppState::AppState(const sidecar::SidecarConfig& config)
    : computer_use_controller(std::make_shared<computer_use::ComputerUseController>(
          computer_use::new_computer_use_controller())),
      sidecar_state(config) {
    tray_status.port = config.port;
}

// The tray icon, its menu and the relay poller come with the tray's own work. Until then these
// say that nothing was built, so a start-up log never suggests a tray that is not there.
void create_tray(const framework::AppHandle& app, std::shared_ptr<AppState> state) {
    (void)app;
    (void)state;
    LOG_INFO(kLogTarget, "Not built yet", log::display("part", "tray::create_tray"));
}

void poll_relay_status(const framework::AppHandle& app, std::shared_ptr<AppState> state) {
    (void)app;
    (void)state;
    LOG_INFO(kLogTarget, "Not built yet", log::display("part", "tray::poll_relay_status"));
}

}  // namespace tovrel::tray
