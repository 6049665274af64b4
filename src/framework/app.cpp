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
#include "framework/core_commands.hpp"
#include "framework/framework.hpp"

namespace tovrel::framework {

namespace {

constexpr std::string_view kTarget = "tovrel_framework::app";

std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool valid_label(std::string_view label) {
    return !label.empty() && std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

bool valid_event_name(std::string_view name) {
    return valid_label(name);
}

std::string bad_event_name(const std::string& name) {
    return "invalid event name: " + name + " (letters, digits, \"-\", \"/\", \":\" and \"_\" only)";
}

bool is_event_command(std::string_view command) {
    return command == "listen" || command == "unlisten" || command == "emit" ||
           command == "emit_to";
}

bool is_local_page(std::string_view url) {
    return url.starts_with(kAppOrigin) && url.substr(kAppOrigin.size()).starts_with('/');
}

}  // namespace

std::string url_text(const WebviewUrl& url) {
    if (const auto* page = std::get_if<AppPage>(&url)) {
        std::string path = page->path;
        if (!path.starts_with('/')) path.insert(0, 1, '/');
        return std::string(kAppOrigin) + path;
    }
    return std::get<ExternalUrl>(url).url;
}

std::string_view run_event_name(RunEvent::Kind kind) {
    switch (kind) {
        case RunEvent::Kind::Ready:
            return "Ready";
        case RunEvent::Kind::ExitRequested:
            return "ExitRequested";
        case RunEvent::Kind::Exit:
            return "Exit";
        case RunEvent::Kind::Resumed:
            return "Resumed";
    }
    return "Unknown";
}

std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

void detail::state_missing(const std::type_info& type) {
    fatal("state() called before manage() for " + type_name(type));
}

// ---- the core ------------------------------------------------------------------------------

class Core : public BackendHost, public LoopDriver, public std::enable_shared_from_this<Core> {
  public:
    struct WindowRecord {
        NavigationHandler on_navigation;
        NewWindowHandler on_new_window;
        DownloadHandler on_download;
        PageLoadHandler on_page_load;
        std::vector<std::function<void(WindowEvent&)>> event_handlers;
        bool command_bridge = true;
    };

    std::unique_ptr<Backend> backend;
    Context context;
    std::shared_ptr<const AccessCheck> access;

    mutable std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;

    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<std::string> registration;
    InvokeHandler invoke_handler;
    SetupHook setup;
    RunEventHandler run_handler;

    mutable std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowRecord>> windows;

    std::mutex loop_mutex;
    std::condition_variable loop_cv;
    std::deque<std::function<void()>> tasks;
    bool ended = false;
    std::atomic<std::thread::id> main_thread{};
    std::optional<int> stop_code;

    // Application events: the program's listeners and the pages' (each a callback id inside
    // one webview's page).
    struct AppListener {
        std::string event;
        std::shared_ptr<std::function<void(const nlohmann::json&)>> handler;
    };
    struct PageListener {
        std::string event;
        std::string label;
        std::uint64_t handler = 0;
    };
    std::mutex events_mutex;
    std::uint64_t next_listener = 1;
    std::map<std::uint64_t, AppListener> app_listeners;
    std::map<std::uint64_t, PageListener> page_listeners;

    AppHandle handle() { return AppHandle(shared_from_this()); }
    bool on_main() const { return main_thread.load() == std::this_thread::get_id(); }

    bool enqueue(std::function<void()> task) {
        {
            std::lock_guard lock(loop_mutex);
            if (ended) return false;
            tasks.push_back(std::move(task));
        }
        loop_cv.notify_one();
        backend->wake_event_loop();
        return true;
    }

    // ---- LoopDriver: the backend's loop drains the queue ----

    bool has_tasks() override {
        std::lock_guard lock(loop_mutex);
        return !tasks.empty();
    }

