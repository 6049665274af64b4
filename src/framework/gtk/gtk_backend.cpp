// The GTK backend's core: its life cycle, the event loop, windows and their operations, and
// the desktop it runs on, on GTK 3 + WebKitGTK 4.1 over X11. Geometry is read from the X server
// itself: GDK reports application pixels, the framework speaks physical ones, and the frame
// belongs to the window manager (`_NET_FRAME_EXTENTS`).

#include "framework/gtk/gtk_backend_impl.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tovrel::framework::gtk {

namespace {

constexpr std::size_t kTasksPerDispatch = 64;

// The label check in `apply`, `apply_on_main` and `snapshot_on_main` share this text, so a caller
// sees the same message whichever of them misses the label.
std::string not_found(const std::string& label) {
    return "window not found: " + label;
}

// Milliseconds since this process began, by the kernel's record of its start (boot-time clock
// ticks), so that what the loader and the toolkit cost before `main` is counted too.
std::optional<std::int64_t> ms_since_process_start() {
    std::ifstream in("/proc/self/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name may hold blanks and parentheses; the fields after its last ")" do not.
    const auto close = text.rfind(')');
    // `substr` throws when its start lies past the end, so a line cut off right after the ")" is
    // turned away here. A line that ends exactly at `close + 2` passes, and then fails at the
    // number read below.
    if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string skipped;
    // Field 3 is the first one after the command name, so the loop drops fields 3 to 21 and leaves
    // the stream at field 22. If the line runs out on the way, the stream stays failed and the one
    // check on `start_ticks` catches it.
    for (int field = 3; field < 22; ++field) fields >> skipped;  // up to the start time
    unsigned long long start_ticks = 0;
    if (!(fields >> start_ticks)) return std::nullopt;
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    const std::int64_t now_ms = std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // With 100 ticks a second, a start at tick 123456 is 1234560 ms after boot. At 1235000 ms the
    // answer is 440. The start is only as fine as one tick, 10 ms in this case.
    return now_ms - std::int64_t(start_ticks * 1000 / static_cast<unsigned long long>(hz));
}

// ---- the event loop: the core's queue as one GSource -----------------------------------------

struct QueueSource {
    // Must stay the first member: `g_source_new` allocates `sizeof(QueueSource)` bytes and hands
    // back the `GSource` at their start, and the callbacks cast that pointer back to reach the two
    // fields below.
    GSource source;
    // Borrowed, like `loop`: `run_event_loop` keeps both alive until it has destroyed the source.
    LoopDriver* driver;
    GMainLoop* loop;
};

// A timeout of -1 lets the poll sleep with no deadline on the queue's account. A task queued from
// another thread during that sleep is noticed only once something wakes the context, which is what
// `wake_event_loop` does. Returning true skips the sleep and goes on to dispatch.
gboolean queue_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<QueueSource*>(source)->driver->has_tasks();
}

// Asked again after the poll, so that tasks which arrived during the sleep are dispatched in the
// same turn of the loop.
gboolean queue_check(GSource* source) {
    return reinterpret_cast<QueueSource*>(source)->driver->has_tasks();
}

// A false answer from `run_tasks` ends the loop. The source stays attached even then, because
// `run_event_loop` removes it itself once the loop has returned.
gboolean queue_dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* queue = reinterpret_cast<QueueSource*>(source);
    // Bounded, so that input and painting keep their turn while work pours in.
    if (!queue->driver->run_tasks(kTasksPerDispatch)) g_main_loop_quit(queue->loop);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs queue_funcs{queue_prepare, queue_check, queue_dispatch, nullptr, nullptr, nullptr};

}  // namespace

