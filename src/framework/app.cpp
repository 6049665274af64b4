/*
 * Gathers an application's parts in a builder, moves them into one shared core, and turns calls on
 * the application and its windows into calls on that core or its backend. Handles and windows own
 * the core jointly, and a window adds only its label, so it can outlive the real window and its
 * calls then depend on what the backend reports. Queued tasks and unanswered commands hold the
 * core weakly and do nothing once it is gone. State, window records and listeners have separate
 * mutexes in the core. Building attaches the backend and initialises the plugins, which must
 * succeed before the loop can run; stored handlers are released when the loop ends or a plugin
 * fails.
 */
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/brotli.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "framework/core.hpp"
#include "framework/core_commands.hpp"
#include "framework/framework.hpp"

namespace tovrel::framework {

namespace {

// Replaces invalid UTF-8 instead of throwing. InvokeResolver::Shared relies on this in its
// destructor, where an escaping exception would end the process.
std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// An application path gets a leading slash if it has none: "index.html" becomes the origin plus
// "/index.html", and an empty path becomes the origin plus "/". An external address is returned
// unchanged.
std::string url_text(const WebviewUrl& url) {
    if (const auto* page = std::get_if<AppPage>(&url)) {
        std::string path = page->path;
        if (!path.starts_with('/')) path.insert(0, 1, '/');
        return std::string(kAppOrigin) + path;
    }
    return std::get<ExternalUrl>(url).url;
}

// The switch has no default, so the compiler can warn when a new kind is added without a name. The
// last return serves values outside the enumeration.
std::string_view run_event_name(RunEvent::Kind kind) {
    switch (kind) {
        case RunEvent::Kind::Ready:
            return "Ready";
        case RunEvent::Kind::ExitRequested:
            return "ExitRequested";
        case RunEvent::Kind::Exit:
            return "Exit";
    }
    return "Unknown";
}

// The demangler allocates its result with malloc, hence the free deleter. If it fails, the mangled
// name is returned, so messages always have some name to show.
std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

void detail::state_missing(const std::type_info& type) {
    fatal("state() called before manage() for " + type_name(type));
}

// ---- InvokeResolver ------------------------------------------------------------------------

struct InvokeResolver::Shared {
    // Weak, so that a command still waiting for its answer does not keep the core alive; an answer
    // that comes after the core is gone is dropped.
    std::weak_ptr<Core> core;
    std::string label;
    std::uint64_t call_id;
    std::string command;
    std::uint64_t load = 0;
    // Set by the first answer, from whichever thread it comes.
    std::atomic<bool> answered{false};

