#pragma once
// A deterministic, in-memory backend. Windows, webviews and services are records; tests read
// them and play the user's and the page's part (calls from pages, clicks, dialog answers,
// shortcut presses). Every handler still runs on the framework's main thread.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "framework/backend.hpp"

namespace tovrel::framework::sim {

/// How simulated services reach the main thread once the application is built.
class HostLink {
  public:
    void set(BackendHost* host) { host_ = host; }
    /// Queues `task` for the main thread; dropped before the application is built.
    void post(std::function<void()> task) const {
        if (auto* host = host_.load()) host->post(std::move(task));
    }

  private:
    std::atomic<BackendHost*> host_{nullptr};
};

/// A command answer as the page received it.
struct SimAnswer {
    std::uint64_t call_id = 0;
    bool ok = false;
    std::string json;
    bool operator==(const SimAnswer&) const = default;
};

/// What a test can see of one simulated window.
struct SimWindowState {
    std::string label;
    std::string title;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool decorations = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool resizable = true;
    bool maximized = false;
    bool shadow = true;
    bool skip_taskbar = false;
    /// How often the window was handed to the user to be dragged.
    int drags = 0;
    bool incognito = false;
    /// Whether the page was given the command bridge.
    bool command_bridge = true;
    bool accelerated_compositing = true;
    /// The guard every connection of the window's session would be asked.
    ConnectionGuard connection_guard;
    bool app_pages = true;
    LogicalPosition position;
    LogicalSize inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::string url;
    /// The document at `url`; the start page counts as let in.
    PageDocument document{0, true};
    std::vector<InitScript> initialization_scripts;
    std::optional<std::filesystem::path> data_directory;
    std::string additional_browser_args;
    /// Every script handed to `eval`, in order.
    std::vector<std::string> evaluated;
    std::vector<SimAnswer> answers;
    std::uint64_t native_handle = 0;
};

class SimDialogs : public Dialogs {
  public:
    enum class Kind { Message, Files, Folder };
    struct Shown {
        Kind kind;
        MessageDialog message;
        bool multiple = false;
        /// For questions asked with `ask`.
        std::optional<ButtonLabels> labels;
    };

    void show_message(MessageDialog dialog, MessageCallback on_answer) override;
    void ask(MessageDialog dialog, ButtonLabels labels, MessageCallback on_answer) override;
    void pick_files(bool multiple, FilesCallback on_answer) override;
    void pick_folder(FolderCallback on_answer) override;

    /// Every dialog shown so far, in order.
    void release_handlers();
    std::vector<Shown> shown() const;
    std::size_t pending() const;
    /// Answers the oldest open dialog of that kind; false when none is open.
    bool answer_message(bool ok);
    bool answer_files(
        std::expected<std::optional<std::vector<std::filesystem::path>>, std::string>);
    bool answer_folder(std::expected<std::optional<std::filesystem::path>, std::string>);

  private:
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    std::deque<MessageCallback> messages_;
    std::deque<FilesCallback> files_;
    std::deque<FolderCallback> folders_;
};

/// Shared by the simulated services: a failure a test arms for the next call.
class SimFailures {
  public:
    void fail_next(std::string error);
    std::expected<void, std::string> take();

  private:
    std::mutex mutex_;
    std::optional<std::string> next_;
};

class SimTray : public Tray {
  public:
    explicit SimTray(std::shared_ptr<HostLink> link) : link_(std::move(link)) {}
    std::expected<void, std::string> set_icon(TrayIcon icon) override;
    std::expected<void, std::string> set_tooltip(std::string tooltip) override;
    std::expected<void, std::string> set_menu(std::vector<MenuItem> menu) override;
    void on_menu_event(std::function<void(const std::string&)> handler) override;
    void on_tray_event(std::function<void(TrayClick)> handler) override;

    void release_handlers();
    std::optional<TrayIcon> icon() const;
    std::string tooltip() const;
    std::vector<MenuItem> menu() const;
    /// How many menus were attached so far.
    std::size_t menus_attached() const;
    /// Runs at the start of every `set_menu`, outside the tray's lock: a test may hold an attach
    /// there, as a slow session bus would.
    void before_attach(std::function<void()> hook);
    /// The user picks a menu item or clicks the icon; handlers run on the main thread.
    void click_menu(const std::string& id);
    void click(TrayClick click);
    SimFailures failures;