    bool run_tasks(std::size_t max) override {
        for (std::size_t i = 0; i < max && !stop_code; ++i) {
            std::function<void()> task;
            {
                std::lock_guard lock(loop_mutex);
                if (tasks.empty()) break;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
        return !stop_code;
    }

    std::shared_ptr<WindowRecord> record(const std::string& label) const {
        std::lock_guard lock(windows_mutex);
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second;
    }

    void dispatch(RunEvent& event) {
        LOG_DEBUG(kTarget, "Run event", log::display("event", run_event_name(event.kind())));
        if (run_handler) {
            AppHandle app = handle();
            run_handler(app, event);
        }
    }

    void handle_exit_request(std::optional<int> code) {
        RunEvent requested = RunEvent::exit_requested(code);
        dispatch(requested);
        if (requested.exit_prevented()) return;
        stop_code = code.value_or(0);
        RunEvent exiting = RunEvent::exit();
        dispatch(exiting);
    }

    int run_loop(RunEventHandler handler) {
        main_thread = std::this_thread::get_id();
        run_handler = std::move(handler);
        if (setup) {
            AppHandle app = handle();
            if (auto done = setup(app); !done) {
                LOG_ERROR(kTarget, "Setup failed", log::display("error", done.error()));
                stop_code = 1;
            }
        }
        if (!stop_code) {
            RunEvent ready = RunEvent::ready();
            dispatch(ready);
        }
        if (!stop_code && backend->runs_event_loop()) backend->run_event_loop(*this);
        while (!stop_code) {
            std::function<void()> task;
            {
                std::unique_lock lock(loop_mutex);
                loop_cv.wait(lock, [&] { return !tasks.empty(); });
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(loop_mutex);
            ended = true;
            dropped.swap(tasks);
        }
        return *stop_code;
    }

    // Handlers often hold application handles, so they are let go once the loop is over.
    void release_handlers() {
        std::deque<std::function<void()>> dropped;
        std::map<std::string, std::shared_ptr<WindowRecord>> old_windows;
        {
            std::lock_guard lock(loop_mutex);
            ended = true;
            dropped.swap(tasks);
        }
        {
            std::lock_guard lock(windows_mutex);
            old_windows.swap(windows);
        }
        std::map<std::uint64_t, AppListener> old_listeners;
        {
            std::lock_guard lock(events_mutex);
            old_listeners.swap(app_listeners);
            page_listeners.clear();
        }
        invoke_handler = nullptr;
        setup = nullptr;
        run_handler = nullptr;
        for (auto& plugin : plugins) plugin->release_handlers();
        backend->release_handlers();
    }

    // ---- BackendHost ----

    void post(std::function<void()> task) override { (void)enqueue(std::move(task)); }

    std::optional<std::string> asset(const std::string& path) override {
        return handle().asset(path);
    }

    std::vector<std::string> bridge_scripts() override {
        if (!context.config.global_api) return {};
        return {context.global_api_scripts.begin(), context.global_api_scripts.end()};
    }

    void page_message(const std::string& label, std::string raw) override {
        std::weak_ptr<Core> weak = weak_from_this();
        post([weak, label, raw = std::move(raw)] {
            if (auto core = weak.lock()) core->handle_call(label, raw);
        });
    }

    void window_event(const std::string& label, WindowEvent event) override {
        std::weak_ptr<Core> weak = weak_from_this();
        post([weak, label, event = std::move(event)]() mutable {
            if (auto core = weak.lock()) core->dispatch_window_event(label, event);
        });
    }

    void page_load(const std::string& label, PageLoadEvent event) override {
        std::weak_ptr<Core> weak = weak_from_this();
        post([weak, label, event = std::move(event)] {
            auto core = weak.lock();
            if (!core) return;
            if (event.phase == PageLoadPhase::Started) core->forget_page_listeners(label);
            auto rec = core->record(label);
            if (rec && rec->on_page_load) rec->on_page_load(WebviewWindow(core, label), event);
        });
    }

    bool allow_navigation(const std::string& label, const std::string& url) override {
        auto rec = record(label);
        return !rec || !rec->on_navigation || rec->on_navigation(url);
    }

    // Pages may not open windows of their own unless a handler allows it.
    NewWindowResponse new_window(const std::string& label, const std::string& url) override {
        auto rec = record(label);
        return rec && rec->on_new_window ? rec->on_new_window(url) : NewWindowResponse::Deny;
    }

    bool allow_download(const std::string& label, const DownloadEvent& event) override {
        auto rec = record(label);
        return !rec || !rec->on_download ||
               rec->on_download(WebviewWindow(shared_from_this(), label), event);
    }

    void resumed() override {
        std::weak_ptr<Core> weak = weak_from_this();
        post([weak] {
            if (auto core = weak.lock()) {
                RunEvent event = RunEvent::resumed();
                core->dispatch(event);
            }
        });
    }

    void dispatch_window_event(const std::string& label, WindowEvent& event) {
        auto rec = record(label);
        if (rec) {
            std::vector<std::function<void(WindowEvent&)>> handlers;
            {
                std::lock_guard lock(windows_mutex);
                handlers = rec->event_handlers;
            }
            for (const auto& h : handlers) h(event);
        }
        if (event.as<WindowEvent::CloseRequested>() && !event.close_prevented()) {
            (void)backend->apply(label, window_op::Destroy{});
        } else if (event.as<WindowEvent::Destroyed>()) {
            {
                std::lock_guard lock(windows_mutex);
                windows.erase(label);
            }
            forget_page_listeners(label);
        }
    }

    // ---- application events ----

    std::uint64_t add_listener(std::string event, std::optional<std::string> label,
                               std::uint64_t handler,
                               std::function<void(const nlohmann::json&)> fn) {
        std::lock_guard lock(events_mutex);
        const std::uint64_t id = next_listener++;
        if (label) {
            page_listeners.emplace(id, PageListener{std::move(event), std::move(*label), handler});
        } else {
            app_listeners.emplace(
                id, AppListener{std::move(event), std::make_shared<decltype(fn)>(std::move(fn))});
        }
        return id;
    }

    // A page's callbacks die with the page: a new document, or the webview itself gone.
    void forget_page_listeners(const std::string& label) {
        std::lock_guard lock(events_mutex);
        std::erase_if(page_listeners,
                      [&](const auto& entry) { return entry.second.label == label; });
    }

    // On the main thread. `only` limits the delivery to one webview's pages.
    void deliver_event(const std::string& event, const nlohmann::json& payload,
                       const std::optional<std::string>& only) {
        std::vector<std::shared_ptr<std::function<void(const nlohmann::json&)>>> handlers;
        std::vector<std::pair<std::uint64_t, PageListener>> pages;
        {
            std::lock_guard lock(events_mutex);
            if (!only) {
                for (const auto& [id, l] : app_listeners) {
                    if (l.event == event) handlers.push_back(l.handler);
                }
            }
            for (const auto& [id, l] : page_listeners) {
                if (l.event == event && (!only || l.label == *only)) pages.emplace_back(id, l);
            }
        }
        for (const auto& h : handlers) (*h)(payload);
        for (const auto& [id, l] : pages) {
            // ASCII-only JSON: nothing in it can end the script's line or string early.
            const nlohmann::json message{{"event", event}, {"id", id}, {"payload", payload}};
            const std::string script = fmt::format(
                "window.__TOVREL__&&window.__TOVREL__.core.event&&"
                "window.__TOVREL__.core.event({},{});",
                l.handler, message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
            (void)backend->apply(l.label, window_op::Eval{script, nullptr});
        }
    }

    void event_command(Invoke& call, const std::string& command) {
        auto& r = call.resolver;
        if (command == "listen") {
            auto event = call.arg<std::string>("event");
            auto handler = call.arg<std::uint64_t>("handler");
            if (!event) return r.reject(event.error());
            if (!handler) return r.reject(handler.error());
            if (!valid_event_name(*event)) return r.reject(bad_event_name(*event));
            r.resolve(add_listener(*event, call.caller.webview_label, *handler, {}));
        } else if (command == "unlisten") {
            auto id = call.arg<std::uint64_t>("eventId");
            if (!id) return r.reject(id.error());
            {
                // A page removes only its own listeners.
                std::lock_guard lock(events_mutex);
                auto it = page_listeners.find(*id);
                if (it != page_listeners.end() && it->second.label == call.caller.webview_label) {
                    page_listeners.erase(it);
                }
            }
            r.resolve(nullptr);
        } else if (command == "emit" || command == "emit_to") {
            auto event = call.arg<std::string>("event");
            if (!event) return r.reject(event.error());
            const nlohmann::json payload = call.args.is_object() && call.args.contains("payload")
                                               ? call.args["payload"]
                                               : nlohmann::json();
            std::expected<void, std::string> sent;
            if (command == "emit") {
                sent = handle().emit(*event, payload);
            } else {
                auto target = call.arg<std::string>("target");
                if (!target) return r.reject(target.error());
                sent = handle().emit_to(*target, *event, payload);
            }
            if (!sent) return r.reject(sent.error());
            r.resolve(nullptr);
        }
    }

    void handle_call(const std::string& label, const std::string& raw) {
        // A webview without the bridge has no way to call; anything arriving from it is forged.
        if (auto rec = record(label); !rec || !rec->command_bridge) {
            LOG_WARN(kTarget, "Dropped a command message from a webview without the bridge",
                     log::display("webview", label));
            return;
        }
        auto message = nlohmann::json::parse(raw, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
            !message["cmd"].is_string() || !message.contains("callback") ||
            !message["callback"].is_number_unsigned()) {
            LOG_WARN(kTarget, "Dropped a malformed command message",
                     log::display("webview", label));
            return;
        }
        const std::string command = message["cmd"].get<std::string>();
        const auto call_id = message["callback"].get<std::uint64_t>();
        auto snap = backend->snapshot(label);
        if (!snap) return;

        // Who is calling comes from our own record of the webview, whatever the message says.
        CommandCaller caller{label, label, CallerOrigin{is_local_page(snap->url), snap->url}};
        InvokeResolver resolver(weak_from_this(), label, call_id, command);
        if (!access->allows(command, caller)) {
            resolver.reject("Command " + command + " not allowed by ACL");
            return;
        }
        Invoke call{handle(), command, message.value("payload", nlohmann::json::object()),
                    std::move(caller), resolver};
        bool known = false;
        if (command.starts_with("plugin:")) {
            const auto bar = command.find('|');
            if (bar != std::string::npos) {
                const std::string name = command.substr(7, bar - 7);
                const std::string bare = command.substr(bar + 1);
                if (name == "event" && is_event_command(bare)) {
                    event_command(call, bare);
                    return;
                }
                if (run_core_command(call, name, bare)) return;
                for (auto& plugin : plugins) {
                    if (plugin->name() == name) {
                        known = plugin->invoke(call, command.substr(bar + 1));
                        break;
                    }
                }
            }
        } else if (invoke_handler) {
            known = invoke_handler(call);
        }
        if (!known) resolver.reject("Command " + command + " not found");
    }

    void deliver(const std::string& label, std::uint64_t call_id, bool ok, std::string json) {
        std::weak_ptr<Core> weak = weak_from_this();
        auto task = [weak, label, call_id, ok, json = std::move(json)]() mutable {
            if (auto core = weak.lock()) {
                core->backend->deliver_answer(label, call_id, ok, std::move(json));
            }
        };
        if (on_main()) {
            task();
        } else {
            post(std::move(task));
        }
    }
};

// ---- InvokeResolver ------------------------------------------------------------------------

struct InvokeResolver::Shared {
    std::weak_ptr<Core> core;
    std::string label;
    std::uint64_t call_id;
    std::string command;
    std::atomic<bool> answered{false};

    void send(bool ok, std::string json) {
        if (answered.exchange(true)) return;
        if (auto c = core.lock()) c->deliver(label, call_id, ok, std::move(json));
    }
    ~Shared() { send(false, dump_json("Command " + command + " gave no answer")); }
};

InvokeResolver::InvokeResolver(std::weak_ptr<Core> core, std::string label, std::uint64_t call_id,
                               std::string command)
    : shared_(std::make_shared<Shared>()) {
    shared_->core = std::move(core);
    shared_->label = std::move(label);
    shared_->call_id = call_id;
    shared_->command = std::move(command);
}

void InvokeResolver::resolve(nlohmann::json value) const {
    shared_->send(true, dump_json(value));
}
void InvokeResolver::resolve_json_text(std::string json) const {
    shared_->send(true, std::move(json));
}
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
    return core_->states.emplace(std::type_index(type), std::move(value)).second;
}

void* AppHandle::find_state(const std::type_info& type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(std::type_index(type));
    return it == core_->states.end() ? nullptr : it->second.get();
}

bool AppHandle::on_main_thread() const {
    return core_->on_main();
}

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

void AppHandle::unlisten(std::uint64_t id) const {
    std::lock_guard lock(core_->events_mutex);
    core_->app_listeners.erase(id);
    core_->page_listeners.erase(id);
}

std::expected<void, std::string> AppHandle::emit(const std::string& event,
                                                 nlohmann::json payload) const {
    if (!valid_event_name(event)) return std::unexpected(bad_event_name(event));
    std::weak_ptr<Core> weak = core_;
    return run_on_main([weak, event, payload = std::move(payload)] {
        if (auto core = weak.lock()) core->deliver_event(event, payload, std::nullopt);
    });
}

std::expected<void, std::string> AppHandle::emit_to(const std::string& label,
                                                    const std::string& event,
                                                    nlohmann::json payload) const {
    if (!valid_event_name(event)) return std::unexpected(bad_event_name(event));
    std::weak_ptr<Core> weak = core_;
    return run_on_main([weak, label, event, payload = std::move(payload)] {
        if (auto core = weak.lock()) core->deliver_event(event, payload, label);
    });
}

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

std::expected<WebviewWindow, std::string> AppHandle::create_webview_window(
    WebviewWindowDescription description) const {
    const std::string label = description.label;
    if (!valid_label(label)) return std::unexpected("invalid window label: " + label);
    auto rec = std::make_shared<Core::WindowRecord>();
    rec->on_navigation = std::move(description.on_navigation);
    rec->on_new_window = std::move(description.on_new_window);
    rec->on_download = std::move(description.on_download);
    rec->on_page_load = std::move(description.on_page_load);
    rec->command_bridge = description.command_bridge;
    {
        std::lock_guard lock(core_->windows_mutex);
        if (!core_->windows.emplace(label, rec).second) {
            return std::unexpected("a window labelled " + label + " already exists");
        }
    }
    if (auto created = core_->backend->create_window(description); !created) {
        std::lock_guard lock(core_->windows_mutex);
        core_->windows.erase(label);
        return std::unexpected(created.error());
    }
    return WebviewWindow(core_, label);
}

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

std::vector<std::string> AppHandle::registration_order() const {
    return core_->registration;
}

Backend& AppHandle::backend() const {
    return *core_->backend;
}

// ---- WebviewWindow -------------------------------------------------------------------------

WebviewWindow::WebviewWindow(std::shared_ptr<Core> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

AppHandle WebviewWindow::app_handle() const {
    return AppHandle(core_);
}

std::expected<void, std::string> WebviewWindow::apply(WindowOp op) const {
    return core_->backend->apply(label_, std::move(op));
}

std::expected<WindowSnapshot, std::string> WebviewWindow::snapshot() const {
    return core_->backend->snapshot(label_);
}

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
std::expected<bool, std::string> WebviewWindow::is_fullscreen() const {
    return query([](const WindowSnapshot& s) { return s.fullscreen; });
}
std::expected<std::string, std::string> WebviewWindow::title() const {
    return query([](const WindowSnapshot& s) { return s.title; });
}
std::expected<std::uint64_t, std::string> WebviewWindow::native_handle() const {
    return query([](const WindowSnapshot& s) { return s.native_handle; });
}
std::expected<std::optional<Monitor>, std::string> WebviewWindow::current_monitor() const {
    return query([](const WindowSnapshot& s) { return s.monitor; });
}

void WebviewWindow::on_window_event(std::function<void(WindowEvent&)> handler) const {
    if (auto rec = core_->record(label_)) {
        std::lock_guard lock(core_->windows_mutex);
        rec->event_handlers.push_back(std::move(handler));
    }
}

// ---- Builder and App -----------------------------------------------------------------------

struct Builder::Pending {
    std::unique_ptr<Backend> backend;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<std::string> registration;
    InvokeHandler invoke_handler;
    SetupHook setup;
};

Builder::Builder(std::unique_ptr<Backend> backend) : pending_(std::make_unique<Pending>()) {
    pending_->backend = std::move(backend);
}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::manage_erased(const std::type_info& type, std::shared_ptr<void> value) {
    pending_->registration.push_back("manage " + type_name(type));
    pending_->states.emplace_back(std::type_index(type), std::move(value));
    return *this;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    pending_->registration.push_back("plugin " + plugin->name());
    pending_->plugins.push_back(std::move(plugin));
    return *this;
}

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

std::expected<App, std::string> Builder::build(Context context) && {
    auto core = std::make_shared<Core>();
    core->backend = std::move(pending_->backend);
    core->access =
        context.access_check ? context.access_check : std::make_shared<const DenyAllAccess>();
    core->context = std::move(context);
    for (auto& [type, value] : pending_->states) core->states.emplace(type, std::move(value));
    core->registration = std::move(pending_->registration);
    core->invoke_handler = std::move(pending_->invoke_handler);
    core->setup = std::move(pending_->setup);
    core->plugins = std::move(pending_->plugins);
    core->backend->attach(*core);

    App app(core);
    AppHandle handle(core);
    for (auto& plugin : core->plugins) {
        if (auto ready = plugin->initialize(handle); !ready) {
            core->release_handlers();
            return std::unexpected(fmt::format("plugin {}: {}", plugin->name(), ready.error()));
        }
    }
    return app;
}

int App::run_return(RunEventHandler handler) {
    const int code = core_->run_loop(std::move(handler));
    core_->release_handlers();
    return code;
}

void App::run(RunEventHandler handler) {
    const int code = run_return(std::move(handler));
    // Threads that live as long as the process may still be running, so static objects are
    // not torn down under them.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace tovrel::framework
