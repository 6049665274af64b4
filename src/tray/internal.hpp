#pragma once
// Shared by the tray's own files.

#include "tray/tray.hpp"

namespace tovrel::tray::detail {

/// The ports registered with `install_tray_ports`; all absent when none were.
TrayPorts ports_of(const framework::AppHandle& app);
runtime::Clock& clock_of(const TrayPorts& ports);
runtime::TaskPool& pool_of(const TrayPorts& ports);
/// The Home Hub settings and the sleep hold of the installed ports; ends the program when the
/// composition root gave none.
power::HomeHubPower& home_hub_of(const framework::AppHandle& app);
/// An error box titled with the product name, with one OK button; returns at once.
void show_error(const framework::AppHandle& app, std::string text);

}  // namespace tovrel::tray::detail
