/*
 * Simulates a desktop in memory, with windows, monitors, pointer and foreground, for code that
 * would otherwise drive a real one. `windows_` is the stacking order from front to back, with
 * windows kept on top meant to stay ahead of ordinary ones; raising a window moves its entry.
 * Operations that change windows also append a line to `calls_`, so a test can check both the
 * resulting state and the order of steps. Handles not found here are, for some queries and for
 * moves, passed to the optional window host. One mutex guards the state, and it is released before
 * the host is called.
 */
#include "platform/sim/sim_desktop.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tovrel::platform::sim {

namespace {

// Compared whole and case-sensitively; a class that is not listed here and is no taskbar counts as
// an ordinary window.
constexpr std::string_view kShellClasses[] = {
    "Progman",
    "WorkerW",
    "ForegroundStaging",
    "TaskListThumbnailWnd",
    "MultitaskingViewFrame",
    "EdgeUiInputTopWndClass",
    "Xaml_WindowedPopupClass",
    "NotifyIconOverflowWindow",
    "Windows.UI.Core.CoreWindow",
    "Shell_InputSwitchTopLevelWindow",
};

std::string handle_text(WindowHandle h) {
    return std::to_string(h);
}

}  // namespace

WindowRole role_of_window_class(std::string_view class_name) {
    if (class_name == "Shell_TrayWnd" || class_name == "Shell_SecondaryTrayWnd") {
        return WindowRole::Taskbar;
    }
    if (std::ranges::find(kShellClasses, class_name) != std::end(kShellClasses)) {
        return WindowRole::Shell;
    }
    return WindowRole::Ordinary;
}

// Takes no lock: the caller must hold the mutex. The pointer goes into the vector, so an
// insertion, removal or `move_to_top` can leave it on a different window or on none.
SimWindow* SimDesktop::find(WindowHandle handle) {
    auto it = std::ranges::find(windows_, handle, &SimWindow::handle);
    return it == windows_.end() ? nullptr : &*it;
}

const SimWindow* SimDesktop::find(WindowHandle handle) const {
    auto it = std::ranges::find(windows_, handle, &SimWindow::handle);
    return it == windows_.end() ? nullptr : &*it;
}

// Inserted at the front first, so that `move_to_top` finds it and puts it in its band. Adding
// ordinary B to [T, A], where T is topmost, gives [B, T, A] and then [T, B, A].
void SimDesktop::add_window(SimWindow window) {
    std::lock_guard lock(mutex_);
    // Read before the window is moved from.
    const WindowHandle handle = window.handle;
    const bool topmost = window.topmost;
    windows_.insert(windows_.begin(), std::move(window));
    move_to_top(handle, topmost);
}

void SimDesktop::remove_window(WindowHandle handle) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const SimWindow& w) { return w.handle == handle; });
    // Without this, the foreground would go on naming a window that no longer exists; 0 means
    // none.
    if (foreground_ == handle) foreground_ = 0;
}

std::optional<SimWindow> SimDesktop::window(WindowHandle handle) const {
    std::lock_guard lock(mutex_);
    if (const SimWindow* w = find(handle)) return *w;
    return std::nullopt;
}

std::vector<WindowHandle> SimDesktop::z_order() const {
    std::lock_guard lock(mutex_);
    std::vector<WindowHandle> out;
    for (const SimWindow& w : windows_) out.push_back(w.handle);
    return out;
}

void SimDesktop::add_monitor(MonitorInfo monitor) {
    std::lock_guard lock(mutex_);
    monitors_.push_back(monitor);
}

void SimDesktop::set_foreground(WindowHandle handle) {
    std::lock_guard lock(mutex_);
    // Stored unchecked and not logged, so a test can name a window that is not in the list; only
    // `activate` records a change of foreground.
    foreground_ = handle;
}

void SimDesktop::set_cursor(std::optional<ScreenPoint> cursor) {
    std::lock_guard lock(mutex_);
    cursor_ = cursor;
}

void SimDesktop::set_image_path(std::uint32_t pid, std::string path) {
    std::lock_guard lock(mutex_);
    images_[pid] = std::move(path);
}

void SimDesktop::set_calling_thread(std::uint32_t tid) {
    std::lock_guard lock(mutex_);
    calling_thread_ = tid;
}

