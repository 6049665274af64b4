#pragma once
// The overlay's windows as another X client sees them: top-level children of the root whose
// class names begin "TovrelCuOverlay" (they are override-redirect, so no window manager lists
// them). Include after every header that uses Xlib's macro words.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

namespace tovrel::testing {

struct OverlayXWindow {
    ::Window id = 0;
    std::string name;
};

inline std::vector<OverlayXWindow> overlay_x_windows(::Display* x) {
    std::vector<OverlayXWindow> found;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (!::XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n; ++i) {
        ::XClassHint hint{};
        if (!::XGetClassHint(x, children[i], &hint)) continue;
        const std::string name = hint.res_name ? hint.res_name : "";
        if (name.starts_with("TovrelCuOverlay")) found.push_back({children[i], name});
        if (hint.res_name) ::XFree(hint.res_name);
        if (hint.res_class) ::XFree(hint.res_class);
    }
    if (children) ::XFree(children);
    return found;
}

/// How many of the overlay's windows are on screen.
inline int viewable_overlay_windows(::Display* x) {
    int count = 0;
    for (const auto& w : overlay_x_windows(x)) {
        ::XWindowAttributes a{};
        ::XGetWindowAttributes(x, w.id, &a);
        count += a.map_state == IsViewable;
    }
    return count;
}

}  // namespace tovrel::testing
