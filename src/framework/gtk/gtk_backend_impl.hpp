#pragma once
// The GTK backend's one object, shared by the files that each hold one concern of it: the core
// (gtk_backend.cpp), app pages, the page bridge, window signals, downloads and monitors. Not part
// of the framework's interface.

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/gtk/connection_proxy.hpp"
#include "framework/gtk/gtk_internal.hpp"

namespace tovrel::framework::gtk {

/// The private script world in which the command bridge's message handler lives.
inline constexpr const char* kBridgeWorld = "tovrel-bridge";
inline constexpr const char* kBridgeHandler = "tovrel";

/// After the process's first page has loaded, logs how long the process took to paint it.
void report_first_paint(WebKitWebView* view);

// ---- geometry from the X server (gtk_monitors.cpp) ----

struct XGeometry {
    PhysicalPosition inner_position;
    PhysicalSize inner_size;
    // _NET_FRAME_EXTENTS: left, right, top, bottom.
    std::array<long, 4> frame{0, 0, 0, 0};
};

XGeometry x_geometry(GtkWidget* window);

/// The monitors, the primary one first.
std::vector<Monitor> list_monitors();

/// The monitor that holds a point, else the first.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, PhysicalPosition p);

// ---- the backend ----

class GtkBackend;

struct WindowRecord {
    GtkBackend* backend = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool command_bridge = true;
    bool guard_every_frame = false;
    bool decorated = true;
    bool resizable = true;
    /// The minimum size asked for, applied while the window is resizable.
    std::optional<LogicalSize> min_size;
    bool shadow = true;
    bool above = false;
    bool below = false;
    GdkWindowState state = GdkWindowState(0);
    std::string requested_url;
    std::string committed_url;
    std::string loading_url;
    std::uint64_t navigation_id = 0;
    /// The load whose answer the navigation handler last let in (main frame only).
    std::optional<std::uint64_t> answer_allowed;
    /// The document shown, since its load committed.
    PageDocument document;
    std::optional<PageLoadOutcome> failure;
    /// While the window's first page, one of the program's own, is loading: a navigation asked
    /// for meanwhile, started once that load has ended.
    bool first_own_page_loading = false;
    std::optional<std::string> held_navigation;
    PhysicalPosition last_position{INT32_MIN, INT32_MIN};
    PhysicalSize last_size;
    int last_scale = 0;
};

struct EvalData {
    EvalCallback on_result;
};

struct DownloadData {
    GtkBackend* backend;
    std::string label;
    std::string url;
    bool allowed = false;
};

class GtkBackend : public Backend {
  public:
    explicit GtkBackend(GtkOptions options);
    ~GtkBackend() override { destroy_all(); }

    // ---- Backend: life cycle and loop ----

    void attach(BackendHost& host) override;
    void release_handlers() override;
    bool runs_event_loop() const override { return true; }

    void run_event_loop(LoopDriver& driver) override;
    void wake_event_loop() override { g_main_context_wakeup(nullptr); }

    // ---- Backend: windows ----

    std::expected<void, std::string> create_window(const WebviewWindowDescription& d) override;
    std::vector<std::string> window_labels() const override;
    std::expected<void, std::string> apply(const std::string& label, WindowOp op) override;
    std::expected<WindowSnapshot, std::string> snapshot(const std::string& label) const override;
    void deliver_answer(const std::string& label, std::uint64_t load, std::uint64_t call_id,
                        bool ok, std::string json) override;

    // ---- Backend: the desktop ----

