// Monitors and window geometry as the X server and the window manager give them.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

#include <algorithm>

#include <fmt/format.h>

#include "framework/gtk/gtk_backend_impl.hpp"
#include "platform/x11/geometry.hpp"

namespace tovrel::framework::gtk {

namespace {

std::vector<long> long_property(Display* x, ::Window w, const char* name) {
    std::vector<long> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, 1024, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 32) {
            const long* v = reinterpret_cast<const long*>(data);
            out.assign(v, v + count);
        }
        XFree(data);
    }
    return out;
}

// The reserved screen edges (_NET_WM_STRUT_PARTIAL, else _NET_WM_STRUT) of every managed
// window, as the window manager reads them.
std::vector<platform::x11::Strut> screen_struts(Display* x) {
    std::vector<platform::x11::Strut> out;
    const ::Window root = DefaultRootWindow(x);
    auto cardinals = [&](::Window w, const char* name) {
        std::vector<std::uint32_t> values;
        for (long v : long_property(x, w, name)) values.push_back(static_cast<std::uint32_t>(v));
        return values;
    };
    for (long client : long_property(x, root, "_NET_CLIENT_LIST")) {
        const auto w = static_cast<::Window>(client);
        if (auto strut = platform::x11::strut_of(cardinals(w, "_NET_WM_STRUT_PARTIAL"),
                                                 cardinals(w, "_NET_WM_STRUT"))) {
            out.push_back(*strut);
        }
    }
    return out;
}

// A monitor's work area. Per monitor, since the desktop-wide _NET_WORKAREA cannot say which
// monitor a dock sits on.
PhysicalRect work_area(const PhysicalRect& m, const std::vector<platform::x11::Strut>& struts,
                       long screen_width, long screen_height) {
    const platform::ScreenRect area = platform::x11::work_area(
        {m.position.x, m.position.y, static_cast<std::int32_t>(m.size.width),
         static_cast<std::int32_t>(m.size.height)},
        struts, screen_width, screen_height);
    return {{area.left, area.top},
            {static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height)}};
}

}  // namespace

XGeometry x_geometry(GtkWidget* window) {
    XGeometry g;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return g;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const ::Window xid = GDK_WINDOW_XID(gdk_window);
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x, xid, &attributes)) {
        g.inner_size = {static_cast<std::uint32_t>(attributes.width),
                        static_cast<std::uint32_t>(attributes.height)};
    }
    int rx = 0, ry = 0;
    ::Window child = 0;
    if (XTranslateCoordinates(x, xid, DefaultRootWindow(x), 0, 0, &rx, &ry, &child)) {
        g.inner_position = {rx, ry};
    }
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, xid, XInternAtom(x, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 32 && count == 4) {
            const long* v = reinterpret_cast<const long*>(data);
            std::copy(v, v + 4, g.frame.begin());
        }
        XFree(data);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return g;
}

// The monitors as RandR 1.5 lists them (which includes monitors made with `xrandr
// --setmonitor` that GDK leaves out), with GDK's integer scale; GDK's own list where the
// server has no RandR 1.5. The primary monitor comes first when there is one.
std::vector<Monitor> list_monitors() {
    GdkDisplay* display = gdk_display_get_default();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const long screen_width = DisplayWidth(x, DefaultScreen(x));
    const long screen_height = DisplayHeight(x, DefaultScreen(x));
    const auto struts = screen_struts(x);
    const int scale = std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
    std::vector<Monitor> out;
    std::vector<platform::MonitorInfo> marks;
    auto add = [&](std::string name, PhysicalRect rect, bool primary) {
        Monitor m;
        m.name = std::move(name);
        m.position = rect.position;
        m.size = rect.size;
        m.work_area = work_area(rect, struts, screen_width, screen_height);
        m.scale_factor = scale;
        out.push_back(std::move(m));
        platform::MonitorInfo mark;
        mark.primary = primary;
        marks.push_back(mark);
    };
    auto primary_first = [&] {
        if (const auto i = platform::x11::primary_index(marks)) {
            const auto at = out.begin() + static_cast<std::ptrdiff_t>(*i);
            std::rotate(out.begin(), at, at + 1);
        }
        return std::move(out);
    };
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
    for (int i = 0; i < count; ++i) {
        char* atom_name = monitors[i].name != None ? XGetAtomName(x, monitors[i].name) : nullptr;
        add(atom_name != nullptr ? atom_name : fmt::format("Monitor {}", i + 1),
            {{monitors[i].x, monitors[i].y},
             {static_cast<std::uint32_t>(monitors[i].width),
              static_cast<std::uint32_t>(monitors[i].height)}},
            monitors[i].primary != 0);
        if (atom_name != nullptr) XFree(atom_name);
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (!out.empty()) return primary_first();
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(monitor, &g);
        const char* model = gdk_monitor_get_model(monitor);
        add(model != nullptr && *model != '\0' ? model : fmt::format("Monitor {}", i + 1),
            {{g.x * scale, g.y * scale},
             {static_cast<std::uint32_t>(g.width * scale),
              static_cast<std::uint32_t>(g.height * scale)}},
            gdk_monitor_is_primary(monitor));
    }
    return primary_first();
}

std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, PhysicalPosition p) {
    for (const auto& m : monitors) {
        if (p.x >= m.position.x && p.y >= m.position.y &&
            p.x < m.position.x + std::int64_t(m.size.width) &&
            p.y < m.position.y + std::int64_t(m.size.height)) {
            return m;
        }
    }
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
}

}  // namespace tovrel::framework::gtk
