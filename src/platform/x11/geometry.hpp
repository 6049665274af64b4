// The screen's geometry as the X server and the window manager describe it, worked out once for
// every X11 user in the program (the GTK backend's docking, the desktop adapter's tiling, screen
// capture, synthetic input, the overlay), so that they cannot disagree about where a monitor or
// its free area lies. Pure arithmetic: the readers hand in what they read from the server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/desktop.hpp"

namespace tovrel::platform::x11 {

/// A dock's or panel's reservation at the root window's edges, as `_NET_WM_STRUT_PARTIAL` gives
/// it: the left, right, top and bottom widths, then the first and last pixel each covers along
/// its edge (left_start_y, left_end_y, right_start_y, right_end_y, top_start_x, top_end_x,
/// bottom_start_x, bottom_end_x).
using Strut = std::array<std::uint32_t, 12>;

/// A window's reservation from its `_NET_WM_STRUT_PARTIAL` cardinals, else from the older
/// `_NET_WM_STRUT` (left, right, top, bottom: each width along the whole of its edge); none when
/// neither holds enough numbers.
std::optional<Strut> strut_of(std::span<const std::uint32_t> partial,
                              std::span<const std::uint32_t> plain);

/// The part of `monitor` left to ordinary windows by the struts of a root window of `root_width`
/// x `root_height`. A strut reserves the band between its edge of the root window and its width,
/// over its span along that edge, and takes from the monitor only where that band meets it. A band
/// lying wholly inside another dock's band takes nothing more. A band that would leave the
/// monitor no width or height was set for another monitor (a dock on an inner edge can say no
/// better) and leaves this one alone; so do docks that together would leave nothing.
ScreenRect work_area(ScreenRect monitor, std::span<const Strut> struts, std::int64_t root_width,
                     std::int64_t root_height);

/// The work area the window manager publishes for the current desktop (`_NET_WORKAREA`: x, y,
/// width and height per desktop) cut to `monitor`. Desktop-wide, it cannot say which monitor a
/// dock sits on; `work_area` can. None when it names no area for that desktop (the first when
/// none is current) or the area misses the monitor.
std::optional<ScreenRect> published_work_area(std::span<const std::uint32_t> areas,
                                              std::optional<std::uint32_t> current_desktop,
                                              ScreenRect monitor);

/// Which of the listed monitors is the primary one: the one RandR marks primary, else the first;
/// none for an empty list.
std::optional<std::size_t> primary_index(std::span<const MonitorInfo> monitors);

/// The primary monitor's rectangle, the whole root window when the server lists no monitor.
ScreenRect primary_bounds(std::span<const MonitorInfo> monitors, ScreenRect root);

}  // namespace tovrel::platform::x11
