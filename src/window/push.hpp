#pragma once
// Push tiling's parts below the side-panel window, for push.cpp, its tests and its benchmark.

#include <optional>
#include <vector>

#include "desktop_context/desktop_context.hpp"
#include "platform/desktop.hpp"
#include "window/internal.hpp"

namespace tovrel::window {

/// The candidates push may move, in order: eligible application windows but the panel.
std::vector<platform::WindowHandle> eligible_push_windows(
    const std::vector<desktop_context::CandidateWindow>& candidates, std::uint32_t own_pid,
    std::optional<platform::WindowHandle> panel);

/// The tiling itself, on the desktop alone: chooses the target among the windows of processes
/// other than `own_pid` and puts its visible frame beside `panel` (the docked panel's window;
/// none: on `area`, logical pixels at `scale`). `last_tracked` is the user's work window as
/// the foreground tracking last saw it (0: none).
void tile_beside_panel(platform::DesktopPort& desktop, std::optional<platform::WindowHandle> panel,
                       SidepanelMode mode, PushArea area, double scale, std::uint32_t own_pid,
                       platform::WindowHandle last_tracked = 0);

}  // namespace tovrel::window
