#pragma once
// Shared by the tray's own files.

#include "tray/tray.hpp"

namespace tovrel::tray::detail {

/// The ports registered with `install_tray_ports`; all absent when none were.
TrayPorts ports_of(const framework::AppHandle& app);
runtime::Clock& clock_of(const TrayPorts& ports);
runtime::TaskPool& pool_of(const TrayPorts& ports);
/// An error box titled with the product name, with one OK button; returns at once.
void show_error(const framework::AppHandle& app, std::string text);

}  // namespace tovrel::tray::detail
