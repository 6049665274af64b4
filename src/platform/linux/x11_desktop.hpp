#pragma once
// Other programs' windows on an X11 desktop, read through the window manager's EWMH lists and
// properties on an XCB connection of the adapter's own. A survey sends every request of a pass
// before it reads the first reply, so a pass costs a couple of round trips whatever the number
// of windows. Errors are taken per request: a window that closes mid-pass answers BadWindow,
// which only drops that window.
//
// How the desktop's facts map:
// - order: `_NET_CLIENT_LIST_STACKING` reversed (topmost first);
// - process: `_NET_WM_PID` when `WM_CLIENT_MACHINE` is absent or names this host, else the
//   X-Resource extension's local client pid; 0 for another host's window;
// - role: a dock with a strut is a task bar; the desktop, a dock without strut, notifications,
//   tooltips and pop-up menus belong to the shell;
// - tool-like: utility, toolbar, menu and splash windows, and windows kept off the task bar;
// - minimised: `WM_STATE` Iconic or `_NET_WM_STATE_HIDDEN`; cloaked: on another workspace;
//   transparent: `_NET_WM_WINDOW_OPACITY` 0;
// - rectangle: the client's geometry at the root, grown by `_NET_FRAME_EXTENTS` and shrunk by
//   `_GTK_FRAME_EXTENTS` (a client-side shadow is not part of the window);
// - activation and raising: `_NET_ACTIVE_WINDOW` and `_NET_RESTACK_WINDOW` requests, sent as a
//   pager would (source 2), so the window manager honours them.
//
// The write side:
// - moves and sizes go to the window manager as `_NET_MOVERESIZE_WINDOW` (source 2, the client's
//   own position and size, so frame and shadow are taken off first); the request has no reply,
//   so the call waits a little for the window's ConfigureNotify before it returns, and a
//   rectangle read right after it sees the window manager's answer. A request on a window that
//   is gone fails (BadWindow); a window manager that keeps another rectangle is no failure;
// - the visible frame is the window rectangle itself: the client-side shadow is already left
//   out of it, and X has no other invisible border;
// - maximised: both `_NET_WM_STATE_MAXIMIZED_*`; a restore asks for both to go;
// - the work area: the XRandR monitor nearest to the window, less the struts that reach it;
// - the primary button: QueryPointer's first button, which the server maps for left-handed
//   users itself;
// - `move_window` is a plain ConfigureWindow of x and y, flushed, never waited for: it serves the
//   program's own window following the pointer.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"

namespace tovrel::platform::linux_os {

class X11Desktop final : public DesktopPort {
  public:
    /// Connects to `display` (empty: $DISPLAY). Without a display every query answers empty.
    explicit X11Desktop(const std::string& display = {});
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    bool connected() const;
    /// How long `set_window_rect` waits for the window manager to answer; 100 ms unless set.
    /// Zero sends the request and returns (the benchmark measures the requests alone).
    void set_configure_wait(std::chrono::milliseconds wait);

    std::vector<TopLevelWindow> top_level_windows() override;
    std::optional<TopLevelWindow> top_level_window(WindowHandle window) override;
    std::vector<MonitorInfo> monitors() override;
    std::string window_title(WindowHandle window) override;
    std::uint32_t window_pid(WindowHandle window) override;
    std::optional<ScreenRect> window_rect(WindowHandle window) override;
    bool is_window(WindowHandle window) override;
    bool is_visible(WindowHandle window) override;
    bool is_minimized(WindowHandle window) override;
    std::string process_image_path(std::uint32_t pid) override;
    WindowHandle foreground_window() override;
    std::optional<ScreenPoint> cursor_position() override;
    std::optional<WindowHandle> find_main_taskbar() override;
    void raise_without_focus(WindowHandle window) override;
    void activate(WindowHandle window) override;
    void keep_topmost(WindowHandle window) override;
    std::expected<void, std::string> set_window_rect(WindowHandle window, ScreenRect rect) override;
    bool is_maximized(WindowHandle window) override;
    void restore(WindowHandle window) override;
    std::optional<ScreenRect> visible_frame_bounds(WindowHandle window) override;
    std::optional<ScreenRect> work_area_of(WindowHandle window) override;
    bool primary_button_down() override;
    void move_window(WindowHandle window, std::int32_t x, std::int32_t y) override;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Whether two host names name one machine: equal but for case, or one the other's short form
/// ("box" and "box.example.org"), since clients write either in `WM_CLIENT_MACHINE`.
bool same_host(std::string_view a, std::string_view b);

/// The executable of a process: `/proc/<pid>/exe`, else its kernel name from `/proc/<pid>/comm`,
/// else empty.
std::string linux_process_image_path(std::uint32_t pid);

}  // namespace tovrel::platform::linux_os