void SimDesktop::refuse_attach_to(std::uint32_t tid) {
    std::lock_guard lock(mutex_);
    refused_attach_.push_back(tid);
}

void SimDesktop::set_buttons(bool left_down, bool right_down) {
    std::lock_guard lock(mutex_);
    left_down_ = left_down;
    right_down_ = right_down;
}

void SimDesktop::set_swap_buttons(bool swapped) {
    std::lock_guard lock(mutex_);
    swapped_ = swapped;
}

void SimDesktop::set_window_host(std::shared_ptr<SimWindowHost> host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
}

std::vector<std::string> SimDesktop::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void SimDesktop::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Derives the flags from the window's raw styles. A tool window that is also an app window is not
// tool-like unless it refuses activation, and alpha 0 makes a window transparent only when it is
// layered and its alpha flag is set. An unreadable rectangle becomes an empty one here, whereas
// `window_rect` gives no value.
TopLevelWindow SimDesktop::describe(const SimWindow& w) {
    return {
        .handle = w.handle,
        .pid = w.pid,
        .role = role_of_window_class(w.class_name),
        .visible = w.visible,
        .minimized = w.minimized,
        .titled = !w.title.empty(),
        .cloaked = w.cloaked,
        .tool_like = w.no_activate || (w.tool_window && !w.app_window),
        .transparent = w.layered && w.alpha_flag && w.alpha == 0,
        .rect = w.rect_readable ? w.rect : ScreenRect{},
    };
}

std::vector<TopLevelWindow> SimDesktop::top_level_windows() {
    std::lock_guard lock(mutex_);
    std::vector<TopLevelWindow> out;
    out.reserve(windows_.size());
    for (const SimWindow& w : windows_) out.push_back(describe(w));
    return out;
}

std::optional<TopLevelWindow> SimDesktop::top_level_window(WindowHandle window) {
    std::lock_guard lock(mutex_);
    const SimWindow* w = find(window);
    if (w == nullptr) return std::nullopt;
    return describe(*w);
}

std::vector<MonitorInfo> SimDesktop::monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::string SimDesktop::window_title(WindowHandle window) {
    std::lock_guard lock(mutex_);
    const SimWindow* w = find(window);
    if (w == nullptr) return {};
    // Repaired to valid UTF-8 before the cut to 512, so the cut works on well-formed text.
    return std::string(text::truncate_utf16(text::to_valid_utf8(w->title), 512));
}

// Asks the host about a handle that is not one of the simulated windows, which take precedence. It
// locks the mutex itself, so callers must have let go of it first. The shared pointer is copied
// under the lock, which keeps the host alive during the call even if `set_window_host` replaces it
// meanwhile.
std::optional<HostedWindow> SimDesktop::hosted(WindowHandle handle) const {
    std::shared_ptr<SimWindowHost> host;
    {
        std::lock_guard lock(mutex_);
        if (find(handle) != nullptr) return std::nullopt;
        host = host_;
    }
    // The host is asked without our lock: it may be busy with its own windows.
    if (!host) return std::nullopt;
    return host->hosted_window(handle);
}

std::uint32_t SimDesktop::window_pid(WindowHandle window) {
    {
        std::lock_guard lock(mutex_);
        if (const SimWindow* w = find(window)) return w->pid;
    }
    const auto h = hosted(window);
    return h ? h->pid : 0;
}

std::optional<ScreenRect> SimDesktop::window_rect(WindowHandle window) {
    {
        std::lock_guard lock(mutex_);
        if (const SimWindow* w = find(window)) {
            // A known window with an unreadable rectangle ends the query here; the host is not
            // asked instead.
            if (!w->rect_readable) return std::nullopt;
            return w->rect;
        }
    }
    const auto h = hosted(window);
    if (!h) return std::nullopt;
    return h->rect;
}

bool SimDesktop::is_window(WindowHandle window) {
    {
        std::lock_guard lock(mutex_);
        if (find(window) != nullptr) return true;
    }
    return hosted(window).has_value();
}

bool SimDesktop::is_visible(WindowHandle window) {
    {
        std::lock_guard lock(mutex_);
        if (const SimWindow* w = find(window)) return w->visible;
    }
    const auto h = hosted(window);
    return h && h->visible;
}

bool SimDesktop::is_minimized(WindowHandle window) {
    {
        std::lock_guard lock(mutex_);
        if (const SimWindow* w = find(window)) return w->minimized;
    }
    const auto h = hosted(window);
    return h && h->minimized;
}

