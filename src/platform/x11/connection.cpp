/*
 * Opens a connection and finds its screen, closing the connection again on each failed path.
 */
#include "platform/x11/connection.hpp"

namespace tovrel::platform::x11 {

std::optional<Opened> open_connection(const std::string& display) {
    Opened opened;
    opened.connection =
        xcb_connect(display.empty() ? nullptr : display.c_str(), &opened.screen_number);
    if (!usable(opened.connection)) {
        // xcb_connect hands back an object even when connecting fails, and that too must be
        // released.
        if (opened.connection != nullptr) xcb_disconnect(opened.connection);
        return std::nullopt;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(opened.connection));
    // With one screen and number 1, the step leaves `rem` at 0, which the next check turns away.
    for (int i = 0; i < opened.screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem <= 0 || it.data == nullptr) {
        xcb_disconnect(opened.connection);
        return std::nullopt;
    }
    // Points into the connection's own setup data, so it is valid only until the disconnect.
    opened.screen = it.data;
    return opened;
}

bool usable(xcb_connection_t* c) {
    return c != nullptr && xcb_connection_has_error(c) == 0;
}

}  // namespace tovrel::platform::x11
