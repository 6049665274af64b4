/*
 * Turns atom names into the numbers the server knows them by, either the whole fixed table in one
 * batch or a single name on demand. Both ways collect their answers through `take`, so a failed
 * request ends as XCB_NONE and not as an error.
 */
#include "platform/x11/atoms.hpp"

#include "platform/x11/connection.hpp"

namespace tovrel::platform::x11 {

// The position is the only link: entry i is the name for the `AtomName` of value i, so a name
// added or moved here must be added or moved in the enum too.
const std::array<std::string_view, kAtomCount> kAtomNames = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_PID",
    "WM_CLIENT_MACHINE",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",
    "WM_STATE",
    "_NET_WM_DESKTOP",
    "_NET_CURRENT_DESKTOP",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_WM_STRUT",
    "_NET_WM_STRUT_PARTIAL",
    "_NET_FRAME_EXTENTS",
    "_GTK_FRAME_EXTENTS",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_ACTIVE_WINDOW",
    "_NET_RESTACK_WINDOW",
    "_NET_WORKAREA",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_ABOVE",
    "_NET_MOVERESIZE_WINDOW",
    "_NET_WM_STATE_MAXIMIZED_VERT",
    "_NET_WM_STATE_MAXIMIZED_HORZ",
    "_NET_CLIENT_LIST",
};

Atoms Atoms::intern(xcb_connection_t* c) {
    Atoms table;
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    // The requests all go out before the first reply is awaited, so the server's delay is paid
    // about once; waiting inside this loop would pay it once per name.
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kAtomNames[i].size()),
                                     kAtomNames[i].data());
    }
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        auto reply = take<xcb_intern_atom_reply_t>(c, xcb_intern_atom_reply, cookies[i]);
        table.atoms_[i] = reply ? reply->atom : xcb_atom_t{XCB_NONE};
    }
    return table;
}

xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name, bool only_if_exists) {
    auto reply = take<xcb_intern_atom_reply_t>(
        c, xcb_intern_atom_reply,
        xcb_intern_atom(c, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(name.size()),
                        name.data()));
    return reply ? reply->atom : xcb_atom_t{XCB_NONE};
}

}  // namespace tovrel::platform::x11
