// The monitors as RandR 1.5 lists them, read over one xcb connection.
#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace tovrel::platform::x11 {

/// The active monitors of a `RRGetMonitors` reply in the server's order, bounds and primary mark
/// only; none for no reply.
std::vector<MonitorInfo> monitors_of(const xcb_randr_get_monitors_reply_t* reply);

/// Asks the server for its active monitors and waits for them; none when the server has no
/// RandR 1.5 or the request fails.
std::vector<MonitorInfo> randr_monitors(xcb_connection_t* c, xcb_window_t root);

/// A monitor with the name RandR gives it ("DP-1"; empty when it has none).
struct NamedMonitor {
    MonitorInfo info;
    std::string name;
};

/// `randr_monitors` with each monitor's name, asked for together.
std::vector<NamedMonitor> randr_named_monitors(xcb_connection_t* c, xcb_window_t root);

}  // namespace tovrel::platform::x11
