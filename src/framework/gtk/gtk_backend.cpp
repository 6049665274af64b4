// Windows, webviews, the event loop, monitors and app pages on GTK 3 + WebKitGTK 4.1 over X11.
// Geometry is read from the X server itself: GDK reports application pixels, the framework
// speaks physical ones, and the frame belongs to the window manager (`_NET_FRAME_EXTENTS`).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "framework/gtk/connection_proxy.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "platform/x11/geometry.hpp"

namespace tovrel::framework::gtk {

namespace {

constexpr std::size_t kTasksPerDispatch = 64;
/// The private script world in which the command bridge's message handler lives.
constexpr const char* kBridgeWorld = "tovrel-bridge";
constexpr const char* kBridgeHandler = "tovrel";

std::string not_found(const std::string& label) {
    return "window not found: " + label;
}

// Text of a JSON value made safe to place inside a script: U+2028 and U+2029 end a line in
// older script engines, so they are written as escapes (JSON allows both forms).
std::string script_safe_json(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += json[i];
        }
    }
    return out;
}

std::string mime_type_of(std::string_view path) {
    static const std::map<std::string_view, std::string_view> types{
        {".html", "text/html"},       {".htm", "text/html"},   {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},    {".json", "application/json"},
        {".svg", "image/svg+xml"},    {".png", "image/png"},   {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},       {".webp", "image/webp"}, {".woff2", "font/woff2"},
        {".wasm", "application/wasm"}};
    const auto dot = path.rfind('.');
    if (dot != std::string_view::npos) {
        if (auto it = types.find(path.substr(dot)); it != types.end()) {
            return std::string(it->second);
        }
    }
    return "application/octet-stream";
}

std::string bridge_channel_script(const std::string& event_name) {
    // The page's half: posting dispatches an event on the top document, which only the
    // private world's listener (top frame only) forwards to the program.
    return fmt::format(R"JS((function () {{
  "use strict";
  if (window.top !== window || window.__TOVREL_IPC__) return;
  const doc = document;
  const post = function (text) {{
    doc.dispatchEvent(new CustomEvent({0}, {{ detail: String(text) }}));
  }};
  Object.defineProperty(window, "__TOVREL_IPC__", {{
    value: Object.freeze({{ postMessage: post }}),
    enumerable: false, configurable: false, writable: false,
  }});
}})();)JS",
                       nlohmann::json(event_name).dump());
}

// The private world's half: it alone can reach the message handler.
std::string bridge_forward_script(const std::string& event_name) {
    return fmt::format(R"JS((function () {{
  "use strict";
  const handler = window.webkit.messageHandlers.{1};
  document.addEventListener({0}, function (event) {{
    if (typeof event.detail === "string") handler.postMessage(event.detail);
  }}, true);
}})();)JS",
                       nlohmann::json(event_name).dump(), kBridgeHandler);
}

// Milliseconds since this process began, by the kernel's record of its start (boot-time clock
// ticks), so that what the loader and the toolkit cost before `main` is counted too.
std::optional<std::int64_t> ms_since_process_start() {
    std::ifstream in("/proc/self/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name may hold blanks and parentheses; the fields after its last ")" do not.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string skipped;
    for (int field = 3; field < 22; ++field) fields >> skipped;  // up to the start time
    unsigned long long start_ticks = 0;
    if (!(fields >> start_ticks)) return std::nullopt;
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    const std::int64_t now_ms = std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return now_ms - std::int64_t(start_ticks * 1000 / static_cast<unsigned long long>(hz));
}

// After the first page of the process has loaded, waits for two animation frames (the first
// frame painted with the page's content) and says how long the process took to get there. A
// page replaced before it painted hands the watch to the next page that loads.
void report_first_paint(WebKitWebView* view) {
    static std::atomic<bool> watching{false};
    static std::atomic<bool> reported{false};
    if (reported.load() || watching.exchange(true)) return;
    constexpr std::string_view body =
        "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
        "r(true))));";
    webkit_web_view_call_async_javascript_function(
        view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            watching.store(false);
            if (value == nullptr) {
                LOG_DEBUG(kLogTarget, "A page went before it was painted",
                          log::display("error", error != nullptr ? error->message : ""));
                g_clear_error(&error);
                return;
            }
            g_object_unref(value);
            reported.store(true);
            if (auto elapsed = ms_since_process_start()) {
                LOG_INFO(kLogTarget, "First page painted", log::display("elapsed_ms", *elapsed));
            }
        },
        nullptr);
}

// ---- the event loop: the core's queue as one GSource -----------------------------------------

struct QueueSource {
    GSource source;
    LoopDriver* driver;
    GMainLoop* loop;
};

gboolean queue_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<QueueSource*>(source)->driver->has_tasks();
}

gboolean queue_check(GSource* source) {
    return reinterpret_cast<QueueSource*>(source)->driver->has_tasks();
}

gboolean queue_dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* queue = reinterpret_cast<QueueSource*>(source);
    // Bounded, so that input and painting keep their turn while work pours in.
    if (!queue->driver->run_tasks(kTasksPerDispatch)) g_main_loop_quit(queue->loop);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs queue_funcs{queue_prepare, queue_check, queue_dispatch, nullptr, nullptr, nullptr};

// ---- geometry from the X server
// ------------------------------------------------------------------

struct XGeometry {
    PhysicalPosition inner_position;
    PhysicalSize inner_size;
    // _NET_FRAME_EXTENTS: left, right, top, bottom.
    std::array<long, 4> frame{0, 0, 0, 0};
};

