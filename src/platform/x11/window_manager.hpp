// What the window manager publishes about the screen, read over xcb: the docks' reservations
// and its own desktop-wide work area.
#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/x11/atoms.hpp"
#include "platform/x11/geometry.hpp"

namespace tovrel::platform::x11 {

/// The reservations of every window the window manager lists (`_NET_CLIENT_LIST`), each from
/// `_NET_WM_STRUT_PARTIAL`, else `_NET_WM_STRUT`; asked for all at once.
std::vector<Strut> read_struts(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms);

/// The current desktop's published work area cut to `monitor` (see `published_work_area`).
std::optional<ScreenRect> read_published_work_area(xcb_connection_t* c, xcb_window_t root,
                                                   const Atoms& atoms, ScreenRect monitor);

}  // namespace tovrel::platform::x11