std::string SimDesktop::process_image_path(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = images_.find(pid);
    return it == images_.end() ? std::string() : it->second;
}

WindowHandle SimDesktop::foreground_window() {
    std::lock_guard lock(mutex_);
    return foreground_;
}

std::optional<ScreenPoint> SimDesktop::cursor_position() {
    std::lock_guard lock(mutex_);
    return cursor_;
}

std::optional<WindowHandle> SimDesktop::find_main_taskbar() {
    std::lock_guard lock(mutex_);
    for (const SimWindow& w : windows_) {
        // Only the main taskbar's class counts; `role_of_window_class` also accepts the secondary
        // one.
        if (w.class_name == "Shell_TrayWnd") return w.handle;
    }
    return std::nullopt;
}

// Moves the window to the front of its band; the mutex must be held. It does not change the
// `topmost` flag, so callers set that to agree with `topmost_band`.
void SimDesktop::move_to_top(WindowHandle handle, bool topmost_band) {
    auto it = std::ranges::find(windows_, handle, &SimWindow::handle);
    if (it == windows_.end()) return;
    SimWindow moved = std::move(*it);
    windows_.erase(it);
    auto at = windows_.begin();
    if (!topmost_band) {
        // The first window not kept on top marks where the ordinary band begins; with none, this
        // is the end of the list.
        at = std::ranges::find_if(windows_, [](const SimWindow& w) { return !w.topmost; });
    }
    windows_.insert(at, std::move(moved));
}

// Refusal depends on `b` alone. A refused attachment leaves no line in the log, and the caller
// must then not log a detachment.
bool SimDesktop::attach(std::uint32_t a, std::uint32_t b) {
    if (std::ranges::find(refused_attach_, b) != refused_attach_.end()) return false;
    calls_.push_back("attach " + std::to_string(a) + " " + std::to_string(b));
    return true;
}

// The raise of a window that is not kept on top: made topmost and at once not topmost again,
// which leaves it at the top of the ordinary band.
void SimDesktop::raise_without_focus(WindowHandle window) {
    std::lock_guard lock(mutex_);
    SimWindow* w = find(window);
    if (w == nullptr) return;
    const bool was_topmost = w->topmost;
    calls_.push_back("topmost " + handle_text(window));
    w->topmost = true;
    move_to_top(window, true);
    if (!was_topmost) {
        calls_.push_back("notopmost " + handle_text(window));
        // Looked up again because `move_to_top` has rearranged the vector and `w` may now point at
        // another window. The flag is cleared before the second move, which then places the window
        // below those still on top.
        find(window)->topmost = false;
        move_to_top(window, false);
    }
}

// Logs the whole sequence of bringing a window to the foreground. With calling thread 1,
// foreground thread 2 and target thread 3, the log reads "attach 1 2", "attach 1 3", bring-to-top,
// set-foreground, "detach 1 3", "detach 1 2". A refused attachment drops only its own pair of
// lines; the window still comes to the front.
void SimDesktop::activate(WindowHandle window) {
    std::lock_guard lock(mutex_);
    SimWindow* w = find(window);
    if (w == nullptr) return;
    if (w->minimized) {
        calls_.push_back("restore " + handle_text(window));
        w->minimized = false;
    }
    const std::uint32_t me = calling_thread_;
    // Stays 0, and so causes no attachment, when the foreground is none or not a simulated window.
    std::uint32_t fg_thread = 0;
    if (const SimWindow* fg = find(foreground_)) fg_thread = fg->tid;
    const std::uint32_t target = w->tid;
    const bool attached_fg = fg_thread != 0 && fg_thread != me && attach(me, fg_thread);
    // Skipped when the target shares the foreground's thread, which the line before has already
    // dealt with.
    const bool attached_target =
        target != 0 && target != me && target != fg_thread && attach(me, target);
    calls_.push_back("bring-to-top " + handle_text(window));
    move_to_top(window, find(window)->topmost);
    calls_.push_back("set-foreground " + handle_text(window));
    foreground_ = window;
    // Undone in the reverse order of attaching, and only for attachments that succeeded.
    if (attached_target) {
        calls_.push_back("detach " + std::to_string(me) + " " + std::to_string(target));
    }
    if (attached_fg) {
        calls_.push_back("detach " + std::to_string(me) + " " + std::to_string(fg_thread));
    }
}

