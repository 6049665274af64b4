#include "platform/x11/randr.hpp"

#include <cstdlib>

namespace tovrel::platform::x11 {

std::vector<MonitorInfo> monitors_of(const xcb_randr_get_monitors_reply_t* reply) {
    std::vector<MonitorInfo> out;
    if (reply == nullptr) return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        MonitorInfo m;
        m.bounds = {it.data->x, it.data->y, it.data->width, it.data->height};
        m.work_area = m.bounds;
        m.primary = it.data->primary != 0;
        out.push_back(m);
    }
    return out;
}

std::vector<MonitorInfo> randr_monitors(xcb_connection_t* c, xcb_window_t root) {
    xcb_randr_get_monitors_reply_t* reply =
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr);
    auto out = monitors_of(reply);
    std::free(reply);
    return out;
}

}  // namespace tovrel::platform::x11