// After the first page of the process has loaded, waits for two animation frames (the first
// frame painted with the page's content) and says how long the process took to get there. A
// page replaced before it painted hands the watch to the next page that loads.
void report_first_paint(WebKitWebView* view) {
    // `watching` is true while a script call is under way, and `reported` turns true once and
    // stays so. Both are static, which lets the completion callback below reach them without a
    // capture.
    static std::atomic<bool> watching{false};
    static std::atomic<bool> reported{false};
    // `exchange` returns the old value: the first caller gets false and goes on, while a second
    // page that loads during the wait gets true and leaves.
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
            // Cleared before the result is looked at, so that a failed call leaves the way open
            // for the next page. `reported` is set only on success, and it then stops all later
            // calls.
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

// `main_` has to exist before `make_services` runs, since the services share it. The event name
// carries two random 32-bit numbers, each padded to eight hex digits: 0x1f and 0xabc give
// "tovrel-ipc-0000001f00000abc".
GtkBackend::GtkBackend(GtkOptions options)
    : options_(std::move(options)),
      main_(std::make_shared<MainThread>()),
      event_name_(fmt::format("tovrel-ipc-{:08x}{:08x}", g_random_int(), g_random_int())) {
    services_ = make_services(options_, main_);
}

// The host is stored in three places, and `destroy_all` clears the same three. A further holder
// added here has to be cleared there as well.
void GtkBackend::attach(BackendHost& host) {
    host_ = &host;
    main_->set_host(&host);
    app_pages_->host = &host;
}

// The service handlers go first, then the windows, and the proxies last, after `destroy_all` has
// asked for the destruction of every window.
void GtkBackend::release_handlers() {
    release_service_handlers(services_);
    destroy_all();
    // A proxy's guard holds the tab policy, and through it the app that owns this backend.
    proxies_.clear();
}

// Uses the default main context, the one GTK takes its own events from, so tasks, input and
// painting take turns on this thread. The source's two fields are filled in before it is attached,
// because the callbacks follow both pointers without checking them.
void GtkBackend::run_event_loop(LoopDriver& driver) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GSource* source = g_source_new(&queue_funcs, sizeof(QueueSource));
    auto* queue = reinterpret_cast<QueueSource*>(source);
    queue->driver = &driver;
    queue->loop = loop;
    g_source_attach(source, nullptr);
    // Work queued before the loop started is run at once.
    if (driver.run_tasks(kTasksPerDispatch)) g_main_loop_run(loop);
    // Destroying detaches the source from the context, which outlives this call; otherwise the
    // context would keep calling back with a driver and a loop that are gone. The unref then gives
    // up the reference from `g_source_new`.
    g_source_destroy(source);
    g_source_unref(source);
    g_main_loop_unref(loop);
}

std::expected<void, std::string> GtkBackend::create_window(const WebviewWindowDescription& d) {
    // A copy of the description: the call runs on the main thread while this frame waits.
    auto created = main_->call([this, d]() { return create_on_main(d); });
    // Two results are nested: the outer error means the call itself did not come through, the
    // inner one is what `create_on_main` returned. `snapshot` and `cursor_position` unwrap theirs
    // the same way.
    if (!created) return std::unexpected(created.error());
    return *created;
}

// Reads the locked set rather than `windows_`, so any thread may ask without waiting for the main
// one. The result is a sorted copy, and a window may come or go before the caller uses it.
std::vector<std::string> GtkBackend::window_labels() const {
    std::lock_guard lock(labels_mutex_);
    return {labels_.begin(), labels_.end()};
}

// On the main thread the operation runs at once and its real outcome is returned. On any other
// thread success means only that the label was known and the work was queued.
std::expected<void, std::string> GtkBackend::apply(const std::string& label, WindowOp op) {
    if (main_->here()) return apply_on_main(label, std::move(op));
    {
        // The lock covers only the lookup and is released before posting. The answer may be out of
        // date by the time the task runs, so `apply_on_main` looks the label up again.
        std::lock_guard lock(labels_mutex_);
        if (!labels_.contains(label)) return std::unexpected(not_found(label));
    }
    main_->post([this, label, op = std::move(op)]() mutable {
        if (auto done = apply_on_main(label, std::move(op)); !done) {
            LOG_DEBUG(kLogTarget, "A queued window operation failed", log::display("window", label),
                      log::display("error", done.error()));
        }
    });
    return {};
}

