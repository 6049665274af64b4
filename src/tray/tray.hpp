#pragma once
// The tray module. `AppState`, the record through which the long-lived parts of the program
// share the sidecar, the tray status, the browser tabs and the computer-use machinery, lives
// here beside the tray status it holds. Only the setup routine builds it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "computer_use/computer_use.hpp"
#include "framework/framework.hpp"
#include "ipc/ipc.hpp"
#include "sidecar/sidecar.hpp"

namespace tovrel::tray {

inline constexpr std::string_view kLogTarget = "tovrel_lib::tray";

/// One browser connected to the relay.
struct ConnectedBrowser {
    std::string id;
    std::string type;
    std::string name;
    bool is_active = false;
    std::uint32_t tab_count = 0;
    bool operator==(const ConnectedBrowser&) const = default;
};

/// The tray's cached picture of the relay. Its printed form leaves the session secret out.
struct TrayStatus {
    bool is_running = false;
    bool extension_connected = false;
    std::uint32_t client_count = 0;
    bool https_enabled = false;
    std::optional<std::uint16_t> https_port;
    std::optional<std::string> cert_fingerprint;
    std::uint16_t port = sidecar::kRelayPort;
    /// Absent until the sidecar has reported one; never cleared, never shown.
    std::optional<ipc::SessionSecret> relay_session_secret;
    std::optional<std::string> extension_build;
    std::uint64_t last_sync_timestamp = 0;
    std::uint32_t threads_count = 0;
    std::uint32_t skills_count = 0;
    std::uint32_t attachments_count = 0;
    bool has_settings = false;
    bool has_ui_assets = false;
    bool has_agent_bundle = false;
    std::optional<std::string> ui_assets_version;
    std::optional<std::string> agent_bundle_version;
    std::optional<std::string> tier;
    std::vector<ConnectedBrowser> browsers;
    std::uint64_t storage_total_bytes = 0;
    std::uint32_t storage_threads = 0;
    std::uint32_t storage_attachments = 0;
    std::uint32_t storage_skills = 0;
};
std::string log_debug(const TrayStatus& status);

/// The one record shared by the long-lived parts of the program; see the member comments for
/// which lock guards what.
struct AppState {
    /// `pool` runs the computer-use controller's tasks.
    AppState(const sidecar::SidecarConfig& config, runtime::TaskPool& pool);

    std::shared_ptr<computer_use::ComputerUseController> computer_use_controller;
    /// Held only for short reads and updates, never across a wait.
    std::mutex tray_status_mutex;
    TrayStatus tray_status;
    /// The one lock that may be held across waits: every start, stop, restart and send.
    sidecar::SidecarStateLock sidecar_state;
    /// Held only briefly.
    std::mutex tab_registry_mutex;
    browser::TabRegistry tab_registry;
    /// True while the program itself stops the sidecar, so that nothing restarts it; set with
    /// an exchange, which tells the setter whether a stop was already under way.
    std::atomic<bool> stop_requested{false};
    /// Set once when the application's exit begins, before its stop takes `sidecar_state`: a
    /// start made under that lock after it would outlive the program, so none is made.
    std::atomic<bool> exit_begun{false};
};

/// Takes what the tray shows from one sidecar event (the caller holds `tray_status_mutex`).
/// True when something the menu shows changed.
bool apply_tray_status(TrayStatus& status, const ipc::IpcEvent& event);
/// Builds the tray icon "main" and its menu from the cached status.
void create_tray(const framework::AppHandle& app, std::shared_ptr<AppState> state);
/// Rebuilds the whole tray menu from the cached status; its side-panel entry follows the
/// window's visibility, so callers rebuild after every show or toggle of the side panel.
void rebuild_tray_menu(const framework::AppHandle& app, const std::shared_ptr<AppState>& state);
/// Keeps the tray status in step with the relay, for as long as the process runs.
void poll_relay_status(const framework::AppHandle& app, std::shared_ptr<AppState> state);

}  // namespace tovrel::tray
