/*
 * Lists the monitors over RandR, with or without their names. Both readers first ask whether the
 * extension is there, then send one request and let `monitors_of` turn the reply into values, so
 * they agree on order and content. The named form goes over the same reply again to ask for the
 * names in a batch, and a name that cannot be had costs the list no monitor.
 */
#include "platform/x11/randr.hpp"

#include <cstdlib>

#include "platform/x11/connection.hpp"

namespace tovrel::platform::x11 {

namespace {

// xcb closes a connection that sends a request of an extension the server lacks; the GTK
// backend shares its connection with the toolkit, so the question is asked first.
bool has_randr(xcb_connection_t* c) {
    // xcb keeps this answer with the connection and owns it, so it must not be freed, and later
    // calls need no new round trip.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    return randr != nullptr && randr->present != 0;
}

}  // namespace

std::vector<MonitorInfo> monitors_of(const xcb_randr_get_monitors_reply_t* reply) {
    std::vector<MonitorInfo> out;
    if (reply == nullptr) return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        MonitorInfo m;
        m.bounds = {it.data->x, it.data->y, it.data->width, it.data->height};
        // The reply says nothing of docks, so the work area starts as the whole monitor.
        m.work_area = m.bounds;
        m.primary = it.data->primary != 0;
        out.push_back(m);
    }
    return out;
}

std::vector<MonitorInfo> randr_monitors(xcb_connection_t* c, xcb_window_t root) {
    if (!has_randr(c)) return {};
    auto reply = take<xcb_randr_get_monitors_reply_t>(c, xcb_randr_get_monitors_reply,
                                                      xcb_randr_get_monitors(c, root, 1));
    return monitors_of(reply.get());
}

std::vector<NamedMonitor> randr_named_monitors(xcb_connection_t* c, xcb_window_t root) {
    if (!has_randr(c)) return {};
    auto reply = take<xcb_randr_get_monitors_reply_t>(c, xcb_randr_get_monitors_reply,
                                                      xcb_randr_get_monitors(c, root, 1));
    std::vector<NamedMonitor> out;
    // The entries are made first, with empty names, so that a failed name request leaves the
    // monitor listed.
    for (MonitorInfo& info : monitors_of(reply.get())) out.push_back({info, {}});
    if (!reply) return out;
    std::vector<std::pair<std::size_t, xcb_get_atom_name_cookie_t>> asked;
    std::size_t i = 0;
    // Goes through the same reply in the same order as `monitors_of`, so `i` is the monitor's
    // index in `out`. It also counts monitors without a name, or later names would land on the
    // wrong entry.
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it), ++i) {
        if (it.data->name != XCB_NONE) asked.emplace_back(i, xcb_get_atom_name(c, it.data->name));
    }
    // Collected only after the last request is sent, so the names share the wait.
    for (const auto& [at, cookie] : asked) {
        auto name = take<xcb_get_atom_name_reply_t>(c, xcb_get_atom_name_reply, cookie);
        // Only as much name as the reply holds.
        if (!name || std::uint64_t{name->name_len} > std::uint64_t{name->length} * 4) continue;
        out[at].name.assign(xcb_get_atom_name_name(name.get()),
                            static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    }
    return out;
}

}  // namespace tovrel::platform::x11
