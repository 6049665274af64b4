#pragma once
// What a windowing backend provides to the framework, and what the framework offers back to
// the backend. The framework core owns the event loop, managed state, plugins, the command
// call path and every handler; a backend owns native windows, webviews and desktop services.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/services.hpp"
#include "framework/types.hpp"

namespace tovrel::framework {

/// Operations on one window. A backend performs each on the main thread.
namespace window_op {
struct Show {};
struct Hide {};
struct Focus {};
struct Minimize {};
struct Unminimize {};
struct Destroy {};
struct SetInnerSize {
    LogicalSize size;
};
struct SetPosition {
    LogicalPosition position;
};
struct SetAlwaysOnTop {
    bool on = false;
};
struct SetAlwaysOnBottom {
    bool on = false;
};
/// nullopt removes the limit.
struct SetMinInnerSize {
    std::optional<LogicalSize> size;
};
struct SetDecorations {
    bool on = true;
};
/// The drop shadow that a desktop draws around a window without decorations.
struct SetShadow {
    bool on = true;
};
struct SetResizable {
    bool on = true;
};
/// Keeps the window out of the task bar and the window switcher.
struct SetSkipTaskbar {
    bool on = false;
};
struct Maximize {};
struct Unmaximize {};
/// Hands the window to the window manager to be moved with the pointer, as a title bar does;
/// meaningful while a mouse button is held.
struct StartDragging {};
struct Navigate {
    std::string url;
};
/// Queues a script; `on_result` (optional) later receives the script's value as JSON text,
/// or the text of the exception it threw.
struct Eval {
    std::string script;
    EvalCallback on_result;
};
}  // namespace window_op

using WindowOp =
    std::variant<window_op::Show, window_op::Hide, window_op::Focus, window_op::Minimize,
                 window_op::Unminimize, window_op::Destroy, window_op::SetInnerSize,
                 window_op::SetPosition, window_op::SetAlwaysOnTop, window_op::SetAlwaysOnBottom,
                 window_op::Navigate, window_op::Eval, window_op::SetMinInnerSize,
                 window_op::SetDecorations, window_op::SetShadow, window_op::SetResizable,
                 window_op::SetSkipTaskbar, window_op::Maximize, window_op::Unmaximize,
                 window_op::StartDragging>;

/// A window's state as the backend sees it at one moment.
struct WindowSnapshot {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool maximized = false;
    bool fullscreen = false;
    bool resizable = true;
    bool decorated = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    double scale_factor = 1.0;
    PhysicalSize inner_size;
    PhysicalSize outer_size;
    PhysicalPosition inner_position;
    PhysicalPosition outer_position;
    std::string url;
    /// The document at `url`.
    PageDocument document;
    std::string title;
    std::uint64_t native_handle = 0;
    std::optional<Monitor> monitor;
};

/// Folders of the user's session that pages may ask for by name.
enum class UserFolder {
    Home,
    Config,
    Data,
    Cache,
    Runtime,
    Temp,
    Desktop,
    Documents,
    Downloads,
    Music,
    Pictures,
    Videos,
    Public,
    Templates,
    /// The process's working folder.
    Working,
};

enum class Theme { Light, Dark };

/// What the core offers a backend. Calls may come from any thread; the core moves the work to
/// the main thread itself where handlers are involved, except for the synchronous questions
/// (navigation, new window, download), which a backend asks on the main thread.
class BackendHost {
  public:
    virtual ~BackendHost() = default;
    /// A page in webview `label` posted a command call (raw JSON message text); `from` is the
    /// document the webview showed when the message arrived.
    virtual void page_message(const std::string& label, std::string raw, PageDocument from) = 0;
    virtual void window_event(const std::string& label, WindowEvent event) = 0;
    virtual void page_load(const std::string& label, PageLoadEvent event) = 0;
    virtual bool allow_navigation(const std::string& label, const std::string& url) = 0;
    virtual NewWindowResponse new_window(const std::string& label, const std::string& url) = 0;
    virtual bool allow_download(const std::string& label, const DownloadEvent& event) = 0;
    virtual void post(std::function<void()> task) = 0;
    /// The decompressed asset served at a page path ("/index.html"), nullopt when none.
    virtual std::optional<std::string> asset(const std::string& path) = 0;
    /// What every page with the command bridge runs first, in order: the global API scripts
    /// when the configuration turns them on.
    virtual std::vector<std::string> bridge_scripts() = 0;
};

/// The core's queue, as a backend that runs the event loop drains it.
class LoopDriver {
  public:
    virtual ~LoopDriver() = default;
    /// Whether work is queued. Any thread.
    virtual bool has_tasks() = 0;
    /// Runs at most `max` queued tasks, oldest first, on the main thread; false once the
    /// application is to end, when the backend's loop must return.
    virtual bool run_tasks(std::size_t max) = 0;
};

class Backend {
  public:
    virtual ~Backend() = default;

    /// Called once, before any other call, when the application is built.
    virtual void attach(BackendHost& host) = 0;
    /// Called when the event loop has ended: drop every handler and callback held, since they
    /// may hold the application.
    virtual void release_handlers() = 0;

    /// A backend whose toolkit owns the thread's event loop says so; the core then hands it
    /// its queue through `run_event_loop` instead of running a loop of its own.
    virtual bool runs_event_loop() const { return false; }
    /// Runs the toolkit's loop on the calling (main) thread, draining `driver` as work
    /// arrives, until `run_tasks` returns false.
    virtual void run_event_loop(LoopDriver& driver) { (void)driver; }
    /// Work was queued, possibly from another thread: the loop must look at the queue.
    virtual void wake_event_loop() {}

    virtual std::expected<void, std::string> create_window(
        const WebviewWindowDescription& description) = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual std::expected<void, std::string> apply(const std::string& label, WindowOp op) = 0;
    virtual std::expected<WindowSnapshot, std::string> snapshot(const std::string& label) const = 0;

    /// Hands a command's answer to the page that made the call: to the document of load
    /// `load` while the webview still shows it, else to nobody.
    virtual void deliver_answer(const std::string& label, std::uint64_t load, std::uint64_t call_id,
                                bool ok, std::string json) = 0;

    virtual std::vector<Monitor> monitors() const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
    /// Where the pointer is, in physical pixels of the desktop.
    virtual std::expected<PhysicalPosition, std::string> cursor_position() const = 0;
    /// Whether the desktop asks for light or dark windows.
    virtual Theme theme() const = 0;
    /// nullopt when the session has no such folder.
    virtual std::optional<std::filesystem::path> user_folder(UserFolder folder) const = 0;
    /// Hands a URL to the system's default handler for its scheme.
    virtual std::expected<void, std::string> open_with_default_handler(
        const std::string& target) = 0;

    virtual std::shared_ptr<Dialogs> dialogs() = 0;
    virtual std::shared_ptr<Tray> tray() = 0;
    virtual std::shared_ptr<GlobalShortcuts> global_shortcuts() = 0;
    virtual std::shared_ptr<LaunchAtLogin> launch_at_login() = 0;
    virtual std::shared_ptr<DeepLinks> deep_links() = 0;
    virtual std::shared_ptr<Notifications> notifications() = 0;
    virtual std::shared_ptr<Clipboard> clipboard() = 0;
    virtual std::shared_ptr<SingleInstanceChannel> single_instance() = 0;
};

}  // namespace tovrel::framework
