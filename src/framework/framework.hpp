#pragma once
// The desktop webview application framework: an application builder, the handle through which
// the running program reaches its windows, state and services, the main-thread event loop and
// the command call path from pages to the program.
//
// Threads: the thread that calls `App::run` becomes the main thread. Handlers (setup, run
// events, window events, page loads, commands, second launches) run there. Everything else
// may be called from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/backend.hpp"
#include "framework/config.hpp"
#include "framework/services.hpp"
#include "framework/types.hpp"
#include "framework/wait_on_main.hpp"

namespace tovrel::framework {

class Core;
class AppHandle;

/// This framework's own version, as pages read it; raised when what pages can call changes.
inline constexpr std::string_view kFrameworkVersion = "1.0.0";

/// A readable name of a type, such as "tovrel::lib::AppStateSlot".
std::string type_name(const std::type_info& type);

namespace detail {
[[noreturn]] void state_missing(const std::type_info& type);
}  // namespace detail

/// Page path (starting with "/") to the asset's stored bytes, Brotli-compressed. The bytes are
/// constant data that outlive the application.
using Assets = std::map<std::string, std::string_view>;

/// What the application is built from: the assets served to pages under `kAppOrigin`, and the
/// access check for command calls.
struct Context {
    Assets assets;
    std::shared_ptr<const AccessCheck> access_check;

    // The compiled configuration.
    AppConfig config;
    PackageInfo package;
    std::optional<Icon> app_icon;
    std::optional<Icon> default_window_icon;
    std::optional<Icon> tray_icon;
    /// Run in every page when `config.global_api` is on: the core script first, then the
    /// plugins' scripts.
    std::vector<std::string_view> global_api_scripts;
};

/// One webview window, found by label. A handle stays valid after the window is gone; its
/// operations then fail with "window not found: " and the label.
class WebviewWindow {
  public:
    WebviewWindow(std::shared_ptr<Core> core, std::string label);

    const std::string& label() const { return label_; }
    AppHandle app_handle() const;

    std::expected<void, std::string> show() const;
    std::expected<void, std::string> hide() const;
    std::expected<void, std::string> set_focus() const;
    std::expected<void, std::string> minimize() const;
    std::expected<void, std::string> unminimize() const;
    /// Asks to close: window-event handlers see CloseRequested and may prevent it.
    std::expected<void, std::string> close() const;
    /// Closes at once, without a close request.
    std::expected<void, std::string> destroy() const;
    std::expected<void, std::string> set_inner_size(LogicalSize size) const;
    std::expected<void, std::string> set_position(LogicalPosition position) const;
    std::expected<void, std::string> set_always_on_top(bool on) const;
    std::expected<void, std::string> set_always_on_bottom(bool on) const;
    std::expected<void, std::string> navigate(const std::string& url) const;
    /// Queues the script and returns at once; it never waits for the page.
    std::expected<void, std::string> eval(const std::string& script) const;
    /// Queues the script; `on_result` later receives its value as JSON text, or the text of
    /// the exception it threw, on the main thread.
    std::expected<void, std::string> eval_with_callback(const std::string& script,
                                                        EvalCallback on_result) const;
    /// nullopt removes the limit.
    std::expected<void, std::string> set_min_inner_size(std::optional<LogicalSize> size) const;
    std::expected<void, std::string> set_decorations(bool on) const;
    std::expected<void, std::string> set_shadow(bool on) const;
    std::expected<void, std::string> set_resizable(bool on) const;
    std::expected<void, std::string> set_skip_taskbar(bool on) const;
    std::expected<void, std::string> maximize() const;
    std::expected<void, std::string> unmaximize() const;
    /// Lets the user move the window with the held mouse button, as its title bar would.
    std::expected<void, std::string> start_dragging() const;

    std::expected<bool, std::string> is_visible() const;
    std::expected<bool, std::string> is_minimized() const;
    std::expected<bool, std::string> is_focused() const;
    std::expected<bool, std::string> is_maximized() const;
    std::expected<bool, std::string> is_fullscreen() const;
    std::expected<bool, std::string> is_resizable() const;
    std::expected<bool, std::string> is_decorated() const;
    std::expected<bool, std::string> is_always_on_top() const;
    std::expected<bool, std::string> is_always_on_bottom() const;
    std::expected<double, std::string> scale_factor() const;
    std::expected<PhysicalSize, std::string> inner_size() const;
    std::expected<PhysicalSize, std::string> outer_size() const;
    std::expected<PhysicalPosition, std::string> inner_position() const;
    std::expected<PhysicalPosition, std::string> outer_position() const;
    std::expected<std::string, std::string> url() const;
    /// The document at `url`.
    std::expected<PageDocument, std::string> document() const;
    std::expected<std::string, std::string> title() const;
    std::expected<std::uint64_t, std::string> native_handle() const;
    std::expected<std::optional<Monitor>, std::string> current_monitor() const;