    std::vector<Monitor> monitors() const override;
    std::optional<Monitor> primary_monitor() const override;
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    std::expected<PhysicalPosition, std::string> cursor_position() const override;
    Theme theme() const override;
    std::optional<std::filesystem::path> user_folder(UserFolder folder) const override;
    std::expected<void, std::string> open_with_default_handler(const std::string& target) override;
    std::shared_ptr<Dialogs> dialogs() override { return services_.dialogs; }
    std::shared_ptr<Tray> tray() override { return services_.tray; }
    std::shared_ptr<GlobalShortcuts> global_shortcuts() override { return services_.shortcuts; }
    std::shared_ptr<LaunchAtLogin> launch_at_login() override { return services_.launch_at_login; }
    std::shared_ptr<DeepLinks> deep_links() override { return services_.deep_links; }
    std::shared_ptr<Notifications> notifications() override { return services_.notifications; }
    std::shared_ptr<Clipboard> clipboard() override { return services_.clipboard; }
    std::shared_ptr<SingleInstanceChannel> single_instance() override {
        return options_.single_instance;
    }

  private:
    WindowRecord* find(const std::string& label) const;
    void destroy_all();

    // ---- app pages ----

    WebKitWebContext* context_for(const WebviewWindowDescription& d);
    void prepare_context(WebKitWebContext* context, bool sandbox, bool app_pages);
    std::expected<void, std::string> guard_connections(WebKitWebContext* context,
                                                       const ConnectionGuard& guard);
    static bool web_sandbox_usable();
    static void serve_app_page(WebKitURISchemeRequest* request, gpointer source);

    // ---- creation ----

    std::expected<void, std::string> create_on_main(const WebviewWindowDescription& d);
    void add_page_scripts(WebKitUserContentManager* content, const WebviewWindowDescription& d);
    static void set_min_size(GtkWidget* window, const std::optional<LogicalSize>& size);
    static void pin_size(GtkWidget* window, int width, int height);
    void connect_window_signals(WindowRecord* rec);

    // ---- signals ----

    static void emit(WindowRecord* rec, WindowEvent::Kind kind);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
    static void on_scale(GObject*, GParamSpec*, gpointer data);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

    // The first page of the program's own stays until it has been painted (two animation
    // frames), or a second has passed for a window that paints nothing; then a navigation
    // asked for meanwhile starts.
    struct HeldWindow {
        GtkBackend* backend;
        std::string label;
    };
    static void hold_until_painted(WindowRecord* rec);
    static void release_held_navigation(const HeldWindow& held);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                   GError* error, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static void ask_new_window(WindowRecord* rec, const std::string& url);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);

    // ---- downloads ----

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested,
                                          gpointer data);
    static void report_download(WebKitDownload* download, DownloadData* d, bool success);
    static void on_download_finished(WebKitDownload* download, gpointer data);
    static void on_download_failed(WebKitDownload* download, GError*, gpointer data);

    // ---- operations ----

    std::expected<void, std::string> apply_on_main(const std::string& label, WindowOp op);
    static void start_drag(GtkWindow* window);
    static void evaluate(WindowRecord* rec, const std::string& script, EvalCallback on_result);
    std::expected<WindowSnapshot, std::string> snapshot_on_main(const std::string& label) const;
    GtkOptions options_;
    std::shared_ptr<MainThread> main_;
    Services services_;
    const std::string event_name_;
    std::atomic<BackendHost*> host_{nullptr};
    /// What the "app" scheme serves from: the host while one is attached. Each web context
    /// holds a share of it, so that a request reaching a context after this backend let go of
    /// its host finds none rather than a backend that is gone.
    struct AppPageSource {
        std::atomic<BackendHost*> host{nullptr};
    };
    std::shared_ptr<AppPageSource> app_pages_ = std::make_shared<AppPageSource>();
    // Main thread only.
    std::map<std::string, std::unique_ptr<WindowRecord>> windows_;
    std::map<std::string, WebKitWebContext*> contexts_;
    WebKitWebContext* ephemeral_context_ = nullptr;
    std::map<WebKitWebContext*, std::unique_ptr<ConnectionProxy>> proxies_;
    std::uint64_t next_navigation_id_ = 0;
    // Any thread: the labels, for existence checks off the main thread.
    mutable std::mutex labels_mutex_;
    std::set<std::string> labels_;
};

}  // namespace tovrel::framework::gtk
