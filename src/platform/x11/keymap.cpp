/*
 * Copies the server's keysym list into a `KeyboardMapping` and looks keys up in it. The list is
 * flat, with `per_keycode` entries for each keycode in turn; `row` does the indexing and its
 * bounds checks, and `keycode_of` searches row by row through it.
 */
#include "platform/x11/keymap.hpp"

#include <xcb/xcb.h>

#include <algorithm>

#include "platform/x11/connection.hpp"

namespace tovrel::platform::x11 {

std::span<const std::uint32_t> KeyboardMapping::row(std::uint8_t keycode) const {
    if (keycode < min_keycode || keycode > max_keycode) return {};
    // With a `min_keycode` of 8 and 7 columns, keycode 10 starts at (10 - 8) * 7 = 14.
    const auto start = static_cast<std::size_t>(keycode - min_keycode) * per_keycode;
    if (start >= keysyms.size()) return {};
    return std::span(keysyms).subspan(start,
                                      std::min<std::size_t>(per_keycode, keysyms.size() - start));
}

std::uint8_t KeyboardMapping::keycode_of(std::uint32_t keysym) const {
    // Counted in an int, since an 8-bit counter would wrap from 255 to 0 and never get past a
    // `max_keycode` of 255.
    for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
        const auto syms = row(static_cast<std::uint8_t>(keycode));
        if (std::ranges::find(syms, keysym) != syms.end())
            return static_cast<std::uint8_t>(keycode);
    }
    return 0;
}

std::optional<KeyboardMapping> read_keyboard_mapping(xcb_connection_t* c, std::uint8_t first,
                                                     std::uint8_t count) {
    KeyboardMapping out;
    out.min_keycode = first;
    // The last keycode is inclusive: 248 keycodes from 8 end at 255.
    out.max_keycode = static_cast<std::uint8_t>(first + count - 1);
    Reply<xcb_get_keyboard_mapping_reply_t> reply(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr));
    if (!reply) return std::nullopt;
    out.per_keycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int n = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    out.keysyms.assign(syms, syms + std::max(n, 0));
    return out;
}

std::optional<KeyboardMapping> read_keyboard_mapping(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    return read_keyboard_mapping(
        c, setup->min_keycode,
        static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1));
}

}  // namespace tovrel::platform::x11
