#pragma once
// The tray module: the tray icon "main", its menu and the relay status poller. They work on the
// shared application state; the status record they show is in tray/status/.

#include <memory>
#include <string_view>

#include "app_state/app_state.hpp"
#include "framework/framework.hpp"
#include "tray/status/tray_status.hpp"

namespace tovrel::tray {

/// Builds the tray icon "main" and its menu from the cached status.
void create_tray(const framework::AppHandle& app, std::shared_ptr<app_state::AppState> state);
/// Rebuilds the whole tray menu from the cached status; its side-panel entry follows the
/// window's visibility, so callers rebuild after every show or toggle of the side panel.
void rebuild_tray_menu(const framework::AppHandle& app,
                       const std::shared_ptr<app_state::AppState>& state);
/// Keeps the tray status in step with the relay, for as long as the process runs.
void poll_relay_status(const framework::AppHandle& app, std::shared_ptr<app_state::AppState> state);

}  // namespace tovrel::tray