XGeometry x_geometry(GtkWidget* window) {
    XGeometry g;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return g;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const ::Window xid = GDK_WINDOW_XID(gdk_window);
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x, xid, &attributes)) {
        g.inner_size = {static_cast<std::uint32_t>(attributes.width),
                        static_cast<std::uint32_t>(attributes.height)};
    }
    int rx = 0, ry = 0;
    ::Window child = 0;
    if (XTranslateCoordinates(x, xid, DefaultRootWindow(x), 0, 0, &rx, &ry, &child)) {
        g.inner_position = {rx, ry};
    }
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, xid, XInternAtom(x, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 32 && count == 4) {
            const long* v = reinterpret_cast<const long*>(data);
            std::copy(v, v + 4, g.frame.begin());
        }
        XFree(data);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return g;
}

std::vector<long> long_property(Display* x, ::Window w, const char* name) {
    std::vector<long> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, 1024, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 32) {
            const long* v = reinterpret_cast<const long*>(data);
            out.assign(v, v + count);
        }
        XFree(data);
    }
    return out;
}

// The reserved screen edges (_NET_WM_STRUT_PARTIAL, else _NET_WM_STRUT) of every managed
// window, as the window manager reads them.
std::vector<platform::x11::Strut> screen_struts(Display* x) {
    std::vector<platform::x11::Strut> out;
    const ::Window root = DefaultRootWindow(x);
    auto cardinals = [&](::Window w, const char* name) {
        std::vector<std::uint32_t> values;
        for (long v : long_property(x, w, name)) values.push_back(static_cast<std::uint32_t>(v));
        return values;
    };
    for (long client : long_property(x, root, "_NET_CLIENT_LIST")) {
        const auto w = static_cast<::Window>(client);
        if (auto strut = platform::x11::strut_of(cardinals(w, "_NET_WM_STRUT_PARTIAL"),
                                                 cardinals(w, "_NET_WM_STRUT"))) {
            out.push_back(*strut);
        }
    }
    return out;
}

// A monitor's work area. Per monitor, since the desktop-wide _NET_WORKAREA cannot say which
// monitor a dock sits on.
PhysicalRect work_area(const PhysicalRect& m, const std::vector<platform::x11::Strut>& struts,
                       long screen_width, long screen_height) {
    const platform::ScreenRect area = platform::x11::work_area(
        {m.position.x, m.position.y, static_cast<std::int32_t>(m.size.width),
         static_cast<std::int32_t>(m.size.height)},
        struts, screen_width, screen_height);
    return {{area.left, area.top},
            {static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height)}};
}

// The monitors as RandR 1.5 lists them (which includes monitors made with `xrandr
// --setmonitor` that GDK leaves out), with GDK's integer scale; GDK's own list where the
// server has no RandR 1.5. The primary monitor comes first when there is one.
std::vector<Monitor> list_monitors() {
    GdkDisplay* display = gdk_display_get_default();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const long screen_width = DisplayWidth(x, DefaultScreen(x));
    const long screen_height = DisplayHeight(x, DefaultScreen(x));
    const auto struts = screen_struts(x);
    const int scale = std::max(1, gdk_window_get_scale_factor(gdk_get_default_root_window()));
    std::vector<Monitor> out;
    std::vector<platform::MonitorInfo> marks;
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
    auto primary_first = [&] {
        if (const auto i = platform::x11::primary_index(marks)) {
            const auto at = out.begin() + static_cast<std::ptrdiff_t>(*i);
            std::rotate(out.begin(), at, at + 1);
        }
        return std::move(out);
    };
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
    for (int i = 0; i < count; ++i) {
        char* atom_name = monitors[i].name != None ? XGetAtomName(x, monitors[i].name) : nullptr;
        add(atom_name != nullptr ? atom_name : fmt::format("Monitor {}", i + 1),
            {{monitors[i].x, monitors[i].y},
             {static_cast<std::uint32_t>(monitors[i].width),
              static_cast<std::uint32_t>(monitors[i].height)}},
            monitors[i].primary != 0);
        if (atom_name != nullptr) XFree(atom_name);
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (!out.empty()) return primary_first();
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(monitor, &g);
        const char* model = gdk_monitor_get_model(monitor);
        add(model != nullptr && *model != '\0' ? model : fmt::format("Monitor {}", i + 1),
            {{g.x * scale, g.y * scale},
             {static_cast<std::uint32_t>(g.width * scale),
              static_cast<std::uint32_t>(g.height * scale)}},
            gdk_monitor_is_primary(monitor));
    }
    return primary_first();
}

// The monitor that holds a point, else the first.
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

