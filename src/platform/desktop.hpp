#pragma once
// Other programs' top-level windows: what the pebble can point at and push tiling can move.
// The read side lists the windows topmost first with the facts the eligibility rule needs,
// reads titles, executables, the foreground window and the cursor; the stacking side raises a
// window without focus, activates one, and keeps the side panel above everything.
//
// Handles are opaque numbers (0 = none); every query on a window that has gone answers as for
// a missing window (false, empty, none) instead of failing, because windows close at any time.
// Coordinates are physical screen pixels.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen.hpp"  // ScreenPoint

namespace tovrel::platform {

using WindowHandle = std::uint64_t;

/// A rectangle by its corner and size; a size is never negative.
struct ScreenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

/// What a window is to the desktop.
enum class WindowRole : std::uint8_t {
    Ordinary,
    Taskbar,  // a task bar that can hold application buttons
    Shell,    // desktop, panels, notifications, menus and other parts of the shell
};

struct TopLevelWindow {
    WindowHandle handle = 0;
    /// The owning process; 0 when unknown or not of this machine.
    std::uint32_t pid = 0;
    WindowRole role = WindowRole::Ordinary;
    bool visible = false;
    bool minimized = false;
    /// The title is not empty (before trimming).
    bool titled = false;
    /// Hidden from view although shown (on another workspace or virtual desktop).
    bool cloaked = false;
    /// A palette, tool bar, menu or splash: never an application's main window.
    bool tool_like = false;
    /// Shown with opacity 0.
    bool transparent = false;
    /// The outer rectangle, frame included; zeros when it could not be read.
    ScreenRect rect;
};

struct MonitorInfo {
    ScreenRect bounds;
    ScreenRect work_area;
    /// The scale factor in thousandths (1000 = 100 %).
    std::uint32_t scale_permille = 1000;
    bool primary = false;
};

/// The monitor a rectangle overlaps most, else the one nearest to its centre; none when the list
/// is empty. Windows belong to the monitor this picks.
std::optional<MonitorInfo> nearest_monitor(const std::vector<MonitorInfo>& monitors,
                                           ScreenRect rect);

class DesktopPort {
  public:
    virtual ~DesktopPort() = default;

    /// Every top-level window, topmost first.
    virtual std::vector<TopLevelWindow> top_level_windows() = 0;
    /// One window's facts as the list gives them; none when it is gone.
    virtual std::optional<TopLevelWindow> top_level_window(WindowHandle window) = 0;
    virtual std::vector<MonitorInfo> monitors() = 0;

    /// The title as the window gives it, at most 512 UTF-16 units, ill-formed text replaced by
    /// U+FFFD; empty for none.
    virtual std::string window_title(WindowHandle window) = 0;
    virtual std::uint32_t window_pid(WindowHandle window) = 0;
    virtual std::optional<ScreenRect> window_rect(WindowHandle window) = 0;
    virtual bool is_window(WindowHandle window) = 0;
    virtual bool is_visible(WindowHandle window) = 0;
    virtual bool is_minimized(WindowHandle window) = 0;

    /// The path (or at least the file name) of a process's executable; empty when unreadable.
    virtual std::string process_image_path(std::uint32_t pid) = 0;

    virtual WindowHandle foreground_window() = 0;
    virtual std::optional<ScreenPoint> cursor_position() = 0;
    /// The main task bar found by its well-known identity, for a desktop whose survey missed it;
    /// none where the desktop has no such identity.
    virtual std::optional<WindowHandle> find_main_taskbar() = 0;

    /// Puts the window on top of the ordinary windows without giving it the focus; a window kept
    /// above the others stays so.
    virtual void raise_without_focus(WindowHandle window) = 0;
    /// Restores the window when minimised and makes it the foreground window.
    virtual void activate(WindowHandle window) = 0;
    /// Puts the window above every other, kept-on-top ones included, without activating it.
    virtual void keep_topmost(WindowHandle window) = 0;

    // ---- the write side ----

    /// Moves and sizes the window so that its outer rectangle, as `window_rect` reads it,
    /// becomes `rect`; no restacking, no activation. The error says why the request itself
    /// failed (the window is gone, or it refuses to be moved by this program). A window that
    /// takes another rectangle (its own minimum size, a window manager's rule) is no error:
    /// read the rectangle back to know.
    virtual std::expected<void, std::string> set_window_rect(WindowHandle window,
                                                             ScreenRect rect) = 0;
    virtual bool is_maximized(WindowHandle window) = 0;
    /// Takes a maximised window back to its normal size and place.
    virtual void restore(WindowHandle window) = 0;
    /// The part of the window that is drawn: the outer rectangle without invisible resize
    /// borders and shadows; none when unreadable.
    virtual std::optional<ScreenRect> visible_frame_bounds(WindowHandle window) = 0;
    /// The work area of the monitor nearest to the window; none when no monitor is known.
    virtual std::optional<ScreenRect> work_area_of(WindowHandle window) = 0;
    /// Whether the user holds the primary mouse button down (the button that acts as the
    /// primary one, swapped buttons followed).
    virtual bool primary_button_down() = 0;
    /// Puts the window's outer top-left corner at (x, y): no resize, no restacking, no
    /// activation. Meant for the program's own window following the pointer, every few
    /// milliseconds, so it does not wait for the desktop's answer.
    virtual void move_window(WindowHandle window, std::int32_t x, std::int32_t y) = 0;
};

}  // namespace tovrel::platform
