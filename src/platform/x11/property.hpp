// Window properties read over xcb: CARDINAL, WINDOW and ATOM lists and text, with the value's
// size checked against the reply that carries it, since the server's word on it is not proof.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/x11/connection.hpp"

namespace tovrel::platform::x11 {

/// The bytes of a property reply's value: empty for no reply, a format other than 8, 16 or 32,
/// or a stated length that runs past the bytes the reply holds.
std::span<const std::uint8_t> property_value(const xcb_get_property_reply_t* reply);

/// One property as the server answered.
class Property {
  public:
    Property() = default;
    explicit Property(Reply<xcb_get_property_reply_t> reply);

    /// Whether the window has the property (of whatever type).
    bool present() const { return reply_ && reply_->type != XCB_NONE; }
    xcb_atom_t type() const { return reply_ ? reply_->type : xcb_atom_t{XCB_NONE}; }
    /// The 32-bit items: a CARDINAL, WINDOW or ATOM list. They live as long as the property,
    /// so a temporary's are refused.
    std::span<const std::uint32_t> cardinals() const&;
    std::span<const std::uint32_t> cardinals() const&& = delete;
    std::optional<std::uint32_t> first() const;
    /// The 8-bit items: STRING or UTF8_STRING text, unchecked.
    std::string_view bytes() const&;
    std::string_view bytes() const&& = delete;
    /// The length of the whole value, also when only its head was asked for.
    std::uint64_t total_bytes() const;
    bool has(xcb_atom_t atom) const;

  private:
    Reply<xcb_get_property_reply_t> reply_;
    std::span<const std::uint8_t> value_;
};

/// Asks for the first `longs` 32-bit units of a property of any type (or of `type` only: another
/// type answers with no value).
xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t window,
                                       xcb_atom_t property, std::uint32_t longs = 64,
                                       xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);
Property get_property(xcb_connection_t* c, xcb_get_property_cookie_t cookie);
/// `ask_property` and `get_property` in one: a round trip.
Property read_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                       std::uint32_t longs = 64, xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);

}  // namespace tovrel::platform::x11