    // The atomic exchange lets exactly one caller through, so of two racing answers the later is
    // discarded. The flag is set even when the core is already gone.
    void send(bool ok, std::string json) {
        if (answered.exchange(true)) return;
        if (auto c = core.lock()) c->deliver(label, load, call_id, ok, std::move(json));
    }
    // Runs when the last copy of the resolver goes. A command that drops its resolver without
    // answering thus still rejects the call, and after a real answer this send does nothing.
    ~Shared() { send(false, dump_json("Command " + command + " gave no answer")); }
};

// Copies of a resolver share one Shared object, so they also share the single permitted answer.
InvokeResolver::InvokeResolver(std::weak_ptr<Core> core, std::string label, std::uint64_t call_id,
                               std::string command, std::uint64_t load)
    : shared_(std::make_shared<Shared>()) {
    shared_->load = load;
    shared_->core = std::move(core);
    shared_->label = std::move(label);
    shared_->call_id = call_id;
    shared_->command = std::move(command);
}

void InvokeResolver::resolve(nlohmann::json value) const {
    shared_->send(true, dump_json(value));
}
// The text is passed on without being parsed or checked, so the caller must supply valid JSON.
void InvokeResolver::resolve_json_text(std::string json) const {
    shared_->send(true, std::move(json));
}
// The message is encoded as a JSON string, quotes and escapes included, because the delivered text
// must be JSON for errors as well.
void InvokeResolver::reject(std::string error) const {
    shared_->send(false, dump_json(nlohmann::json(std::move(error))));
}
void InvokeResolver::respond(std::expected<nlohmann::json, std::string> result) const {
    if (result) {
        resolve(std::move(*result));
    } else {
        reject(std::move(result.error()));
    }
}

// ---- AppHandle -----------------------------------------------------------------------------

bool AppHandle::manage_erased(const std::type_info& type, std::shared_ptr<void> value) const {
    std::lock_guard lock(core_->state_mutex);
    return core_->add_state(std::type_index(type), std::move(value));
}

// The lock covers only the lookup. The returned pointer does not own the value and stays usable
// only while the core keeps that entry; null means that no value of this exact type is managed.
void* AppHandle::find_state(const std::type_info& type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(std::type_index(type));
    return it == core_->states.end() ? nullptr : it->second.get();
}

bool AppHandle::on_main_thread() const {
    return core_->on_main();
}

// On the main thread the task has finished when this returns, and it runs ahead of tasks still in
// the queue. From other threads success only means that the task was queued. A caller must
// therefore not hold a lock that the task needs.
std::expected<void, std::string> AppHandle::run_on_main(std::function<void()> task) const {
    if (core_->on_main()) {
        task();
        return {};
    }
    if (!core_->enqueue(std::move(task))) return std::unexpected("the event loop has ended");
    return {};
}

std::uint64_t AppHandle::listen(std::string event,
                                std::function<void(const nlohmann::json&)> handler) const {
    return core_->add_listener(std::move(event), std::nullopt, 0, std::move(handler));
}

// The id is tried in both maps, so the caller need not know which kind of listener it has. This
// requires ids to be unique across the two maps; an unknown id is ignored.
void AppHandle::unlisten(std::uint64_t id) const {
    std::lock_guard lock(core_->events_mutex);
    core_->app_listeners.erase(id);
    core_->page_listeners.erase(id);
}

// A bad name is reported to the caller at once, before anything is queued. The task captures the
// core weakly, since a strong pointer inside the core's own queue would keep the core alive.
std::expected<void, std::string> AppHandle::emit(const std::string& event,
                                                 nlohmann::json payload) const {
    if (!valid_event_name(event)) return std::unexpected(bad_event_name(event));
    std::weak_ptr<Core> weak = core_;
    return run_on_main([weak, event, payload = std::move(payload)] {
        if (auto core = weak.lock()) core->deliver_event(event, payload, std::nullopt);
    });
}

// Takes the same route as emit but passes the label on to the delivery. The label is not checked
// here, so success does not show that such a window exists.
std::expected<void, std::string> AppHandle::emit_to(const std::string& label,
                                                    const std::string& event,
                                                    nlohmann::json payload) const {
    if (!valid_event_name(event)) return std::unexpected(bad_event_name(event));
    std::weak_ptr<Core> weak = core_;
    return run_on_main([weak, label, event, payload = std::move(payload)] {
        if (auto core = weak.lock()) core->deliver_event(event, payload, label);
    });
}

// Gives no result, so the caller cannot tell whether the request was accepted. The code goes along
// with the request, whereas request_exit passes none.
void AppHandle::exit(int code) const {
    std::weak_ptr<Core> weak = core_;
    core_->post([weak, code] {
        if (auto core = weak.lock()) core->handle_exit_request(code);
    });
}

void AppHandle::request_exit() const {
    std::weak_ptr<Core> weak = core_;
    core_->post([weak] {
        if (auto core = weak.lock()) core->handle_exit_request(std::nullopt);
    });
}

// The window's record goes in first, which reserves the label and has the hooks in place before
// the backend can start loading a page. Two threads using the same label cannot both pass the
// emplace.
std::expected<WebviewWindow, std::string> AppHandle::create_webview_window(
    WebviewWindowDescription description) const {
    const std::string label = description.label;
    if (!valid_label(label)) return std::unexpected("invalid window label: " + label);
    auto rec = std::make_shared<Core::WindowRecord>();
    // The callbacks now live in the record. The backend still receives the description below, but
    // must not expect to find them there.
    rec->on_navigation = std::move(description.on_navigation);
    rec->on_new_window = std::move(description.on_new_window);
    rec->on_download = std::move(description.on_download);
    rec->on_page_load = std::move(description.on_page_load);
    rec->command_bridge = description.command_bridge;
    {
        // The lock ends with this block, so the backend is called without it and may reach code
        // that takes windows_mutex.
        std::lock_guard lock(core_->windows_mutex);
        if (!core_->windows.emplace(label, rec).second) {
            return std::unexpected("a window labelled " + label + " already exists");
        }
    }
    // Without removing the record again, a failed creation would block its label for good.
    if (auto created = core_->backend->create_window(description); !created) {
        std::lock_guard lock(core_->windows_mutex);
        core_->windows.erase(label);
        return std::unexpected(created.error());
    }
    return WebviewWindow(core_, label);
}

// Asks the backend rather than the core's records, so a label that is only reserved by a creation
// in progress is not taken from there. The answer describes this moment: the window may be gone by
// the time the result is used.
std::optional<WebviewWindow> AppHandle::get_webview_window(const std::string& label) const {
    const auto labels = core_->backend->window_labels();
    if (std::ranges::find(labels, label) == labels.end()) return std::nullopt;
    return WebviewWindow(core_, label);
}

std::vector<WebviewWindow> AppHandle::webview_windows() const {
    std::vector<WebviewWindow> out;
    for (auto& label : core_->backend->window_labels()) out.emplace_back(core_, std::move(label));
    return out;
}

std::vector<Monitor> AppHandle::available_monitors() const {
    return core_->backend->monitors();
}
std::optional<Monitor> AppHandle::primary_monitor() const {
    return core_->backend->primary_monitor();
}
std::expected<std::filesystem::path, std::string> AppHandle::resource_dir() const {
    return core_->backend->resource_dir();
}

// Assets are stored compressed and are unpacked again on each call. Missing and damaged assets
// both give nullopt, and only the log tells them apart.
std::optional<std::string> AppHandle::asset(const std::string& path) const {
    auto it = core_->context.assets.find(path);
    if (it == core_->context.assets.end()) return std::nullopt;
    auto content = brotli::decompress(it->second);
    if (!content) {
        LOG_ERROR(kTarget, "Asset does not decompress", log::display("path", path),
                  log::display("error", content.error()));
        return std::nullopt;
    }
    return std::move(*content);
}

const Context& AppHandle::context() const {
    return core_->context;
}

std::vector<std::string> AppHandle::plugin_names() const {
    std::vector<std::string> names;
    for (const auto& p : core_->plugins) names.push_back(p->name());
    return names;
}

// One entry for each builder call in the order made, such as "setup" or "plugin " followed by its
// name.
std::vector<std::string> AppHandle::registration_order() const {
    return core_->registration;
}

// The reference does not keep the backend alive; the caller needs a handle or window that does.
Backend& AppHandle::backend() const {
    return *core_->backend;
}

// ---- WebviewWindow -------------------------------------------------------------------------

WebviewWindow::WebviewWindow(std::shared_ptr<Core> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

AppHandle WebviewWindow::app_handle() const {
    return AppHandle(core_);
}

// The window setters below share this path, so their errors are the backend's own.
std::expected<void, std::string> WebviewWindow::apply(WindowOp op) const {
    return core_->backend->apply(label_, std::move(op));
}

std::expected<WindowSnapshot, std::string> WebviewWindow::snapshot() const {
    return core_->backend->snapshot(label_);
}

// Takes a full snapshot to read one field. Two getters in a row may therefore describe different
// moments; call snapshot() once when values must agree. The field function has to return by value,
// because the snapshot is local and a reference into it would dangle.
template <class F>
auto WebviewWindow::query(F field) const
    -> std::expected<std::invoke_result_t<F, const WindowSnapshot&>, std::string> {
    auto snap = snapshot();
    if (!snap) return std::unexpected(snap.error());
    return field(*snap);
}

std::expected<void, std::string> WebviewWindow::show() const {
    return apply(window_op::Show{});
}
std::expected<void, std::string> WebviewWindow::hide() const {
    return apply(window_op::Hide{});
}
std::expected<void, std::string> WebviewWindow::set_focus() const {
    return apply(window_op::Focus{});
}
std::expected<void, std::string> WebviewWindow::minimize() const {
    return apply(window_op::Minimize{});
}
std::expected<void, std::string> WebviewWindow::unminimize() const {
    return apply(window_op::Unminimize{});
}
std::expected<void, std::string> WebviewWindow::destroy() const {
    return apply(window_op::Destroy{});
}
// Raises a close request through the core instead of applying an operation, so the window's event
// handling takes part, unlike with destroy(). The snapshot is taken only to report an error for a
// window the backend cannot describe.
std::expected<void, std::string> WebviewWindow::close() const {
    if (auto snap = snapshot(); !snap) return std::unexpected(snap.error());
    core_->window_event(label_, WindowEvent(WindowEvent::CloseRequested{}));
    return {};
}
std::expected<void, std::string> WebviewWindow::set_inner_size(LogicalSize size) const {
    return apply(window_op::SetInnerSize{size});
}
std::expected<void, std::string> WebviewWindow::set_position(LogicalPosition position) const {
    return apply(window_op::SetPosition{position});
}
std::expected<void, std::string> WebviewWindow::set_always_on_top(bool on) const {
    return apply(window_op::SetAlwaysOnTop{on});
}
std::expected<void, std::string> WebviewWindow::set_always_on_bottom(bool on) const {
    return apply(window_op::SetAlwaysOnBottom{on});
}
std::expected<void, std::string> WebviewWindow::navigate(const std::string& url) const {
    return apply(window_op::Navigate{url});
}
// The null callback marks that no result is wanted.
std::expected<void, std::string> WebviewWindow::eval(const std::string& script) const {
    return apply(window_op::Eval{script, nullptr});
}
std::expected<void, std::string> WebviewWindow::eval_with_callback(const std::string& script,
                                                                   EvalCallback on_result) const {
    return apply(window_op::Eval{script, std::move(on_result)});
}
std::expected<void, std::string> WebviewWindow::set_min_inner_size(
    std::optional<LogicalSize> size) const {
    return apply(window_op::SetMinInnerSize{size});
}
std::expected<void, std::string> WebviewWindow::set_decorations(bool on) const {
    return apply(window_op::SetDecorations{on});
}
std::expected<void, std::string> WebviewWindow::set_shadow(bool on) const {
    return apply(window_op::SetShadow{on});
}
std::expected<void, std::string> WebviewWindow::set_resizable(bool on) const {
    return apply(window_op::SetResizable{on});
}
std::expected<void, std::string> WebviewWindow::set_skip_taskbar(bool on) const {
    return apply(window_op::SetSkipTaskbar{on});
}
std::expected<void, std::string> WebviewWindow::maximize() const {
    return apply(window_op::Maximize{});
}
std::expected<void, std::string> WebviewWindow::unmaximize() const {
    return apply(window_op::Unmaximize{});
}
std::expected<void, std::string> WebviewWindow::start_dragging() const {
    return apply(window_op::StartDragging{});
}

std::expected<bool, std::string> WebviewWindow::is_visible() const {
    return query([](const WindowSnapshot& s) { return s.visible; });
}
std::expected<bool, std::string> WebviewWindow::is_minimized() const {
    return query([](const WindowSnapshot& s) { return s.minimized; });
}
std::expected<bool, std::string> WebviewWindow::is_focused() const {
    return query([](const WindowSnapshot& s) { return s.focused; });
}
std::expected<bool, std::string> WebviewWindow::is_maximized() const {
    return query([](const WindowSnapshot& s) { return s.maximized; });
}
std::expected<bool, std::string> WebviewWindow::is_resizable() const {
    return query([](const WindowSnapshot& s) { return s.resizable; });
}
std::expected<bool, std::string> WebviewWindow::is_decorated() const {
    return query([](const WindowSnapshot& s) { return s.decorated; });
}
std::expected<bool, std::string> WebviewWindow::is_always_on_top() const {
    return query([](const WindowSnapshot& s) { return s.always_on_top; });
}
std::expected<bool, std::string> WebviewWindow::is_always_on_bottom() const {
    return query([](const WindowSnapshot& s) { return s.always_on_bottom; });
}
std::expected<double, std::string> WebviewWindow::scale_factor() const {
    return query([](const WindowSnapshot& s) { return s.scale_factor; });
}
std::expected<PhysicalSize, std::string> WebviewWindow::inner_size() const {
    return query([](const WindowSnapshot& s) { return s.inner_size; });
}
std::expected<PhysicalSize, std::string> WebviewWindow::outer_size() const {
    return query([](const WindowSnapshot& s) { return s.outer_size; });
}
std::expected<PhysicalPosition, std::string> WebviewWindow::inner_position() const {
    return query([](const WindowSnapshot& s) { return s.inner_position; });
}
std::expected<PhysicalPosition, std::string> WebviewWindow::outer_position() const {
    return query([](const WindowSnapshot& s) { return s.outer_position; });
}
std::expected<std::string, std::string> WebviewWindow::url() const {
    return query([](const WindowSnapshot& s) { return s.url; });
}
std::expected<PageDocument, std::string> WebviewWindow::document() const {
    return query([](const WindowSnapshot& s) { return s.document; });
}
std::expected<bool, std::string> WebviewWindow::is_fullscreen() const {
    return query([](const WindowSnapshot& s) { return s.fullscreen; });
}
std::expected<std::string, std::string> WebviewWindow::title() const {
    return query([](const WindowSnapshot& s) { return s.title; });
}
std::expected<std::uint64_t, std::string> WebviewWindow::native_handle() const {
    return query([](const WindowSnapshot& s) { return s.native_handle; });
}
// Two levels of absence: an error means that the window could not be read, while an empty optional
// means that it was read and has no monitor.
std::expected<std::optional<Monitor>, std::string> WebviewWindow::current_monitor() const {
    return query([](const WindowSnapshot& s) { return s.monitor; });
}

// If the label has no record, the handler is dropped and the caller is not told. Handlers add up
// in the order registered, and this class offers no way to remove one.
void WebviewWindow::on_window_event(std::function<void(WindowEvent&)> handler) const {
    if (auto rec = core_->record(label_)) {
        std::lock_guard lock(core_->windows_mutex);
        rec->event_handlers.push_back(std::move(handler));
    }
}

// ---- Builder and App -----------------------------------------------------------------------

struct Builder::Pending {
    std::unique_ptr<Backend> backend;
    // A list rather than a map, so two values of one type both reach add_state, in the order they
    // were given.
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    std::vector<std::unique_ptr<Plugin>> plugins;
    // One shared log for states, plugins and hooks, which keeps their relative order after they
    // are split into separate fields.
    std::vector<std::string> registration;
    InvokeHandler invoke_handler;
    SetupHook setup;
};

Builder::Builder(std::unique_ptr<Backend> backend) : pending_(std::make_unique<Pending>()) {
    pending_->backend = std::move(backend);
}
// Defaulted here and not in the class, because deleting through the unique_ptr needs the full
// definition of Pending.
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::manage_erased(const std::type_info& type, std::shared_ptr<void> value) {
    pending_->registration.push_back("manage " + type_name(type));
    pending_->states.emplace_back(std::type_index(type), std::move(value));
    return *this;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    // The name has to be read before the plugin is moved away on the next line.
    pending_->registration.push_back("plugin " + plugin->name());
    pending_->plugins.push_back(std::move(plugin));
    return *this;
}

// A second call replaces the first handler but still adds its own registration entry; setup()
// behaves alike.
Builder& Builder::invoke_handler(InvokeHandler handler) {
    pending_->registration.push_back("invoke_handler");
    pending_->invoke_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    pending_->registration.push_back("setup");
    pending_->setup = std::move(hook);
    return *this;
}

// Callable only on an rvalue, since it empties the builder, which cannot be used again afterwards.
// The setup hook is stored here but not called.
std::expected<App, std::string> Builder::build(Context context) && {
    auto core = std::make_shared<Core>();
    core->backend = std::move(pending_->backend);
    // Must come before the context is moved, or the check would already be gone from it and the
    // denying default would be chosen. A context without a check thus refuses access instead of
    // granting it.
    core->access =
        context.access_check ? context.access_check : std::make_shared<const DenyAllAccess>();
    core->context = std::move(context);
    // No state_mutex is taken, because nothing else has seen the core yet;
    // AppHandle::manage_erased does need it.
    for (auto& [type, value] : pending_->states) core->add_state(type, std::move(value));
    core->registration = std::move(pending_->registration);
    core->invoke_handler = std::move(pending_->invoke_handler);
    core->setup = std::move(pending_->setup);
    core->plugins = std::move(pending_->plugins);
    // Attached last, so that the backend sees a core with its context, state, plugins and handlers
    // in place.
    core->backend->attach(*core);

    App app(core);
    AppHandle handle(core);
    // Plugins start in registration order and can already find the managed state. The first
    // failure stops the loop, so later plugins are never initialised.
    for (auto& plugin : core->plugins) {
        if (auto ready = plugin->initialize(handle); !ready) {
            // Stored handlers may hold handles that own the core, a cycle that would keep it alive
            // after this failed build; run_return releases them for the same reason.
            core->release_handlers();
            return std::unexpected(fmt::format("plugin {}: {}", plugin->name(), ready.error()));
        }
    }
    return app;
}

// The exit code is saved first, and the handlers are released only after the loop has returned and
// can no longer need them.
int App::run_return(RunEventHandler handler) {
    const int code = core_->run_loop(std::move(handler));
    core_->release_handlers();
    return code;
}

// Does not return, and no destructors run in the callers, so anything that relies on cleanup at
// scope exit must be finished beforehand.
void App::run(RunEventHandler handler) {
    const int code = run_return(std::move(handler));
    // Threads that live as long as the process may still be running, so static objects are
    // not torn down under them.
    std::fflush(nullptr);
    // This exit skips atexit handlers and does not flush C streams by itself, hence the flush just
    // before it. Buffers of C++ file streams are not covered by that flush.
    std::_Exit(code);
}

}  // namespace tovrel::framework
