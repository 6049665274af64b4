#pragma once
// How the desktop adapter classifies another program's window from what its EWMH and ICCCM
// properties say (the rules are listed in x11_desktop.hpp): a pure function over those facts,
// so that the rules are read and tested without a server.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "platform/desktop.hpp"

namespace tovrel::platform::linux_os {

/// The `_NET_WM_WINDOW_TYPE` values the rules look at.
enum class WindowType : std::uint8_t {
    Dock,
    Desktop,
    Notification,
    Tooltip,
    DropdownMenu,
    PopupMenu,
    Combo,
    Dnd,
    Utility,
    Toolbar,
    Menu,
    Splash,
};

/// What the rules read of one window.
struct WindowFacts {
    std::set<WindowType> types = {};
    /// `_NET_WM_STATE` holds `_SKIP_TASKBAR`, `_HIDDEN`.
    bool skip_taskbar = false;
    bool hidden = false;
    /// `WM_STATE`'s state, `_NET_WM_DESKTOP`, `_NET_WM_WINDOW_OPACITY`: each first value.
    std::optional<std::uint32_t> wm_state = {};
    std::optional<std::uint32_t> desktop = {};
    std::optional<std::uint32_t> opacity = {};
    /// `_NET_WM_STRUT` and `_NET_WM_STRUT_PARTIAL` as given.
    std::vector<std::uint32_t> strut = {};
    std::vector<std::uint32_t> strut_partial = {};
    /// `_NET_WM_NAME` or `WM_NAME` holds a byte.
    bool named = false;
    /// Mapped and viewable.
    bool viewable = false;
};

/// The window's role, tool-likeness, minimised, cloaked, transparent, titled and visible state,
/// set on `window`, with `current_desktop` the workspace shown (none when unknown).
void classify_window(const WindowFacts& facts, std::optional<std::uint32_t> current_desktop,
                     TopLevelWindow& window);

}  // namespace tovrel::platform::linux_os