void SimDesktop::keep_topmost(WindowHandle window) {
    std::lock_guard lock(mutex_);
    SimWindow* w = find(window);
    if (w == nullptr) return;
    calls_.push_back("topmost " + handle_text(window));
    w->topmost = true;
    move_to_top(window, true);
}

std::expected<void, std::string> SimDesktop::set_window_rect(WindowHandle window, ScreenRect rect) {
    std::lock_guard lock(mutex_);
    SimWindow* w = find(window);
    if (w == nullptr) return std::unexpected(std::string("Invalid window handle."));
    if (w->refuse_move) return std::unexpected(std::string("Access is denied."));
    // Logs the rectangle as asked for, before the limits apply, and only once the move is not
    // refused. With a minimum width of 200, a request for 100 logs 100 and stores 200.
    calls_.push_back("set-rect " + handle_text(window) + " " + std::to_string(rect.left) + " " +
                     std::to_string(rect.top) + " " + std::to_string(rect.width) + " " +
                     std::to_string(rect.height));
    // The 0 keeps a negative size from being stored even when the window's minimum is itself
    // negative.
    rect.width = std::max({rect.width, w->min_width, 0});
    rect.height = std::max({rect.height, w->min_height, 0});
    w->rect = rect;
    return {};
}

bool SimDesktop::is_maximized(WindowHandle window) {
    std::lock_guard lock(mutex_);
    const SimWindow* w = find(window);
    return w != nullptr && w->maximized;
}

void SimDesktop::restore(WindowHandle window) {
    std::lock_guard lock(mutex_);
    SimWindow* w = find(window);
    if (w == nullptr) return;
    calls_.push_back("restore " + handle_text(window));
    w->minimized = false;
    // Only a maximized window goes back to its normal rectangle; one that was merely minimized
    // keeps the rectangle it has.
    if (w->maximized && w->normal_rect) w->rect = *w->normal_rect;
    w->maximized = false;
}

std::optional<ScreenRect> SimDesktop::visible_frame_bounds(WindowHandle window) {
    {
        std::lock_guard lock(mutex_);
        if (const SimWindow* w = find(window)) {
            if (!w->frame_readable) return std::nullopt;
            const SimBorders& b = w->borders;
            // The borders are taken off each side: left 100 and width 800 with side borders of 7
            // give left 107 and width 786. Borders wider than the window give a size of 0, not a
            // negative one.
            return ScreenRect{w->rect.left + b.left, w->rect.top + b.top,
                              std::max(0, w->rect.width - b.left - b.right),
                              std::max(0, w->rect.height - b.top - b.bottom)};
        }
    }
    const auto h = hosted(window);
    if (!h) return std::nullopt;
    // A hosted window has no border record here, so its whole rectangle is the visible frame.
    return h->rect;
}

std::optional<ScreenRect> SimDesktop::work_area_of(WindowHandle window) {
    // Called before locking, since `window_rect` takes the mutex itself; through it, hosted
    // windows get a work area as well.
    const auto rect = window_rect(window);
    std::lock_guard lock(mutex_);
    if (!rect) return std::nullopt;
    const auto monitor = nearest_monitor(monitors_, *rect);
    if (!monitor) return std::nullopt;
    return monitor->work_area;
}

bool SimDesktop::primary_button_down() {
    std::lock_guard lock(mutex_);
    // With the buttons swapped, the physical right button is the primary one.
    return swapped_ ? right_down_ : left_down_;
}

void SimDesktop::move_window(WindowHandle window, std::int32_t x, std::int32_t y) {
    std::shared_ptr<SimWindowHost> host;
    {
        std::lock_guard lock(mutex_);
        // Logged before anything is looked up, so moves that are refused or name an unknown window
        // appear too, unlike in `set_window_rect`.
        calls_.push_back("move " + handle_text(window) + " " + std::to_string(x) + " " +
                         std::to_string(y));
        if (SimWindow* w = find(window)) {
            if (!w->refuse_move) {
                w->rect.left = x;
                w->rect.top = y;
            }
            // A refused move ends here as well, silently, and is not passed to the host.
            return;
        }
        host = host_;
    }
    // Runs after the lock is released, so the host may call back into this desktop.
    if (host) host->move_hosted_window(window, {x, y});
}

}  // namespace tovrel::platform::sim
