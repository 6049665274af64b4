/*
 * Reads window properties in two steps, a request and a later collection, and wraps the reply in a
 * `Property` that owns it. `property_value` checks the stated size once, when the `Property` is
 * built, and the accessors then view those bytes without copying. A caller with several properties
 * to read can send every `ask_property` first and collect afterwards, which saves round trips over
 * `read_property`.
 */
#include "platform/x11/property.hpp"

#include <algorithm>

namespace tovrel::platform::x11 {

std::span<const std::uint8_t> property_value(const xcb_get_property_reply_t* reply) {
    if (reply == nullptr) return {};
    const std::uint64_t unit = reply->format / 8;
    if (reply->format != 8 && reply->format != 16 && reply->format != 32) return {};
    // The reply holds `length` 4-byte units after its fixed 32 bytes, as many as the library
    // read; the value may not claim more than those.
    const std::uint64_t held = std::uint64_t{reply->length} * 4;
    // Three 32-bit items state 3 * 4 = 12 bytes and need a `length` of at least 3.
    const std::uint64_t stated = std::uint64_t{reply->value_len} * unit;
    if (stated > held) return {};
    return {static_cast<const std::uint8_t*>(
                xcb_get_property_value(const_cast<xcb_get_property_reply_t*>(reply))),
            static_cast<std::size_t>(stated)};
}

// `reply_` is declared before `value_` and so is set first; the view is taken from the reply
// already moved in, not from the emptied parameter.
Property::Property(Reply<xcb_get_property_reply_t> reply)
    : reply_(std::move(reply)), value_(property_value(reply_.get())) {}

// A list of another format gives an empty span, so its bytes are not read as 32-bit items.
std::span<const std::uint32_t> Property::cardinals() const& {
    if (!present() || reply_->format != 32) return {};
    return {reinterpret_cast<const std::uint32_t*>(value_.data()), value_.size() / 4};
}

std::optional<std::uint32_t> Property::first() const {
    auto c = cardinals();
    if (c.empty()) return std::nullopt;
    return c[0];
}

std::string_view Property::bytes() const& {
    if (!present() || reply_->format != 8) return {};
    return {reinterpret_cast<const char*>(value_.data()), value_.size()};
}

std::uint64_t Property::total_bytes() const {
    // With 256 bytes read and 100 left on the server this gives 356, which tells a caller that its
    // read was cut short.
    if (!present()) return 0;
    return value_.size() + std::uint64_t{reply_->bytes_after};
}

bool Property::has(xcb_atom_t atom) const {
    return std::ranges::find(cardinals(), atom) != cardinals().end();
}

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t window,
                                       xcb_atom_t property, std::uint32_t longs, xcb_atom_t type) {
    return xcb_get_property(c, 0, window, property, type, 0, longs);
}

Property get_property(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    return Property(take<xcb_get_property_reply_t>(c, xcb_get_property_reply, cookie));
}

Property read_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                       std::uint32_t longs, xcb_atom_t type) {
    return get_property(c, ask_property(c, window, property, longs, type));
}

}  // namespace tovrel::platform::x11