  private:
    std::shared_ptr<HostLink> link_;
    mutable std::mutex mutex_;
    std::optional<TrayIcon> icon_;
    std::string tooltip_;
    std::vector<MenuItem> menu_;
    std::function<void()> before_attach_;
    std::size_t menus_attached_ = 0;
    std::function<void(const std::string&)> on_menu_;
    std::function<void(TrayClick)> on_click_;
};

class SimGlobalShortcuts : public GlobalShortcuts {
  public:
    explicit SimGlobalShortcuts(std::shared_ptr<HostLink> link) : link_(std::move(link)) {}
    std::expected<void, std::string> register_shortcut(const std::string& accelerator,
                                                       ShortcutHandler handler) override;
    std::expected<void, std::string> unregister_shortcut(const std::string& accelerator) override;
    bool is_registered(const std::string& accelerator) const override;

    void release_handlers();
    /// Another program holds this accelerator.
    void take_elsewhere(const std::string& accelerator);
    /// The user presses or releases a registered shortcut; false when none is registered.
    bool trigger(const std::string& accelerator, ShortcutState state);

  private:
    std::shared_ptr<HostLink> link_;
    mutable std::mutex mutex_;
    std::map<std::string, ShortcutHandler> registered_;
    std::set<std::string> taken_;
};

class SimLaunchAtLogin : public LaunchAtLogin {
  public:
    void set_arguments(std::vector<std::string> args) override;
    std::expected<void, std::string> enable() override;
    std::expected<void, std::string> disable() override;
    std::expected<bool, std::string> is_enabled() const override;
    std::vector<std::string> arguments() const;
    /// For `enable` and `disable`.
    SimFailures failures;
    /// For `is_enabled`: the registration cannot be asked about.
    mutable SimFailures query_failures;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> args_;
    bool enabled_ = false;
};

class SimDeepLinks : public DeepLinks {
  public:
    explicit SimDeepLinks(std::shared_ptr<HostLink> link) : link_(std::move(link)) {}
    void register_schemes(std::vector<std::string> schemes) override;
    void on_open_url(std::function<void(const std::vector<std::string>&)> handler) override;
    std::optional<std::vector<std::string>> current() const override;

    void release_handlers();
    std::vector<std::string> schemes() const;
    void set_current(std::vector<std::string> urls);
    /// The system opens links with this program; the handler runs on the main thread.
    void open(std::vector<std::string> urls);

  private:
    std::shared_ptr<HostLink> link_;
    mutable std::mutex mutex_;
    std::vector<std::string> schemes_;
    std::optional<std::vector<std::string>> current_;
    std::function<void(const std::vector<std::string>&)> handler_;
};

class SimNotifications : public Notifications {
  public:
    std::expected<void, std::string> show(Notification notification) override;
    std::vector<Notification> shown() const;
    SimFailures failures;

  private:
    mutable std::mutex mutex_;
    std::vector<Notification> shown_;
};

class SimClipboard : public Clipboard {
  public:
    std::expected<void, std::string> write_text(std::string text) override;
    std::expected<std::string, std::string> read_text() override;
    SimFailures failures;

  private:
    std::mutex mutex_;
    std::string text_;
};

class SimBackend : public Backend {
  public:
    SimBackend();
    ~SimBackend() override;
    SimBackend(const SimBackend&) = delete;
    SimBackend& operator=(const SimBackend&) = delete;

    // ---- scripting ----
    void set_monitors(std::vector<Monitor> monitors);
    void set_resource_dir(std::optional<std::filesystem::path> dir);
    void set_cursor(std::optional<PhysicalPosition> position);
    void set_theme(Theme theme);
    /// A folder of the simulated session; nullopt removes it.
    void set_user_folder(UserFolder folder, std::optional<std::filesystem::path> path);
    void set_single_instance(std::shared_ptr<SingleInstanceChannel> channel);
    /// The thickness of every window's frame (outer size less inner size, physical), as a window
    /// manager would draw it whether or not the window asked for decorations; none gives the
    /// built-in frame of decorated windows only.
    void set_frame_size(std::optional<PhysicalSize> frame);
    /// The next window creation fails with `error`.
    void fail_next_create(std::string error);
    std::optional<SimWindowState> window(const std::string& label) const;
    /// A page in webview `label` posts a raw command message.
    void page_call(const std::string& label, std::string raw);
    /// The webview shows a document at `url` without asking the window's navigation handler,
    /// as an engine may when it takes a page back from its cache, and reports the load. Call
    /// it on the main thread.
    void show_unasked(const std::string& label, const std::string& url);
    /// The user clicks the window's close button.
    void user_close(const std::string& label);
    void emit(const std::string& label, WindowEvent event);
    /// The page answers the oldest pending `eval_with_callback`; false when none is pending.
    bool answer_eval(const std::string& label, EvalResult result);
    /// What a page answers a script with; nothing leaves the evaluation pending.
    using PageAnswers = std::function<std::optional<EvalResult>(const std::string& script)>;
    /// From now on the page of `label` answers each `eval_with_callback` as `answers` says, on
    /// the thread that asked, until the window is destroyed.
    void answer_evals_with(const std::string& label, PageAnswers answers);
    /// Asks the handlers, as a page would when it opens a window or starts a download. Call
    /// these on the main thread.
    NewWindowResponse page_opens_window(const std::string& label, const std::string& url);
    bool page_downloads(const std::string& label, const DownloadEvent& event);