std::expected<WindowSnapshot, std::string> GtkBackend::snapshot(const std::string& label) const {
    auto result = main_->call([this, label]() { return snapshot_on_main(label); });
    if (!result) return std::unexpected(result.error());
    return *result;
}

std::vector<Monitor> GtkBackend::monitors() const {
    // A call that fails gives an empty list, so callers cannot tell it from a desktop without
    // monitors, and `primary_monitor` then returns nothing.
    return main_->call([] { return list_monitors(); }).value_or(std::vector<Monitor>{});
}

std::optional<Monitor> GtkBackend::primary_monitor() const {
    auto all = monitors();
    if (all.empty()) return std::nullopt;
    // Relies on `list_monitors` putting the primary monitor first.
    return all.front();
}

std::expected<std::filesystem::path, std::string> GtkBackend::resource_dir() const {
    if (options_.resource_dir.empty()) return std::unexpected("no resource folder");
    return options_.resource_dir;
}

std::expected<PhysicalPosition, std::string> GtkBackend::cursor_position() const {
    auto asked = main_->call([]() -> std::expected<PhysicalPosition, std::string> {
        // Asked of the X server, in its own (physical) pixels.
        Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        // `rx` and `ry` are relative to the root window and are the ones returned. The call
        // demands the other outputs too, though they go unused.
        if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
            return std::unexpected("the pointer is on another screen");
        }
        return PhysicalPosition{rx, ry};
    });
    if (!asked) return std::unexpected(asked.error());
    return *asked;
}

Theme GtkBackend::theme() const {
    auto dark = main_->call([] {
        // GTK_THEME ("Name" or "Name:variant") overrides the settings, as GTK applies it.
        if (const char* forced = g_getenv("GTK_THEME"); forced != nullptr && *forced != 0) {
            const std::string_view text(forced);
            const auto colon = text.find(':');
            // Without a colon `colon` is `npos`, and `substr` then returns the whole text as the
            // name.
            const std::string_view name = text.substr(0, colon);
            return (colon != std::string_view::npos && text.substr(colon + 1) == "dark") ||
                   name.ends_with("-dark");
        }
        GtkSettings* settings = gtk_settings_get_default();
        if (settings == nullptr) return false;
        gboolean prefer_dark = FALSE;
        gchar* name = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                     &name, nullptr);
        // `g_object_get` hands out a copy of the string that the caller must free, hence the
        // wrapper.
        GFreeString theme_name(name);
        // Dark variants of a theme are named so by convention ("Adwaita-dark").
        const std::string text = theme_name.str();
        // The length is tested first because `size() - 5` would wrap around for a shorter name and
        // `compare` would throw.
        return prefer_dark != FALSE ||
               (text.size() >= 5 && text.compare(text.size() - 5, 5, "-dark") == 0);
    });
    // When the main thread gives no answer, the theme is reported as light.
    return dark.value_or(false) ? Theme::Dark : Theme::Light;
}

std::optional<std::filesystem::path> GtkBackend::user_folder(UserFolder folder) const {
    auto special = [](GUserDirectory which) -> std::optional<std::filesystem::path> {
        const char* dir = g_get_user_special_dir(which);
        // GLib returns null for a folder the user's settings do not define, and a path must not be
        // built from a null pointer.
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
            // Unlike the strings from the other GLib getters used here, this one is newly
            // allocated and has to be freed.
            GFreeString cwd(g_get_current_dir());
            return std::filesystem::path(cwd.str());
        }
    }
    return std::nullopt;
}

std::expected<void, std::string> GtkBackend::open_with_default_handler(const std::string& target) {
    // The desktop's own handler for the scheme; never a shell.
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "no handler";
        g_clear_error(&error);
        return std::unexpected("cannot open " + target + ": " + text);
    }
    return {};
}