    /// Adds a handler for this window's events; it runs on the main thread.
    void on_window_event(std::function<void(WindowEvent&)> handler) const;

  private:
    std::expected<void, std::string> apply(WindowOp op) const;
    std::expected<WindowSnapshot, std::string> snapshot() const;
    template <class F>
    auto query(F field) const
        -> std::expected<std::invoke_result_t<F, const WindowSnapshot&>, std::string>;

    std::shared_ptr<Core> core_;
    std::string label_;
};

/// A cheap, copyable handle to the running application.
class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    /// Registers a value as managed state; false (and the value dropped) when a value of the
    /// type is already managed.
    template <class T>
    bool manage(T value) const {
        return manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
    }
    /// The managed value of type T. Ends the program when none was registered.
    template <class T>
    T& state() const {
        T* found = try_state<T>();
        if (found == nullptr) detail::state_missing(typeid(T));
        return *found;
    }
    template <class T>
    T* try_state() const {
        return static_cast<T*>(find_state(typeid(T)));
    }

    bool on_main_thread() const;
    /// Runs `task` on the main thread: at once when called there, otherwise queued. Fails when
    /// the event loop has ended.
    std::expected<void, std::string> run_on_main(std::function<void()> task) const;
    /// Runs `fn` on the main thread and waits at most `bound` for its result. Inline when
    /// called on the main thread.
    template <class F>
    auto run_on_main_wait(F fn, std::chrono::milliseconds bound) const
        -> std::expected<std::invoke_result_t<F&>, std::string>;

    /// Listens for an application event, emitted by the program or by a page; the handler gets
    /// the payload on the main thread. Returns the listener's id, for `unlisten`.
    std::uint64_t listen(std::string event,
                         std::function<void(const nlohmann::json&)> handler) const;
    void unlisten(std::uint64_t id) const;
    /// Delivers an event to the program's listeners and to every page listening for it. Fails
    /// for an event name other than letters, digits, "-", "/", ":" and "_".
    std::expected<void, std::string> emit(const std::string& event, nlohmann::json payload) const;
    /// Delivers an event to the pages of webview `label` only.
    std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                             nlohmann::json payload) const;

    /// Asks the application to exit with `code`; the run-event handler may prevent it.
    void exit(int code) const;
    /// Asks the application to exit without a code, as the system does (Ctrl+C, shutdown).
    void request_exit() const;

    std::expected<WebviewWindow, std::string> create_webview_window(
        WebviewWindowDescription description) const;
    std::optional<WebviewWindow> get_webview_window(const std::string& label) const;
    std::vector<WebviewWindow> webview_windows() const;

    std::vector<Monitor> available_monitors() const;
    std::optional<Monitor> primary_monitor() const;
    std::expected<std::filesystem::path, std::string> resource_dir() const;
    /// The decompressed content of an asset of the context, by page path ("/index.html");
    /// nullopt when there is none or its stored bytes do not decompress.
    std::optional<std::string> asset(const std::string& path) const;
    /// The context the application was built from.
    const Context& context() const;

    /// Plugin names in the order in which they were added.
    std::vector<std::string> plugin_names() const;
    /// What the builder received, in order: "manage " + type, "plugin " + name,
    /// "invoke_handler", "setup".
    std::vector<std::string> registration_order() const;

    /// For plugins: the backend that provides desktop services.
    Backend& backend() const;
    const std::shared_ptr<Core>& core() const { return core_; }

  private:
    bool manage_erased(const std::type_info& type, std::shared_ptr<void> value) const;
    void* find_state(const std::type_info& type) const;

    std::shared_ptr<Core> core_;
};

/// A service registered by a plugin, found with `state<Service<Dialogs>>()` and the like.
template <class T>
struct Service {
    std::shared_ptr<T> api;
    T* operator->() const { return api.get(); }
    T& operator*() const { return *api; }
};

/// The one-shot answer to a command call. Copies share the call; the first answer wins, and a
/// call whose every copy is dropped unanswered fails with "Command " + name + " gave no answer".
class InvokeResolver {
  public:
    /// `load` is the calling document's (`PageDocument::load`): the answer goes to it alone.
    InvokeResolver(std::weak_ptr<Core> core, std::string label, std::uint64_t call_id,
                   std::string command, std::uint64_t load);