    SimDialogs& sim_dialogs() { return *dialogs_; }
    SimTray& sim_tray() { return *tray_; }
    SimGlobalShortcuts& sim_shortcuts() { return *shortcuts_; }
    SimLaunchAtLogin& sim_launch_at_login() { return *launch_at_login_; }
    SimDeepLinks& sim_deep_links() { return *deep_links_; }
    SimNotifications& sim_notifications() { return *notifications_; }

    // ---- Backend ----
    void attach(BackendHost& host) override;
    void release_handlers() override;
    std::expected<void, std::string> create_window(
        const WebviewWindowDescription& description) override;
    std::vector<std::string> window_labels() const override;
    std::expected<void, std::string> apply(const std::string& label, WindowOp op) override;
    std::expected<WindowSnapshot, std::string> snapshot(const std::string& label) const override;
    void deliver_answer(const std::string& label, std::uint64_t load, std::uint64_t call_id,
                        bool ok, std::string json) override;
    std::vector<Monitor> monitors() const override;
    std::optional<Monitor> primary_monitor() const override;
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    std::expected<PhysicalPosition, std::string> cursor_position() const override;
    Theme theme() const override;
    std::optional<std::filesystem::path> user_folder(UserFolder folder) const override;
    std::expected<void, std::string> open_with_default_handler(const std::string& target) override;
    /// Every target handed to the system's default handler, in order, failed ones included.
    std::vector<std::string> opened() const;
    /// For `open_with_default_handler`.
    SimFailures open_failures;
    /// For a window's `navigate`: the navigation is not started.
    SimFailures navigate_failures;
    std::shared_ptr<Dialogs> dialogs() override { return dialogs_; }
    std::shared_ptr<Tray> tray() override { return tray_; }
    std::shared_ptr<GlobalShortcuts> global_shortcuts() override { return shortcuts_; }
    std::shared_ptr<LaunchAtLogin> launch_at_login() override { return launch_at_login_; }
    std::shared_ptr<DeepLinks> deep_links() override { return deep_links_; }
    std::shared_ptr<Notifications> notifications() override { return notifications_; }
    std::shared_ptr<Clipboard> clipboard() override { return clipboard_; }
    SimClipboard& sim_clipboard() { return *clipboard_; }
    std::shared_ptr<SingleInstanceChannel> single_instance() override;

  private:
    struct Window {
        SimWindowState state;
        std::deque<EvalCallback> pending_evals;
        std::shared_ptr<PageAnswers> page_answers;
    };
    std::optional<Monitor> monitor_at(LogicalPosition position) const;
    /// Shows `url` as a new document, let in or not, and reports its load.
    void commit(const std::string& label, const std::string& url, bool allowed);
    WindowSnapshot snapshot_of(const Window& window) const;

    BackendHost* host_ = nullptr;
    std::shared_ptr<HostLink> link_;
    mutable std::mutex mutex_;
    std::map<std::string, Window> windows_;
    std::vector<Monitor> monitors_;
    std::vector<std::string> opened_;
    std::optional<std::filesystem::path> resource_dir_;
    std::optional<PhysicalPosition> cursor_;
    Theme theme_ = Theme::Light;
    std::map<UserFolder, std::filesystem::path> user_folders_;
    std::optional<std::string> fail_next_create_;
    std::optional<PhysicalSize> frame_size_;
    std::uint64_t next_handle_ = 1;
    std::shared_ptr<SingleInstanceChannel> single_instance_;
    std::shared_ptr<SimDialogs> dialogs_;
    std::shared_ptr<SimTray> tray_;
    std::shared_ptr<SimGlobalShortcuts> shortcuts_;
    std::shared_ptr<SimLaunchAtLogin> launch_at_login_;
    std::shared_ptr<SimDeepLinks> deep_links_;
    std::shared_ptr<SimNotifications> notifications_;
    std::shared_ptr<SimClipboard> clipboard_;
    std::uint64_t next_navigation_id_ = 1;
};

}  // namespace tovrel::framework::sim