// The pointer is borrowed from `windows_` and dies with the window, so it must not be kept across
// a destroy. The map has no lock, which makes this a main-thread call.
WindowRecord* GtkBackend::find(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

void GtkBackend::destroy_all() {
    // The host is let go before the first widget is destroyed, so that signals raised by the
    // destruction no longer find one through this backend.
    host_ = nullptr;
    main_->set_host(nullptr);
    app_pages_->host = nullptr;
    // Destroying a window also ends its record, which would upset a loop still walking `windows_`.
    // The widget pointers are therefore collected first.
    std::vector<GtkWidget*> widgets;
    for (auto& [label, rec] : windows_) widgets.push_back(rec->window);
    for (GtkWidget* w : widgets) gtk_widget_destroy(w);
}

std::expected<void, std::string> GtkBackend::create_on_main(const WebviewWindowDescription& d) {
    if (windows_.contains(d.label)) {
        return std::unexpected("a window labelled " + d.label + " already exists");
    }
    // The record lives on the heap because signal handlers receive its address below, before it is
    // moved into `windows_`. Moving the `unique_ptr` does not change that address.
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
        // The part after "::" narrows the signal to messages posted to this one handler.
        g_signal_connect(content,
                         (std::string("script-message-received::") + kBridgeHandler).c_str(),
                         G_CALLBACK(on_script_message), rec.get());
    }
    WebKitWebContext* context = context_for(d);
    if (d.connection_guard) {
        if (auto guarded = guard_connections(context, d.connection_guard); !guarded) {
            // Neither the view nor the window exists yet, so the content manager is the only
            // object to release by hand; the record frees itself.
            g_object_unref(content);
            return std::unexpected(guarded.error());
        }
    }
    // Settings go in at construction: the page's process starts with them.
    WebKitSettings* settings = webkit_settings_new();
    if (!d.accelerated_compositing) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                             "web-context", context, "settings", settings,
                                             "is-ephemeral", d.incognito, nullptr));
    // The view holds its own references to the settings and the content manager from here on, so
    // the ones from their creation are dropped.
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
    // GTK takes application pixels, so the logical size goes in unscaled: 800 by 600 covers 1600
    // by 1200 physical pixels at scale 2. `lround` rounds halves away from zero, so 800.5 becomes
    // 801.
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
    // Connected before the window is realized and shown, so that the events of its first
    // appearance already reach the handlers.
    connect_window_signals(rec.get());
    gtk_widget_show(GTK_WIDGET(rec->view));
    // Creates the X window now, even for a window that starts hidden. Without it
    // `snapshot_on_main` would have no native handle to give until the first show.
    gtk_widget_realize(window);

    // `rec` is empty after the move into the map, so the rest of the method works through this
    // pointer.
    WindowRecord* raw = rec.get();
    windows_.emplace(d.label, std::move(rec));
    {
        std::lock_guard lock(labels_mutex_);
        // Published only once the record is in `windows_`: an operation from another thread that
        // finds the label here can then find its window too.
        labels_.insert(d.label);
    }
    // The added "/" keeps out an address that merely begins with the same text as the origin. The
    // flag is set before the load starts, because a `Navigate` operation reads it to decide
    // whether to wait.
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