// ---- the backend
// -----------------------------------------------------------------------------------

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
    explicit GtkBackend(GtkOptions options)
        : options_(std::move(options)),
          main_(std::make_shared<MainThread>()),
          event_name_(fmt::format("tovrel-ipc-{:08x}{:08x}", g_random_int(), g_random_int())) {
        services_ = make_services(options_, main_);
    }

    ~GtkBackend() override { destroy_all(); }

    // ---- Backend: life cycle and loop ----

    void attach(BackendHost& host) override {
        host_ = &host;
        main_->set_host(&host);
        current() = this;
    }

    void release_handlers() override {
        release_service_handlers(services_);
        destroy_all();
        // A proxy's guard holds the tab policy, and through it the app that owns this backend.
        proxies_.clear();
    }

    bool runs_event_loop() const override { return true; }

    void run_event_loop(LoopDriver& driver) override {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        GSource* source = g_source_new(&queue_funcs, sizeof(QueueSource));
        auto* queue = reinterpret_cast<QueueSource*>(source);
        queue->driver = &driver;
        queue->loop = loop;
        g_source_attach(source, nullptr);
        // Work queued before the loop started is run at once.
        if (driver.run_tasks(kTasksPerDispatch)) g_main_loop_run(loop);
        g_source_destroy(source);
        g_source_unref(source);
        g_main_loop_unref(loop);
    }

    void wake_event_loop() override { g_main_context_wakeup(nullptr); }

    // ---- Backend: windows ----

    std::expected<void, std::string> create_window(const WebviewWindowDescription& d) override {
        // A copy of the description: the call runs on the main thread while this frame waits.
        auto created = main_->call([this, d]() { return create_on_main(d); });
        if (!created) return std::unexpected(created.error());
        return *created;
    }

    std::vector<std::string> window_labels() const override {
        std::lock_guard lock(labels_mutex_);
        return {labels_.begin(), labels_.end()};
    }

    std::expected<void, std::string> apply(const std::string& label, WindowOp op) override {
        if (main_->here()) return apply_on_main(label, std::move(op));
        {
            std::lock_guard lock(labels_mutex_);
            if (!labels_.contains(label)) return std::unexpected(not_found(label));
        }
        main_->post([this, label, op = std::move(op)]() mutable {
            if (auto done = apply_on_main(label, std::move(op)); !done) {
                LOG_DEBUG(kLogTarget, "A queued window operation failed",
                          log::display("window", label), log::display("error", done.error()));
            }
        });
        return {};
    }

    std::expected<WindowSnapshot, std::string> snapshot(const std::string& label) const override {
        auto result = main_->call([this, label]() { return snapshot_on_main(label); });
        if (!result) return std::unexpected(result.error());
        return *result;
    }

    void deliver_answer(const std::string& label, std::uint64_t call_id, bool ok,
                        std::string json) override {
        main_->post([this, label, call_id, ok, json = std::move(json)] {
            auto* rec = find(label);
            if (rec == nullptr) return;
            const std::string script =
                fmt::format("window.__TOVREL__&&window.__TOVREL__.core.answer({},{},{});", call_id,
                            ok ? "true" : "false", script_safe_json(json));
            webkit_web_view_evaluate_javascript(rec->view, script.data(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }

    // ---- Backend: the desktop ----

    std::vector<Monitor> monitors() const override {
        return main_->call([] { return list_monitors(); }).value_or(std::vector<Monitor>{});
    }

    std::optional<Monitor> primary_monitor() const override {
        auto all = monitors();
        if (all.empty()) return std::nullopt;
        return all.front();
    }

    std::expected<std::filesystem::path, std::string> resource_dir() const override {
        if (options_.resource_dir.empty()) return std::unexpected("no resource folder");
        return options_.resource_dir;
    }

    std::expected<PhysicalPosition, std::string> cursor_position() const override {
        auto asked = main_->call([]() -> std::expected<PhysicalPosition, std::string> {
            // Asked of the X server, in its own (physical) pixels.
            Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
            ::Window root = 0, child = 0;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned int mask = 0;
            if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
                return std::unexpected("the pointer is on another screen");
            }
            return PhysicalPosition{rx, ry};
        });
        if (!asked) return std::unexpected(asked.error());
        return *asked;
    }

    Theme theme() const override {
        auto dark = main_->call([] {
            // GTK_THEME ("Name" or "Name:variant") overrides the settings, as GTK applies it.
            if (const char* forced = g_getenv("GTK_THEME"); forced != nullptr && *forced != 0) {
                const std::string_view text(forced);
                const auto colon = text.find(':');
                const std::string_view name = text.substr(0, colon);
                return (colon != std::string_view::npos && text.substr(colon + 1) == "dark") ||
                       name.ends_with("-dark");
            }
            GtkSettings* settings = gtk_settings_get_default();
            if (settings == nullptr) return false;
            gboolean prefer_dark = FALSE;
            gchar* name = nullptr;
            g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark,
                         "gtk-theme-name", &name, nullptr);
            GFreeString theme_name(name);
            // Dark variants of a theme are named so by convention ("Adwaita-dark").
            const std::string text = theme_name.str();
            return prefer_dark != FALSE ||
                   (text.size() >= 5 && text.compare(text.size() - 5, 5, "-dark") == 0);
        });
        return dark.value_or(false) ? Theme::Dark : Theme::Light;
    }

    std::optional<std::filesystem::path> user_folder(UserFolder folder) const override {
        auto special = [](GUserDirectory which) -> std::optional<std::filesystem::path> {
            const char* dir = g_get_user_special_dir(which);
            if (dir == nullptr) return std::nullopt;
            return std::filesystem::path(dir);
        };
        switch (folder) {
            case UserFolder::Home:
                return std::filesystem::path(g_get_home_dir());
            case UserFolder::Config:
                return std::filesystem::path(g_get_user_config_dir());
            case UserFolder::Data:
                return std::filesystem::path(g_get_user_data_dir());
            case UserFolder::Cache:
                return std::filesystem::path(g_get_user_cache_dir());
            case UserFolder::Runtime: {
                // GLib falls back to the cache folder when XDG_RUNTIME_DIR is unset; a runtime
                // folder that outlives the session would be a lie.
                const char* runtime = g_getenv("XDG_RUNTIME_DIR");
                if (runtime == nullptr || *runtime == '\0') return std::nullopt;
                return std::filesystem::path(runtime);
            }
            case UserFolder::Temp:
                return std::filesystem::path(g_get_tmp_dir());
            case UserFolder::Desktop:
                return special(G_USER_DIRECTORY_DESKTOP);
            case UserFolder::Documents:
                return special(G_USER_DIRECTORY_DOCUMENTS);
            case UserFolder::Downloads:
                return special(G_USER_DIRECTORY_DOWNLOAD);
            case UserFolder::Music:
                return special(G_USER_DIRECTORY_MUSIC);
            case UserFolder::Pictures:
                return special(G_USER_DIRECTORY_PICTURES);
            case UserFolder::Videos:
                return special(G_USER_DIRECTORY_VIDEOS);
            case UserFolder::Public:
                return special(G_USER_DIRECTORY_PUBLIC_SHARE);
            case UserFolder::Templates:
                return special(G_USER_DIRECTORY_TEMPLATES);
            case UserFolder::Working: {
                GFreeString cwd(g_get_current_dir());
                return std::filesystem::path(cwd.str());
            }
        }
        return std::nullopt;
    }

    std::expected<void, std::string> open_with_default_handler(const std::string& target) override {
        // The desktop's own handler for the scheme; never a shell.
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
            std::string text = error != nullptr ? error->message : "no handler";
            g_clear_error(&error);
            return std::unexpected("cannot open " + target + ": " + text);
        }
        return {};
    }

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
    static GtkBackend*& current() {
        static GtkBackend* backend = nullptr;
        return backend;
    }

    WindowRecord* find(const std::string& label) const {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    void destroy_all() {
        host_ = nullptr;
        main_->set_host(nullptr);
        if (current() == this) current() = nullptr;
        std::vector<GtkWidget*> widgets;
        for (auto& [label, rec] : windows_) widgets.push_back(rec->window);
        for (GtkWidget* w : widgets) gtk_widget_destroy(w);
    }

    // ---- app pages ----

    // Website data lives in the identifier's XDG folders, or in the window's own folder; one
    // web context per folder, each serving app pages and reporting its downloads.
    WebKitWebContext* context_for(const WebviewWindowDescription& d) {
        // Private webviews share one session of the run, which never touches the disk.
        if (d.incognito) {
            if (ephemeral_context_ == nullptr) {
                ephemeral_context_ = webkit_web_context_new_ephemeral();
                prepare_context(ephemeral_context_, d.web_process_sandbox, d.app_pages);
            }
            return ephemeral_context_;
        }
        const std::filesystem::path data =
            d.data_directory
                ? *d.data_directory
                : std::filesystem::path(g_get_user_data_dir()) / options_.identifier / "webview";
        const std::filesystem::path cache =
            d.data_directory
                ? *d.data_directory / "cache"
                : std::filesystem::path(g_get_user_cache_dir()) / options_.identifier / "webview";
        auto& context = contexts_[data.string()];
        if (context == nullptr) {
            WebKitWebsiteDataManager* manager =
                webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                "base-cache-directory", cache.c_str(), nullptr);
            context = webkit_web_context_new_with_website_data_manager(manager);
            g_object_unref(manager);
            prepare_context(context, d.web_process_sandbox, d.app_pages);
        }
        return context;
    }

    void prepare_context(WebKitWebContext* context, bool sandbox, bool app_pages) {
        // Before the context starts its first web process: the setting is fixed from then on.
        if (sandbox && web_sandbox_usable()) webkit_web_context_set_sandbox_enabled(context, TRUE);
        // Only where app pages are shown: elsewhere a page could load the app's own assets.
        if (app_pages) {
            webkit_web_context_register_uri_scheme(context, "app", serve_app_page, nullptr,
                                                   nullptr);
            WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
            webkit_security_manager_register_uri_scheme_as_secure(security, "app");
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
        }
        g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
    }

    // Every request of a guarded session leaves through the backend's own proxy, which judges
    // the address each connection goes to. A session that cannot be guarded shows nothing.
    std::expected<void, std::string> guard_connections(WebKitWebContext* context,
                                                       const ConnectionGuard& guard) {
        auto& proxy = proxies_[context];
        if (proxy) {
            proxy->set_guard(guard);
            return {};
        }
        auto started = ConnectionProxy::start(guard);
        if (!started) {
            proxies_.erase(context);
            return std::unexpected(started.error());
        }
        proxy = std::move(*started);
        WebKitNetworkProxySettings* settings =
            webkit_network_proxy_settings_new(proxy->uri().c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(
            webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
            settings);
        webkit_network_proxy_settings_free(settings);
        return {};
    }

    // The engine ends a sandboxed web process that cannot start its sandbox, and the page with
    // it; a machine without bubblewrap or user namespaces runs its pages unsandboxed instead,
    // and says so once.
    static bool web_sandbox_usable() {
        static const bool usable = [] {
            gchar* argv[] = {const_cast<gchar*>("bwrap"),
                             const_cast<gchar*>("--ro-bind"),
                             const_cast<gchar*>("/"),
                             const_cast<gchar*>("/"),
                             const_cast<gchar*>("--unshare-user-try"),
                             const_cast<gchar*>("--unshare-pid"),
                             const_cast<gchar*>("--proc"),
                             const_cast<gchar*>("/proc"),
                             const_cast<gchar*>("--dev"),
                             const_cast<gchar*>("/dev"),
                             const_cast<gchar*>("true"),
                             nullptr};
            gint status = -1;
            GError* error = nullptr;
            gchar* err_text = nullptr;
            const gboolean ran =
                g_spawn_sync(nullptr, argv, nullptr,
                             GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                             nullptr, nullptr, &err_text, &status, &error);
            std::string why;
            if (!ran) {
                why = error != nullptr && error->message != nullptr ? error->message
                                                                    : "bwrap could not run";
            } else if (!g_spawn_check_wait_status(status, &error)) {
                why = err_text != nullptr && *err_text != '\0' ? err_text : "bwrap failed";
                while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            }
            g_clear_error(&error);
            g_free(err_text);
            if (!why.empty()) {
                LOG_WARN(kLogTarget,
                         fmt::format("Web pages run without the web-process sandbox: {}", why));
            }
            return why.empty();
        }();
        return usable;
    }

    static void serve_app_page(WebKitURISchemeRequest* request, gpointer) {
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        const char* path_text = webkit_uri_scheme_request_get_path(request);
        std::string path = path_text != nullptr && *path_text != '\0' ? path_text : "/";
        if (path == "/") path = "/index.html";
        std::optional<std::string> body;
        GtkBackend* self = current();
        // Only the application's own origin serves assets.
        if (self != nullptr && self->host_.load() != nullptr &&
            uri.starts_with(std::string(kAppOrigin) + "/")) {
            body = self->host_.load()->asset(path);
        }
        const int status = body ? 200 : 404;
        std::string content = body ? std::move(*body) : "not found\n";
        const std::string type = body ? mime_type_of(path) : "text/plain";
        GBytes* bytes = g_bytes_new(content.data(), content.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(content.size()));
        webkit_uri_scheme_response_set_status(response, status, nullptr);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // ---- creation ----

    std::expected<void, std::string> create_on_main(const WebviewWindowDescription& d) {
        if (windows_.contains(d.label)) {
            return std::unexpected("a window labelled " + d.label + " already exists");
        }
        auto rec = std::make_unique<WindowRecord>();
        rec->backend = this;
        rec->label = d.label;
        rec->command_bridge = d.command_bridge;
        rec->guard_every_frame = d.guard_every_frame;
        rec->decorated = d.decorations;
        rec->resizable = d.resizable;
        rec->above = d.always_on_top;
        rec->below = d.always_on_bottom;
        rec->requested_url = url_text(d.url);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        add_page_scripts(content, d);
        if (d.command_bridge) {
            webkit_user_content_manager_register_script_message_handler_in_world(
                content, kBridgeHandler, kBridgeWorld);
            g_signal_connect(content,
                             (std::string("script-message-received::") + kBridgeHandler).c_str(),
                             G_CALLBACK(on_script_message), rec.get());
        }
        WebKitWebContext* context = context_for(d);
        if (d.connection_guard) {
            if (auto guarded = guard_connections(context, d.connection_guard); !guarded) {
                g_object_unref(content);
                return std::unexpected(guarded.error());
            }
        }
        // Settings go in at construction: the page's process starts with them.
        WebKitSettings* settings = webkit_settings_new();
        if (!d.accelerated_compositing) {
            webkit_settings_set_hardware_acceleration_policy(
                settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager",
                                                 content, "web-context", context, "settings",
                                                 settings, "is-ephemeral", d.incognito, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        if (!d.additional_browser_args.empty()) {
            LOG_DEBUG(kLogTarget, "Additional browser arguments have no meaning here",
                      log::display("window", d.label));
        }

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        rec->window = window;
        gtk_window_set_title(GTK_WINDOW(window), d.title.c_str());
        gtk_window_set_role(GTK_WINDOW(window), d.label.c_str());
        const LogicalSize size = d.inner_size.value_or(LogicalSize{800, 600});
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::lround(size.width)),
                                    static_cast<int>(std::lround(size.height)));
        rec->min_size = d.min_inner_size;
        set_min_size(window, d.min_inner_size);
        gtk_window_set_resizable(GTK_WINDOW(window), d.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window), d.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(window), d.always_on_top);
        gtk_window_set_keep_below(GTK_WINDOW(window), d.always_on_bottom);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), d.focused);
        if (d.position) {
            gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(d.position->x)),
                            static_cast<int>(std::lround(d.position->y)));
        }
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(rec->view));
        connect_window_signals(rec.get());
        gtk_widget_show(GTK_WIDGET(rec->view));
        gtk_widget_realize(window);

        WindowRecord* raw = rec.get();
        windows_.emplace(d.label, std::move(rec));
        {
            std::lock_guard lock(labels_mutex_);
            labels_.insert(d.label);
        }
        raw->first_own_page_loading = raw->requested_url.starts_with(std::string(kAppOrigin) + "/");
        webkit_web_view_load_uri(raw->view, raw->requested_url.c_str());
        if (d.visible) {
            if (d.focused) {
                gtk_window_present(GTK_WINDOW(window));
            } else {
                gtk_widget_show(window);
            }
        }
        return {};
    }

    void add_page_scripts(WebKitUserContentManager* content, const WebviewWindowDescription& d) {
        auto add = [&](const std::string& source, bool top_only, const char* world) {
            const auto frames = top_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                         : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
            const auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
            WebKitUserScript* script =
                world != nullptr
                    ? webkit_user_script_new_for_world(source.c_str(), frames, when, world, nullptr,
                                                       nullptr)
                    : webkit_user_script_new(source.c_str(), frames, when, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        };
        // Order: the channel, the global API over it, then the window's own scripts.
        if (auto* host = host_.load(); d.command_bridge && host != nullptr) {
            add(bridge_forward_script(event_name_), true, kBridgeWorld);
            add(bridge_channel_script(event_name_), true, nullptr);
            for (const auto& api : host->bridge_scripts()) add(api, true, nullptr);
        }
        for (const auto& init : d.initialization_scripts) {
            add(init.script, init.main_frame_only, nullptr);
        }
    }

    static void set_min_size(GtkWidget* window, const std::optional<LogicalSize>& size) {
        if (!size) {
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, nullptr, GdkWindowHints(0));
            return;
        }
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(std::lround(size->width));
        geometry.min_height = static_cast<int>(std::lround(size->height));
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }

    // A window the user may not resize keeps the size the program gives it: GTK's own
    // non-resizable mode holds a window at its natural size and ignores the program's resizes,
    // so the size is pinned through equal minimum and maximum hints instead.
    static void pin_size(GtkWidget* window, int width, int height) {
        GdkGeometry geometry{};
        geometry.min_width = geometry.max_width = width;
        geometry.min_height = geometry.max_height = height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                      GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }

    void connect_window_signals(WindowRecord* rec) {
        g_signal_connect(rec->window, "delete-event", G_CALLBACK(on_delete), rec);
        g_signal_connect(rec->window, "destroy", G_CALLBACK(on_destroy), rec);
        g_signal_connect(rec->window, "configure-event", G_CALLBACK(on_configure), rec);
        g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(on_focus_in), rec);
        g_signal_connect(rec->window, "focus-out-event", G_CALLBACK(on_focus_out), rec);
        g_signal_connect(rec->window, "window-state-event", G_CALLBACK(on_window_state), rec);
        g_signal_connect(rec->window, "notify::scale-factor", G_CALLBACK(on_scale), rec);
        g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), rec);
        g_signal_connect(rec->view, "load-failed", G_CALLBACK(on_load_failed), rec);
        g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), rec);
        g_signal_connect(rec->view, "create", G_CALLBACK(on_create), rec);
    }

    // ---- signals ----

    static void emit(WindowRecord* rec, WindowEvent::Kind kind) {
        if (auto* host = rec->backend->host_.load())
            host->window_event(rec->label, WindowEvent(kind));
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        // The core decides: its handlers may prevent the close, else it destroys the window.
        emit(static_cast<WindowRecord*>(data), WindowEvent::CloseRequested{});
        return TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* rec = static_cast<WindowRecord*>(data);
        GtkBackend* self = rec->backend;
        const std::string label = rec->label;
        emit(rec, WindowEvent::Destroyed{});
        {
            std::lock_guard lock(self->labels_mutex_);
            self->labels_.erase(label);
        }
        self->windows_.erase(label);
    }

    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
        auto* rec = static_cast<WindowRecord*>(data);
        const XGeometry g = x_geometry(rec->window);
        const PhysicalPosition outer{static_cast<std::int32_t>(g.inner_position.x - g.frame[0]),
                                     static_cast<std::int32_t>(g.inner_position.y - g.frame[2])};
        if (outer != rec->last_position) {
            rec->last_position = outer;
            emit(rec, WindowEvent::Moved{outer});
        }
        if (g.inner_size != rec->last_size) {
            rec->last_size = g.inner_size;
            emit(rec, WindowEvent::Resized{g.inner_size});
        }
        return FALSE;
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        emit(static_cast<WindowRecord*>(data), WindowEvent::Focused{true});
        return FALSE;
    }

    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        emit(static_cast<WindowRecord*>(data), WindowEvent::Focused{false});
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        static_cast<WindowRecord*>(data)->state = event->new_window_state;
        return FALSE;
    }

    static void on_scale(GObject*, GParamSpec*, gpointer data) {
        auto* rec = static_cast<WindowRecord*>(data);
        const int scale = gtk_widget_get_scale_factor(rec->window);
        if (scale == rec->last_scale) return;
        rec->last_scale = scale;
        emit(rec,
             WindowEvent::ScaleFactorChanged{double(scale), x_geometry(rec->window).inner_size});
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
        auto* rec = static_cast<WindowRecord*>(data);
        auto* host = rec->backend->host_.load();
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (host == nullptr || !jsc_value_is_string(value)) return;
        GFreeString text(jsc_value_to_string(value));
        host->page_message(rec->label, text.str());
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* rec = static_cast<WindowRecord*>(data);
        auto* host = rec->backend->host_.load();
        const char* uri_text = webkit_web_view_get_uri(view);
        const std::string uri = uri_text != nullptr ? uri_text : "";
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                rec->loading_url = uri;
                rec->navigation_id = ++rec->backend->next_navigation_id_;
                rec->failure.reset();
                if (host)
                    host->page_load(rec->label, {uri, PageLoadPhase::Started, rec->navigation_id,
                                                 std::nullopt});
                break;
            case WEBKIT_LOAD_COMMITTED: {
                // The engine answers an address it will not load at all (a port on its own
                // block list) with an empty page in its place, and no failure of its own.
                if (uri == "about:blank" && !rec->loading_url.starts_with("about:") &&
                    !rec->failure) {
                    rec->failure = PageLoadOutcome{PageLoadOutcome::Kind::Failed, 0,
                                                   "The address was refused by the web engine"};
                }
                rec->committed_url = uri;
                rec->loading_url = uri;
                WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
                WebKitURIResponse* response =
                    resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
                const guint status =
                    response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
                if (status >= 400 && !rec->failure) {
                    rec->failure =
                        PageLoadOutcome{PageLoadOutcome::Kind::Failed, static_cast<int>(status),
                                        fmt::format("HTTP status {}", status)};
                }
                break;
            }
            case WEBKIT_LOAD_FINISHED:
                if (!rec->failure) report_first_paint(view);
                if (host) {
                    // The load's own address: after a failure the view shows the old one.
                    host->page_load(rec->label,
                                    {rec->loading_url, PageLoadPhase::Finished, rec->navigation_id,
                                     rec->failure.value_or(PageLoadOutcome{})});
                }
                if (rec->first_own_page_loading) hold_until_painted(rec);
                break;
            default:
                break;
        }
    }

    // The first page of the program's own stays until it has been painted (two animation
    // frames), or a second has passed for a window that paints nothing; then a navigation
    // asked for meanwhile starts.
    struct HeldWindow {
        GtkBackend* backend;
        std::string label;
    };

    static void hold_until_painted(WindowRecord* rec) {
        constexpr std::string_view body =
            "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
            "r(true))));";
        webkit_web_view_call_async_javascript_function(
            rec->view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
            nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<HeldWindow> held(static_cast<HeldWindow*>(data));
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, nullptr);
                if (value != nullptr) g_object_unref(value);
                release_held_navigation(*held);
            },
            new HeldWindow{rec->backend, rec->label});
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 1000,
            +[](gpointer data) -> gboolean {
                release_held_navigation(*static_cast<HeldWindow*>(data));
                return G_SOURCE_REMOVE;
            },
            new HeldWindow{rec->backend, rec->label},
            +[](gpointer data) { delete static_cast<HeldWindow*>(data); });
    }

    static void release_held_navigation(const HeldWindow& held) {
        const auto it = held.backend->windows_.find(held.label);
        if (it == held.backend->windows_.end()) return;
        WindowRecord* rec = it->second.get();
        if (!std::exchange(rec->first_own_page_loading, false) || !rec->held_navigation) return;
        const std::string url = std::exchange(rec->held_navigation, {}).value();
        webkit_web_view_load_uri(rec->view, url.c_str());
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                   GError* error, gpointer data) {
        auto* rec = static_cast<WindowRecord*>(data);
        if (failing_uri != nullptr) rec->loading_url = failing_uri;
        const bool cancelled =
            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
        // A failure decided before (an error answer turned away) keeps its own account.
        if (!rec->failure) {
            rec->failure = PageLoadOutcome{
                cancelled ? PageLoadOutcome::Kind::Cancelled : PageLoadOutcome::Kind::Failed,
                error->code, error->message != nullptr ? error->message : ""};
        }
        // Handled: the load ends failed, and the page shown before stays instead of an error page.
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* rec = static_cast<WindowRecord*>(data);
        auto* host = rec->backend->host_.load();
        if (host == nullptr) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const std::string url =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            ask_new_window(rec, url);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && rec->guard_every_frame) {
            // Asked before each request of every frame, redirects included: what is refused
            // here is never fetched.
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const std::string url =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!host->allow_navigation(rec->label, url)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        // The main frame's document is the one decision point that WebKit marks as the main
        // frame's: frames' own loads never reach the guard.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        const std::string url =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (!host->allow_navigation(rec->label, url)) {
            LOG_DEBUG(kLogTarget, "A navigation was refused by its guard",
                      log::display("window", rec->label));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // An error answer does not replace a page of the program's own (a boot page waiting
        // for its server): the page stays, and the load ends failed with the answer's status.
        const guint status = webkit_uri_response_get_status_code(
            webkit_response_policy_decision_get_response(response));
        if (status >= 400 && rec->committed_url.starts_with(std::string(kAppOrigin) + "/")) {
            rec->failure = PageLoadOutcome{PageLoadOutcome::Kind::Failed, static_cast<int>(status),
                                           fmt::format("HTTP status {}", status)};
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static void ask_new_window(WindowRecord* rec, const std::string& url) {
        auto* host = rec->backend->host_.load();
        if (host != nullptr && host->new_window(rec->label, url) == NewWindowResponse::Allow) {
            LOG_WARN(kLogTarget,
                     "A page may not open windows of its own here; the request is refused",
                     log::display("window", rec->label));
        }
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        const std::string url =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        ask_new_window(static_cast<WindowRecord*>(data), url);
        return nullptr;
    }

    // ---- downloads ----

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        WebKitWebView* view = webkit_download_get_web_view(download);
        WindowRecord* rec = nullptr;
        for (auto& [label, r] : self->windows_) {
            if (r->view == view) rec = r.get();
        }
        if (rec == nullptr) return;  // another backend's session, or a webview already gone
        WebKitURIRequest* request = webkit_download_get_request(download);
        auto* d = new DownloadData{self, rec->label, webkit_uri_request_get_uri(request), false};
        g_object_set_data_full(G_OBJECT(download), "tovrel-download", d,
                               [](gpointer p) { delete static_cast<DownloadData*>(p); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
        g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), d);
        g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), d);
    }

    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested,
                                          gpointer data) {
        auto* d = static_cast<DownloadData*>(data);
        auto* host = d->backend->host_.load();
        if (host == nullptr ||
            !host->allow_download(
                d->label, DownloadEvent{d->url, DownloadPhase::Requested, std::nullopt, false})) {
            webkit_download_cancel(download);
            return TRUE;
        }
        d->allowed = true;
        const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        std::filesystem::path dir = folder != nullptr ? folder : g_get_home_dir();
        std::string name = suggested != nullptr && *suggested != '\0' ? suggested : "download";
        // The suggested name comes from the site: only its last part is used.
        name = std::filesystem::path(name).filename().string();
        if (name.empty() || name == "." || name == "..") name = "download";
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, (dir / name).c_str());
        return TRUE;
    }

    static void report_download(WebKitDownload* download, DownloadData* d, bool success) {
        auto* host = d->backend->host_.load();
        if (host == nullptr || !d->allowed) return;
        const char* destination = webkit_download_get_destination(download);
        std::optional<std::filesystem::path> path;
        if (destination != nullptr) path = std::filesystem::path(destination);
        host->allow_download(d->label,
                             DownloadEvent{d->url, DownloadPhase::Finished, path, success});
    }

    static void on_download_finished(WebKitDownload* download, gpointer data) {
        auto* d = static_cast<DownloadData*>(data);
        if (!d->allowed) return;
        report_download(download, d, true);
        d->allowed = false;  // "failed" may come before "finished"; report once
    }

    static void on_download_failed(WebKitDownload* download, GError*, gpointer data) {
        auto* d = static_cast<DownloadData*>(data);
        report_download(download, d, false);
        d->allowed = false;
    }

    // ---- operations ----

    std::expected<void, std::string> apply_on_main(const std::string& label, WindowOp op) {
        WindowRecord* rec = find(label);
        if (rec == nullptr) return std::unexpected(not_found(label));
        GtkWindow* window = GTK_WINDOW(rec->window);
        auto px = [](double v) { return static_cast<int>(std::lround(v)); };
        std::visit(
            [&]<class Op>(Op& o) {
                if constexpr (std::is_same_v<Op, window_op::Show>) {
                    gtk_widget_show(rec->window);
                } else if constexpr (std::is_same_v<Op, window_op::Hide>) {
                    gtk_widget_hide(rec->window);
                } else if constexpr (std::is_same_v<Op, window_op::Focus>) {
                    gtk_window_present(window);
                } else if constexpr (std::is_same_v<Op, window_op::Minimize>) {
                    gtk_window_iconify(window);
                } else if constexpr (std::is_same_v<Op, window_op::Unminimize>) {
                    gtk_window_deiconify(window);
                } else if constexpr (std::is_same_v<Op, window_op::Destroy>) {
                    gtk_widget_destroy(rec->window);  // `rec` is gone after this
                } else if constexpr (std::is_same_v<Op, window_op::SetInnerSize>) {
                    const int w = std::max(1, px(o.size.width));
                    const int h = std::max(1, px(o.size.height));
                    if (!rec->resizable) pin_size(rec->window, w, h);
                    gtk_window_resize(window, w, h);
                } else if constexpr (std::is_same_v<Op, window_op::SetPosition>) {
                    gtk_window_move(window, px(o.position.x), px(o.position.y));
                } else if constexpr (std::is_same_v<Op, window_op::SetAlwaysOnTop>) {
                    rec->above = o.on;
                    gtk_window_set_keep_above(window, o.on);
                } else if constexpr (std::is_same_v<Op, window_op::SetAlwaysOnBottom>) {
                    rec->below = o.on;
                    gtk_window_set_keep_below(window, o.on);
                } else if constexpr (std::is_same_v<Op, window_op::Navigate>) {
                    rec->requested_url = o.url;
                    if (rec->first_own_page_loading) {
                        // A page of the program's own loads from memory in moments; cut short,
                        // it would leave the window blank until the next page commits, and
                        // blank for good when that one fails.
                        rec->held_navigation = o.url;
                    } else {
                        webkit_web_view_load_uri(rec->view, o.url.c_str());
                    }
                } else if constexpr (std::is_same_v<Op, window_op::Eval>) {
                    evaluate(rec, o.script, std::move(o.on_result));
                } else if constexpr (std::is_same_v<Op, window_op::SetMinInnerSize>) {
                    rec->min_size = o.size;
                    if (rec->resizable) set_min_size(rec->window, o.size);
                } else if constexpr (std::is_same_v<Op, window_op::SetDecorations>) {
                    rec->decorated = o.on;
                    gtk_window_set_decorated(window, o.on);
                } else if constexpr (std::is_same_v<Op, window_op::SetShadow>) {
                    // The shadow is the window manager's to draw on X11; kept for the query.
                    rec->shadow = o.on;
                } else if constexpr (std::is_same_v<Op, window_op::SetResizable>) {
                    rec->resizable = o.on;
                    if (o.on) {
                        set_min_size(rec->window, rec->min_size);
                    } else {
                        int w = 0;
                        int h = 0;
                        gtk_window_get_size(window, &w, &h);
                        pin_size(rec->window, std::max(1, w), std::max(1, h));
                    }
                } else if constexpr (std::is_same_v<Op, window_op::SetSkipTaskbar>) {
                    gtk_window_set_skip_taskbar_hint(window, o.on);
                    gtk_window_set_skip_pager_hint(window, o.on);
                } else if constexpr (std::is_same_v<Op, window_op::Maximize>) {
                    gtk_window_maximize(window);
                } else if constexpr (std::is_same_v<Op, window_op::Unmaximize>) {
                    gtk_window_unmaximize(window);
                } else if constexpr (std::is_same_v<Op, window_op::StartDragging>) {
                    start_drag(window);
                }
            },
            op);
        return {};
    }

    static void start_drag(GtkWindow* window) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        int x = 0, y = 0;
        if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    }

    static void evaluate(WindowRecord* rec, const std::string& script, EvalCallback on_result) {
        auto* data = on_result ? new EvalData{std::move(on_result)} : nullptr;
        webkit_web_view_evaluate_javascript(
            rec->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
            nullptr,
            data == nullptr ? nullptr
                            : +[](GObject* source, GAsyncResult* result, gpointer user) {
                                  std::unique_ptr<EvalData> d(static_cast<EvalData*>(user));
                                  GError* error = nullptr;
                                  JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                                      WEBKIT_WEB_VIEW(source), result, &error);
                                  if (value == nullptr) {
                                      std::string text = error != nullptr && error->message
                                                             ? error->message
                                                             : "the script failed";
                                      g_clear_error(&error);
                                      d->on_result(std::unexpected(std::move(text)));
                                      return;
                                  }
                                  std::string json = "null";
                                  if (!jsc_value_is_undefined(value)) {
                                      GFreeString text(jsc_value_to_json(value, 0));
                                      if (text.text != nullptr) json = text.str();
                                  }
                                  g_object_unref(value);
                                  d->on_result(std::move(json));
                              },
            data);
    }

    std::expected<WindowSnapshot, std::string> snapshot_on_main(const std::string& label) const {
        WindowRecord* rec = find(label);
        if (rec == nullptr) return std::unexpected(not_found(label));
        WindowSnapshot s;
        GtkWindow* window = GTK_WINDOW(rec->window);
        s.visible = gtk_widget_get_visible(rec->window);
        s.minimized = (rec->state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        s.maximized = (rec->state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        s.fullscreen = (rec->state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        s.focused = gtk_window_is_active(window);
        s.always_on_top = rec->above;
        s.always_on_bottom = rec->below;
        s.resizable = rec->resizable;
        s.decorated = rec->decorated;
        s.scale_factor = gtk_widget_get_scale_factor(rec->window);
        const XGeometry g = x_geometry(rec->window);
        s.inner_size = g.inner_size;
        s.inner_position = g.inner_position;
        s.outer_position = {static_cast<std::int32_t>(g.inner_position.x - g.frame[0]),
                            static_cast<std::int32_t>(g.inner_position.y - g.frame[2])};
        s.outer_size = {static_cast<std::uint32_t>(g.inner_size.width + g.frame[0] + g.frame[1]),
                        static_cast<std::uint32_t>(g.inner_size.height + g.frame[2] + g.frame[3])};
        s.url = rec->committed_url.empty() ? rec->requested_url : rec->committed_url;
        if (const char* title = gtk_window_get_title(window)) s.title = title;
        if (GdkWindow* gdk_window = gtk_widget_get_window(rec->window)) {
            s.native_handle = GDK_WINDOW_XID(gdk_window);
        }
        s.monitor = monitor_at(list_monitors(),
                               {s.outer_position.x + std::int32_t(s.outer_size.width / 2),
                                s.outer_position.y + std::int32_t(s.outer_size.height / 2)});
        return s;
    }

    GtkOptions options_;
    std::shared_ptr<MainThread> main_;
    Services services_;
    const std::string event_name_;
    std::atomic<BackendHost*> host_{nullptr};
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

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> open_gtk_backend(GtkOptions options) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return std::unexpected(fmt::format(
            "cannot open the X display (DISPLAY={}): run inside an X session or under xvfb-run",
            display != nullptr ? display : ""));
    }
    return std::make_unique<GtkBackend>(std::move(options));
}

}  // namespace tovrel::framework::gtk
