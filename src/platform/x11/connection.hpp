// Opening and checking a connection to the X server, and taking its replies, the one way for
// every xcb user in the program.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace tovrel::platform::x11 {

template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
/// A reply (or event) the library allocated, freed with it.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

/// Takes a reply and drops its error: a window that went away is answered as absent.
template <class T, class Cookie, class Fn>
Reply<T> take(xcb_connection_t* c, Fn fn, Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    Reply<T> reply(fn(c, cookie, &error));
    std::free(error);
    return reply;
}

/// A connection and the screen the display name chose. The caller disconnects.
struct Opened {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    int screen_number = 0;
};

/// Connects to `display` (the environment's DISPLAY when empty); none when the server cannot be
/// reached or has no such screen, with nothing left open.
std::optional<Opened> open_connection(const std::string& display);

/// Whether a connection is there and has not failed (a server gone, a broken reply).
bool usable(xcb_connection_t* c);

}  // namespace tovrel::platform::x11
