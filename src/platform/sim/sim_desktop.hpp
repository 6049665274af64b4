#pragma once
// A scriptable desktop in the manner of the one the side panel was first written for: windows
// with a class, styles, layered alpha, cloaking, a thread and a process, kept in z-order with a
// topmost band; a foreground window; a cursor that can be unreadable; executables by process.
// The stacking calls behave as that desktop's do (activation attaches to the foreground and
// target threads' input and detaches again) and every call is logged so tests can check the
// effects and their order. Windows may have invisible borders, be maximised, refuse to be moved
// or keep a minimum size of their own; the mouse has physical buttons and a swap setting.
// Windows that another simulation owns (the simulated framework's) are shown by their handle
// through a `SimWindowHost`, so moving one reaches its owner as a move by the desktop.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"

namespace tovrel::platform::sim {

/// The thickness of a window's invisible borders on each side (physical pixels).
struct SimBorders {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

struct SimWindow {
    WindowHandle handle = 0;
    std::string class_name = "SimAppWindow";
    std::string title;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    ScreenRect rect;
    /// False: reading the rectangle fails.
    bool rect_readable = true;
    bool visible = true;
    bool minimized = false;
    bool cloaked = false;
    bool topmost = false;
    // Extended styles.
    bool no_activate = false;
    bool tool_window = false;
    bool app_window = false;
    bool layered = false;
    /// The layered attributes' flags name an alpha value (as opposed to a colour key only).
    bool alpha_flag = false;
    std::uint8_t alpha = 255;

    /// Part of `rect` but not drawn: the visible frame is `rect` less these.
    SimBorders borders;
    /// False: reading the visible frame fails.
    bool frame_readable = true;
    bool maximized = false;
    /// Where a restore puts a maximised window; none leaves the rectangle as it is.
    std::optional<ScreenRect> normal_rect;
    /// The window refuses to be moved or sized by this program (higher privileges).
    bool refuse_move = false;
    /// The smallest outer size the window accepts; a smaller request gets this instead.
    std::int32_t min_width = 0;
    std::int32_t min_height = 0;
};

/// What the desktop shows of a window another simulation owns.
struct HostedWindow {
    ScreenRect rect;
    std::uint32_t pid = 0;
    bool visible = true;
    bool minimized = false;
};

/// The owner of windows that the simulated desktop shows but does not keep.
class SimWindowHost {
  public:
    virtual ~SimWindowHost() = default;
    /// None: the handle is not one of the host's windows.
    virtual std::optional<HostedWindow> hosted_window(WindowHandle handle) = 0;
    /// The desktop moves the window's outer corner, as the user dragging it would.
    virtual void move_hosted_window(WindowHandle handle, ScreenPoint position) = 0;
};

/// The role a window class gives on the simulated desktop: the two task bar classes, the
/// classes of shell and system windows that never count as application windows, or ordinary.
WindowRole role_of_window_class(std::string_view class_name);

class SimDesktop final : public DesktopPort {
  public:
    /// Adds the window on top of its band (topmost or ordinary).
    void add_window(SimWindow window);
    void remove_window(WindowHandle handle);
    /// Applies `change` to a window that exists.
    template <class F>
    void update_window(WindowHandle handle, F change) {
        std::lock_guard lock(mutex_);
        if (SimWindow* w = find(handle)) change(*w);
    }
    std::optional<SimWindow> window(WindowHandle handle) const;
    /// Handles, topmost first.
    std::vector<WindowHandle> z_order() const;

    void add_monitor(MonitorInfo monitor);
    void set_foreground(WindowHandle handle);
    /// None: the cursor cannot be read.
    void set_cursor(std::optional<ScreenPoint> cursor);
    void set_image_path(std::uint32_t pid, std::string path);
    /// The thread that calls the stacking operations.
    void set_calling_thread(std::uint32_t tid);
    /// Attaching to this thread's input fails.
    void refuse_attach_to(std::uint32_t tid);
    /// The physical mouse buttons held down, and whether the right one acts as the primary.
    void set_buttons(bool left_down, bool right_down);
    void set_swap_buttons(bool swapped);
    /// Shows the host's windows by their handles (behind the desktop's own windows).
    void set_window_host(std::shared_ptr<SimWindowHost> host);

    /// The calls that changed something, in order: "restore H", "attach A B", "detach A B",
    /// "bring-to-top H", "set-foreground H", "topmost H", "notopmost H", "restore H",
    /// "set-rect H L T W H" (as asked), "move H X Y".
    std::vector<std::string> calls() const;
    void clear_calls();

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
    SimWindow* find(WindowHandle handle);
    const SimWindow* find(WindowHandle handle) const;
    // Moves a window to the top of the topmost band or of the ordinary band.
    void move_to_top(WindowHandle handle, bool topmost_band);
    bool attach(std::uint32_t a, std::uint32_t b);
    static TopLevelWindow describe(const SimWindow& w);
    // The host's view of a window this desktop does not keep; none for an unknown handle.
    std::optional<HostedWindow> hosted(WindowHandle handle) const;

    mutable std::mutex mutex_;
    std::vector<SimWindow> windows_;  // topmost first
    std::vector<MonitorInfo> monitors_;
    WindowHandle foreground_ = 0;
    std::optional<ScreenPoint> cursor_ = ScreenPoint{};
    std::map<std::uint32_t, std::string> images_;
    std::uint32_t calling_thread_ = 1;
    std::vector<std::uint32_t> refused_attach_;
    std::vector<std::string> calls_;
    bool left_down_ = false;
    bool right_down_ = false;
    bool swapped_ = false;
    std::shared_ptr<SimWindowHost> host_;
};

}  // namespace tovrel::platform::sim
