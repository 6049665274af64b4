/*
 * Collects screen reservations and the published work area from window properties, sending
 * requests in a batch before waiting for the replies. The replies go to `strut_of` and
 * `published_work_area`, which do the interpreting.
 */
#include "platform/x11/window_manager.hpp"

#include <utility>

#include "platform/x11/property.hpp"

namespace tovrel::platform::x11 {

std::vector<Strut> read_struts(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms) {
    const Property clients = read_property(c, root, atoms[kClientList], 4096);
    // Cookies are gathered in one pass and redeemed in the next. Waiting inside the first loop
    // would cost a round trip to the X server for each window.
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> asked;
    for (std::uint32_t w : clients.cardinals()) {
        asked.emplace_back(ask_property(c, w, atoms[kStrutPartial], 12),
                           ask_property(c, w, atoms[kStrut], 4));
    }
    std::vector<Strut> struts;
    for (auto& [partial_cookie, plain_cookie] : asked) {
        const Property partial = get_property(c, partial_cookie);
        // Fetched even when the partial strut suffices, since xcb keeps an unclaimed reply queued
        // on the connection.
        const Property plain = get_property(c, plain_cookie);
        if (auto strut = strut_of(partial.cardinals(), plain.cardinals())) {
            struts.push_back(*strut);
        }
    }
    return struts;
}

std::optional<ScreenRect> read_published_work_area(xcb_connection_t* c, xcb_window_t root,
                                                   const Atoms& atoms, ScreenRect monitor) {
    const auto desktop_cookie = ask_property(c, root, atoms[kCurrentDesktop], 1, XCB_ATOM_CARDINAL);
    const auto areas_cookie = ask_property(c, root, atoms[kWorkArea], 4096, XCB_ATOM_CARDINAL);
    const Property desktop = get_property(c, desktop_cookie);
    const Property areas = get_property(c, areas_cookie);
    return published_work_area(areas.cardinals(), desktop.first(), monitor);
}

}  // namespace tovrel::platform::x11
