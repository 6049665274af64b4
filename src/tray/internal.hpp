#pragma once
// Shared by the tray's own files.

#include "tray/tray.hpp"

namespace tovrel::tray::detail {

/// The ports registered with `install_tray_ports`; all absent when none were.
TrayPorts ports_of(const framework::AppHandle& app);
runtime::Clock& clock_of(const TrayPorts& ports);

}  // namespace tovrel::tray::detail
