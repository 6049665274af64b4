// Monitors and window geometry as the X server and the window manager give them.

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>

#include <fmt/format.h>

#include "framework/gtk/gtk_backend_impl.hpp"
#include "platform/x11/atoms.hpp"
#include "platform/x11/geometry.hpp"
#include "platform/x11/property.hpp"
#include "platform/x11/randr.hpp"
#include "platform/x11/window_manager.hpp"

namespace tovrel::framework::gtk {

namespace {

// The program's atoms on the toolkit's connection, interned on first use and again only if the
// toolkit's connection changes.
const platform::x11::Atoms& atoms_of(xcb_connection_t* c) {
    // The two statics are a cache of one entry keyed by the connection pointer. No lock guards
    // them, so calls have to stay on one thread. Callers get a reference into the cache, and its
    // contents change when a call arrives with another connection.
    static xcb_connection_t* interned_on = nullptr;
    static platform::x11::Atoms atoms;
    if (interned_on != c) {
        atoms = platform::x11::Atoms::intern(c);
        interned_on = c;
    }
    return atoms;
}

// A monitor's work area. Per monitor, since the desktop-wide _NET_WORKAREA cannot say which
// monitor a dock sits on.
PhysicalRect work_area(const PhysicalRect& m, const std::vector<platform::x11::Strut>& struts,
                       long screen_width, long screen_height) {
    // Struts are measured from the edges of the whole X screen, not of one monitor, so the
    // screen's size goes along with the monitor's rectangle.
    const platform::ScreenRect area = platform::x11::work_area(
        {m.position.x, m.position.y, static_cast<std::int32_t>(m.size.width),
         static_cast<std::int32_t>(m.size.height)},
        struts, screen_width, screen_height);
    return {{area.left, area.top},
            {static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height)}};
}

}  // namespace

// Asks the X server instead of GDK's cached values. The queries are independent: one that fails
// leaves its part of the result at the default, and a widget with no GDK window yet gives the
// defaults throughout.
XGeometry x_geometry(GtkWidget* window) {
    XGeometry g;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return g;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const ::Window xid = GDK_WINDOW_XID(gdk_window);
    // The window can vanish on the server between two requests, and an untrapped X error would end
    // the program. Push and pop must stay paired, so nothing between them may return early.
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x, xid, &attributes)) {
        g.inner_size = {static_cast<std::uint32_t>(attributes.width),
                        static_cast<std::uint32_t>(attributes.height)};
    }
    // The position in the attributes is relative to the parent, which is the window manager's
    // frame once it has reparented the window. Translating the window's own (0, 0) to the root
    // gives the client area's place on the screen.
    int rx = 0, ry = 0;
    ::Window child = 0;
    if (XTranslateCoordinates(x, xid, DefaultRootWindow(x), 0, 0, &rx, &ry, &child)) {
        g.inner_position = {rx, ry};
    }
    xcb_connection_t* c = XGetXCBConnection(x);
    const platform::x11::Property frame = platform::x11::read_property(
        c, static_cast<xcb_window_t>(xid), atoms_of(c)[platform::x11::kFrameExtents], 4,
        XCB_ATOM_CARDINAL);
    // Only a full set of four values is copied. A missing or short property, as with a window that
    // has no frame, leaves the default.
    if (const auto v = frame.cardinals(); v.size() == 4)
        std::copy(v.begin(), v.end(), g.frame.begin());
    // Ignoring needs no round trip: errors of the requests made inside the trap are dropped even
    // when they arrive later.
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
    xcb_connection_t* c = XGetXCBConnection(x);
    const auto root = static_cast<xcb_window_t>(DefaultRootWindow(x));
    // Read once for all monitors, since each work area is worked out from the same list.
    const auto struts = platform::x11::read_struts(c, root, atoms_of(c));
    // On X11, GDK has one integer scale for the whole screen, so every monitor gets the same
    // value.
    const int scale = std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
    std::vector<Monitor> out;
    std::vector<platform::MonitorInfo> marks;
    // Fills `out` and `marks` in step, so an index found in `marks` names the same monitor in
    // `out`.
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
    // Moves the primary monitor to the front and keeps the others in order: with the primary at
    // index 2, A B C becomes C A B. It empties `out`, so it may only be called as the last step.
    auto primary_first = [&] {
        if (const auto i = platform::x11::primary_index(marks)) {
            const auto at = out.begin() + static_cast<std::ptrdiff_t>(*i);
            std::rotate(out.begin(), at, at + 1);
        }
        return std::move(out);
    };
    // Counts named monitors too, so an unnamed one in second place is "Monitor 2" even when the
    // first has a name.
    int listed = 0;
    for (const platform::x11::NamedMonitor& m : platform::x11::randr_named_monitors(c, root)) {
        ++listed;
        const platform::ScreenRect& b = m.info.bounds;
        add(!m.name.empty() ? m.name : fmt::format("Monitor {}", listed),
            {{b.left, b.top},
             {static_cast<std::uint32_t>(b.width), static_cast<std::uint32_t>(b.height)}},
            m.info.primary);
    }
    if (!out.empty()) return primary_first();
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(monitor, &g);
        const char* model = gdk_monitor_get_model(monitor);
        // GDK gives geometry in scaled units, while the rest of the code works in physical pixels:
        // at scale 2, a width of 960 becomes 1920.
        add(model != nullptr && *model != '\0' ? model : fmt::format("Monitor {}", i + 1),
            {{g.x * scale, g.y * scale},
             {static_cast<std::uint32_t>(g.width * scale),
              static_cast<std::uint32_t>(g.height * scale)}},
            gdk_monitor_is_primary(monitor));
    }
    return primary_first();
}

// Right and bottom edges are exclusive: a monitor 1920 wide at x 0 holds 0 to 1919, and 1920
// belongs to its neighbour. Where monitors overlap the first match wins. A point outside all of
// them gives the first in the list, which is the primary one when the list comes from
// `list_monitors`; only an empty list gives nothing.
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
