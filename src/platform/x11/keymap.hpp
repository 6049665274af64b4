// The server's keyboard mapping read once into a value, so that what each X11 user decides from
// it (which keycode types a keysym, which keycodes are free, which key a keycode is) is
// worked out without a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct xcb_connection_t;

namespace tovrel::platform::x11 {

/// `per_keycode` keysyms (columns) for each keycode from `min_keycode` to `max_keycode`, as the
/// server listed them.
struct KeyboardMapping {
    std::uint8_t min_keycode = 0;
    std::uint8_t max_keycode = 0;
    std::uint8_t per_keycode = 0;
    std::vector<std::uint32_t> keysyms = {};

    /// The keysyms of `keycode`: empty outside the range, cut short where the list is.
    std::span<const std::uint32_t> row(std::uint8_t keycode) const;
    /// The first keycode with `keysym` in any column; 0 for none.
    std::uint8_t keycode_of(std::uint32_t keysym) const;
};

/// Reads the mapping of `count` keycodes from `first`; none when the server does not answer.
std::optional<KeyboardMapping> read_keyboard_mapping(xcb_connection_t* c, std::uint8_t first,
                                                     std::uint8_t count);

/// Reads the mapping of every keycode the server has.
std::optional<KeyboardMapping> read_keyboard_mapping(xcb_connection_t* c);

}  // namespace tovrel::platform::x11
