#pragma once
// The one way the logind adapters reach the system bus, or the bus a test names in its place.

#include <gio/gio.h>

#include <expected>
#include <optional>
#include <string>

namespace tovrel::platform::linux_os {

/// A connection to the bus at `address` (authenticated, as a message bus client), or to the
/// system bus (which follows DBUS_SYSTEM_BUS_ADDRESS) when there is none. The caller owns one
/// reference. The error is the library's sentence, or "unknown error" when it gave none.
std::expected<GDBusConnection*, std::string> open_system_bus(
    const std::optional<std::string>& address);

}  // namespace tovrel::platform::linux_os