void GtkBackend::set_min_size(GtkWidget* window, const std::optional<LogicalSize>& size) {
    if (!size) {
        // An empty mask removes every earlier hint, including the equal minimum and maximum left
        // by `pin_size`. The call below replaces them too, as it names a minimum only.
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
void GtkBackend::pin_size(GtkWidget* window, int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// An unknown label is the only error reported here. Success means GTK was asked; the window
// manager may carry out a move, resize or state change later, or not at all.
std::expected<void, std::string> GtkBackend::apply_on_main(const std::string& label, WindowOp op) {
    WindowRecord* rec = find(label);
    if (rec == nullptr) return std::unexpected(not_found(label));
    GtkWindow* window = GTK_WINDOW(rec->window);
    auto px = [](double v) { return static_cast<int>(std::lround(v)); };
    // An operation type without a branch below would compile, do nothing and still report success,
    // so a new type needs its own branch.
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
                // GTK refuses a size below one, and a small request can round to nothing: 0.3
                // becomes 0 and is raised to 1.
                const int w = std::max(1, px(o.size.width));
                const int h = std::max(1, px(o.size.height));
                // The pin moves before the resize, since the old hints would hold the window back.
                // A window pinned at 800 by 600 and asked for 1024 by 768 would otherwise stay at
                // 800 by 600.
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
                // Recorded even when the load itself has to wait. Only one navigation is held, so
                // of several requests made during the first page's load the last one wins.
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
                // Remembered in either case but applied only to a resizable window, since new
                // hints would replace the pin. `SetResizable` applies it later.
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
                // Turning resizing on drops the pin and brings back the remembered minimum.
                // Turning it off pins the present size, so a window at 900 by 700 gets that as
                // both minimum and maximum.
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

void GtkBackend::start_drag(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    // Passing null for the screen is allowed. The position is in root coordinates, as the move
    // drag expects, and stays at 0, 0 when the seat has no pointer.
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    // The 1 is the primary mouse button, the one taken to be held down during the drag.
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

std::expected<WindowSnapshot, std::string> GtkBackend::snapshot_on_main(
    const std::string& label) const {
    WindowRecord* rec = find(label);
    if (rec == nullptr) return std::unexpected(not_found(label));
    WindowSnapshot s;
    GtkWindow* window = GTK_WINDOW(rec->window);
    s.visible = gtk_widget_get_visible(rec->window);
    // These three come from the state bits kept in the record, whereas visibility and focus are
    // asked of GTK directly.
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
    // The frame runs left, right, top, bottom. With the content at 110, 140, sized 800 by 600, and
    // a frame of 10, 10, 40, 10, the outer corner is 100, 100 and the outer size 820 by 650.
    s.outer_position = {static_cast<std::int32_t>(g.inner_position.x - g.frame[0]),
                        static_cast<std::int32_t>(g.inner_position.y - g.frame[2])};
    s.outer_size = {static_cast<std::uint32_t>(g.inner_size.width + g.frame[0] + g.frame[1]),
                    static_cast<std::uint32_t>(g.inner_size.height + g.frame[2] + g.frame[3])};
    // Until a first page has committed, the address asked for stands in.
    s.url = rec->committed_url.empty() ? rec->requested_url : rec->committed_url;
    s.document = rec->document;
    if (const char* title = gtk_window_get_title(window)) s.title = title;
    if (GdkWindow* gdk_window = gtk_widget_get_window(rec->window)) {
        s.native_handle = GDK_WINDOW_XID(gdk_window);
    }
    // The window belongs to the monitor under the middle of its outer frame, so one that straddles
    // two gets the one holding its centre. In the example above that point is 510, 425.
    s.monitor =
        monitor_at(list_monitors(), {s.outer_position.x + std::int32_t(s.outer_size.width / 2),
                                     s.outer_position.y + std::int32_t(s.outer_size.height / 2)});
    return s;
}

std::expected<std::unique_ptr<Backend>, std::string> open_gtk_backend(GtkOptions options) {
    // Has to come before GTK opens the display. Otherwise GDK could choose Wayland, and the X11
    // calls throughout this backend would be handed a display that is not an X one.
    gdk_set_allowed_backends("x11");
    // The checking form returns false where `gtk_init` would end the process, so the caller gets
    // an error to show. An unset DISPLAY appears in it as "(DISPLAY=)".
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return std::unexpected(fmt::format(
            "cannot open the X display (DISPLAY={}): run inside an X session or under xvfb-run",
            display != nullptr ? display : ""));
    }
    return std::make_unique<GtkBackend>(std::move(options));
}

}  // namespace tovrel::framework::gtk