    void resolve(nlohmann::json value) const;
    /// Succeeds with JSON text the caller has written, for answers whose member order is fixed
    /// or whose size makes a second copy costly. The text must be one valid JSON value.
    void resolve_json_text(std::string json) const;
    void reject(std::string error) const;
    void respond(std::expected<nlohmann::json, std::string> result) const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

/// One command call, as the command handler receives it.
struct Invoke {
    AppHandle app;
    std::string command;
    nlohmann::json args;
    /// Taken from the framework's record of the calling webview, never from the message.
    CommandCaller caller;
    InvokeResolver resolver;

    /// The argument `key`, converted to T. Fails with a sentence naming the command and the
    /// argument when it is missing or of another type.
    template <class T>
    std::expected<T, std::string> arg(const std::string& key) const;
};

/// Handles a call; returns false when it does not know the command.
using InvokeHandler = std::function<bool(Invoke&)>;
using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;

class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    /// Called once while the application is built, in the order the plugins were added.
    virtual std::expected<void, std::string> initialize(AppHandle& app) = 0;
    /// The event loop has ended: drop every handler held, since they may hold the application.
    virtual void release_handlers() {}
    /// Handles "plugin:" + name + "|" + command; false when the command is unknown.
    virtual bool invoke(Invoke& call, const std::string& command) {
        (void)call;
        (void)command;
        return false;
    }
};

class App;

class Builder {
  public:
    explicit Builder(std::unique_ptr<Backend> backend);
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;
    ~Builder();

    template <class T>
    Builder& manage(T value) {
        return manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
    }
    /// As `manage`, for a type that cannot be moved (one holding a mutex, for example).
    template <class T, class... Args>
    Builder& manage_emplace(Args&&... args) {
        return manage_erased(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
    }
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);

    /// Builds the application: attaches the backend and initialises the plugins in order.
    std::expected<App, std::string> build(Context context) &&;

  private:
    Builder& manage_erased(const std::type_info& type, std::shared_ptr<void> value);

    struct Pending;
    std::unique_ptr<Pending> pending_;
};

class App {
  public:
    explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    AppHandle handle() const { return AppHandle(core_); }

    /// Runs the event loop on the calling thread, which becomes the main thread: the setup
    /// hook, then the ready event, then queued work, until an exit is not prevented. Returns
    /// the exit code (1 when setup failed).
    int run_return(RunEventHandler handler);
    /// As `run_return`, then ends the process with the exit code.
    [[noreturn]] void run(RunEventHandler handler);

  private:
    std::shared_ptr<Core> core_;
};

// ---- plugins -------------------------------------------------------------------------------

namespace plugins {

/// Child processes and opening things with the system's handler.
std::unique_ptr<Plugin> shell();
/// Registers Service<Updater> from the "updater" entry of the configuration's plugin settings.
std::unique_ptr<Plugin> updater();
/// Registers Service<Dialogs>.
std::unique_ptr<Plugin> dialog();
/// Registers Service<Notifications>.
std::unique_ptr<Plugin> notification();
/// Registers Service<GlobalShortcuts>, with no shortcut of its own.
std::unique_ptr<Plugin> global_shortcut();
/// Registers Service<LaunchAtLogin>; `args` are given to the program started at login.
std::unique_ptr<Plugin> launch_at_login(std::vector<std::string> args);
/// The application event whose payload, a list of URL texts, reaches the DeepLinks handler.
inline constexpr std::string_view kOpenUrlEvent = "deep-link://new-url";
/// Registers Service<DeepLinks> for the schemes; its handler also hears every `kOpenUrlEvent`.
std::unique_ptr<Plugin> deep_link(std::vector<std::string> schemes);

using SecondLaunchCallback = std::function<void(AppHandle&, SecondLaunch)>;
/// Claims the single instance under `name`. A later launch hands its arguments and working
/// folder over and the process ends with exit code 0; the first instance gets them through
/// `callback` on the main thread.
std::unique_ptr<Plugin> single_instance(std::string name, SecondLaunchCallback callback);

}  // namespace plugins

// ---- templates -----------------------------------------------------------------------------

template <class F>
auto AppHandle::run_on_main_wait(F fn, std::chrono::milliseconds bound) const
    -> std::expected<std::invoke_result_t<F&>, std::string> {
    return detail::wait_on_main(
        on_main_thread(),
        [this](std::function<void()> task) { return run_on_main(std::move(task)); }, std::move(fn),
        bound);
}

template <class T>
std::expected<T, std::string> Invoke::arg(const std::string& key) const {
    if (!args.is_object() || !args.contains(key)) {
        return std::unexpected("command " + command + ": argument " + key + " is missing");
    }
    try {
        return args.at(key).get<T>();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected("command " + command + ": argument " + key +
                               " has the wrong type (" + e.what() + ")");
    }
}

}  // namespace tovrel::framework
