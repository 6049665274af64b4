/*
 * Opens a D-Bus connection through GLib, blocking until it is ready or has failed, and turns
 * GLib's error into a returned string.
 */
#include "platform/linux/system_bus.hpp"

namespace tovrel::platform::linux_os {

std::expected<GDBusConnection*, std::string> open_system_bus(
    const std::optional<std::string>& address) {
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    if (address) {
        bus = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    } else {
        // This connection is shared within the process, while the one for an address is private.
        bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    }
    if (bus != nullptr) return bus;
    // The text is copied first, because g_clear_error frees the error that holds it.
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
}

}  // namespace tovrel::platform::linux_os
