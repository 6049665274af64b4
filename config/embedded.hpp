#pragma once
// Files compiled into the program at build time (see config/CMakeLists.txt).

#include <string_view>

namespace tovrel::config::embedded {

extern const std::string_view capability_document;
extern const std::string_view manifest_document;
/// The boot page, Brotli-compressed.
extern const std::string_view boot_page_br;
/// 16 by 16 pixels, RGBA, rows from the top: 1,024 bytes.
extern const std::string_view window_icon_rgba;
extern const std::string_view script_core;
extern const std::string_view script_autostart;
extern const std::string_view script_deep_link;
extern const std::string_view script_dialog;
extern const std::string_view script_global_shortcut;
extern const std::string_view script_notification;
extern const std::string_view script_shell;
extern const std::string_view script_updater;
/// The tray icons: 44 by 44 pixels, PNG.
extern const std::string_view tray_icon_connected_light;
extern const std::string_view tray_icon_connected_dark;
extern const std::string_view tray_icon_idle_light;
extern const std::string_view tray_icon_idle_dark;

}  // namespace tovrel::config::embedded
