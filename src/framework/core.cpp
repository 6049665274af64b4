/*
 * Runs the application from setup to exit by moving window events, page loads and command messages
 * from the backend onto one queue that the main thread drains, either in run_loop's own loop or in
 * the backend's loop through run_tasks. The backend's yes-or-no questions are the exception: they
 * are answered at once on the calling thread. A page's command goes through a chain of checks in
 * handle_call before it reaches the event commands, the core commands, a plugin or the invoke
 * handler, and its answer comes back through deliver. The queue, the window records and the
 * listeners each have their own mutex, and code here copies or moves handlers out under the lock
 * and runs them after releasing it. Setting stop_code is what ends either loop; after that the
 * queue is closed and release_handlers lets go of what is still held.
 */
#include "framework/core.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "framework/core_commands.hpp"

namespace tovrel::framework {

namespace {

bool is_event_command(std::string_view command) {
    return command == "listen" || command == "unlisten" || command == "emit" ||
           command == "emit_to";
}

// The slash right after the origin matters: a longer host name that merely begins with the same
// text also passes the first test, but its next character is not a slash. An address that is the
// bare origin with nothing behind it is not local either.
bool is_local_page(std::string_view url) {
    return url.starts_with(kAppOrigin) && url.substr(kAppOrigin.size()).starts_with('/');
}

}  // namespace

Core::~Core() {
    // Left to itself, the map would destroy the values in the order of its type keys, so they are
    // erased one by one from the newest registration to the oldest.
    for (auto type = state_order.rbegin(); type != state_order.rend(); ++type) states.erase(*type);
}

bool Core::add_state(std::type_index type, std::shared_ptr<void> value) {
    // The order list grows only after a successful insert, so each type appears in it once and the
    // destructor meets no type twice. On a duplicate the earlier value stays.
    if (!states.emplace(type, std::move(value)).second) return false;
    state_order.push_back(type);
    return true;
}

// False means the loop has ended and the task was dropped without running. The lock is released
// before the wake-ups, so a woken loop can take it at once. Both loops are signalled because
// either may be the one running; a backend without its own loop keeps the empty default of
// wake_event_loop.
bool Core::enqueue(std::function<void()> task) {
    {
        std::lock_guard lock(loop_mutex);
        if (ended) return false;
        tasks.push_back(std::move(task));
    }
    loop_cv.notify_one();
    backend->wake_event_loop();
    return true;
}

bool Core::has_tasks() {
    std::lock_guard lock(loop_mutex);
    return !tasks.empty();
}

bool Core::run_tasks(std::size_t max) {
    // stop_code is tested before each task, so once a task ends the application, those behind it
    // stay in the queue. With max 2 and three tasks queued, two run, one waits for the next call
    // and the result is true; an empty queue also gives true.
    for (std::size_t i = 0; i < max && !stop_code; ++i) {
        std::function<void()> task;
        {
            std::lock_guard lock(loop_mutex);
            if (tasks.empty()) break;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        // The lock is already released here, since a task may queue further work and loop_mutex
        // cannot be taken twice by one thread.
        task();
    }
    return !stop_code;
}

std::shared_ptr<Core::WindowRecord> Core::record(const std::string& label) const {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    // The shared pointer keeps the record alive for the caller even if the window is destroyed and
    // erased from the map in the meantime.
    return it == windows.end() ? nullptr : it->second;
}

void Core::dispatch(RunEvent& event) {
    LOG_DEBUG(kTarget, "Run event", log::display("event", run_event_name(event.kind())));
    if (run_handler) {
        AppHandle app = handle();
        run_handler(app, event);
    }
}

void Core::handle_exit_request(std::optional<int> code) {
    RunEvent requested = RunEvent::exit_requested(code);
    // The handler sees the request first and can prevent it, in which case nothing has changed and
    // the loop goes on. Otherwise the code is stored, 0 when none was given, and the exit event
    // follows while the loop is still inside the current task.
    dispatch(requested);
    if (requested.exit_prevented()) return;
    stop_code = code.value_or(0);
    RunEvent exiting = RunEvent::exit();
    dispatch(exiting);
}

int Core::run_loop(RunEventHandler handler) {
    // Set before setup runs, so that on_main already answers correctly for whatever setup calls.
    main_thread = std::this_thread::get_id();
    run_handler = std::move(handler);
    if (setup) {
        AppHandle app = handle();
        if (auto done = setup(app); !done) {
            LOG_ERROR(kTarget, "Setup failed", log::display("error", done.error()));
            // A failed setup makes the exit code 1 and skips the ready event and both loops, but
            // the queue is still closed below.
            stop_code = 1;
        }
    }
    if (!stop_code) {
        RunEvent ready = RunEvent::ready();
        dispatch(ready);
    }
    // The backend's loop normally returns because run_tasks gave false, so stop_code is set and
    // the loop below is skipped. Should it return earlier, the loop below takes over the queue.
    if (!stop_code && backend->runs_event_loop()) backend->run_event_loop(*this);
    while (!stop_code) {
        std::function<void()> task;
        {
            std::unique_lock lock(loop_mutex);
            // The wait looks at the queue alone, so stop_code has to be set by a task on this
            // thread; setting it elsewhere would not wake the loop.
            loop_cv.wait(lock, [&] { return !tasks.empty(); });
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
    }
    // Declared outside the locked block so that the leftover tasks are destroyed after the mutex
    // is released: destroying one may run code that calls enqueue, which takes the same mutex.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(loop_mutex);
        ended = true;
        dropped.swap(tasks);
    }
    return *stop_code;
}

// Handlers often hold application handles, so they are let go once the loop is over.
void Core::release_handlers() {
    // Tasks, window records and program listeners are swapped into locals and destroyed when the
    // function returns, with no mutex held, because their destructors may call back into the core.
    // The page listeners hold only strings and numbers and can be cleared under the lock.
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

std::optional<std::string> Core::asset(const std::string& path) {
    return handle().asset(path);
}

std::vector<std::string> Core::bridge_scripts() {
    if (!context.config.global_api) return {};
    return {context.global_api_scripts.begin(), context.global_api_scripts.end()};
}

void Core::page_message(const std::string& label, std::string raw, PageDocument from) {
    // The task sits in the core's own queue, so a strong pointer in it would make the core keep
    // itself alive. The same holds for the other tasks posted below.
    std::weak_ptr<Core> weak = weak_from_this();
    post([weak, label, raw = std::move(raw), from] {
        if (auto core = weak.lock()) core->handle_call(label, raw, from);
    });
}

void Core::window_event(const std::string& label, WindowEvent event) {
    std::weak_ptr<Core> weak = weak_from_this();
    post([weak, label, event = std::move(event)]() mutable {
        if (auto core = weak.lock()) core->dispatch_window_event(label, event);
    });
}

void Core::page_load(const std::string& label, PageLoadEvent event) {
    std::weak_ptr<Core> weak = weak_from_this();
    post([weak, label, event = std::move(event)] {
        auto core = weak.lock();
        if (!core) return;
        // The old document's listeners go before the page load handler runs, and before any later
        // task can deliver an event to callback ids that the new document does not know.
        if (event.phase == PageLoadPhase::Started) core->forget_page_listeners(label);
        auto rec = core->record(label);
        if (rec && rec->on_page_load) rec->on_page_load(WebviewWindow(core, label), event);
    });
}

bool Core::allow_navigation(const std::string& label, const std::string& url) {
    auto rec = record(label);
    // With no record or no handler the answer is yes; allow_download follows the same rule, while
    // new_window defaults to no.
    return !rec || !rec->on_navigation || rec->on_navigation(url);
}

// Pages may not open windows of their own unless a handler allows it.
NewWindowResponse Core::new_window(const std::string& label, const std::string& url) {
    auto rec = record(label);
    return rec && rec->on_new_window ? rec->on_new_window(url) : NewWindowResponse::Deny;
}

bool Core::allow_download(const std::string& label, const DownloadEvent& event) {
    auto rec = record(label);
    return !rec || !rec->on_download ||
           rec->on_download(WebviewWindow(shared_from_this(), label), event);
}

void Core::dispatch_window_event(const std::string& label, WindowEvent& event) {
    auto rec = record(label);
    if (rec) {
        std::vector<std::function<void(WindowEvent&)>> handlers;
        {
            std::lock_guard lock(windows_mutex);
            // Copied so that a handler may itself register handlers or look up windows without
            // blocking on windows_mutex. A handler added during the loop first sees the next
            // event.
            handlers = rec->event_handlers;
        }
        for (const auto& h : handlers) h(event);
    }
    // Closing takes two steps: an unprevented request only asks the backend to destroy the window,
    // and the record stays until the Destroyed event arrives. That event's handlers have therefore
    // run before the record is erased.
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

std::uint64_t Core::add_listener(std::string event, std::optional<std::string> label,
                                 std::uint64_t handler,
                                 std::function<void(const nlohmann::json&)> fn) {
    std::lock_guard lock(events_mutex);
    // One counter serves both maps, so an id names a single listener whichever kind it is. With a
    // label, `handler` is the callback id inside that webview's page and `fn` is unused; without
    // one, `fn` is kept and `handler` is ignored.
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
void Core::forget_page_listeners(const std::string& label) {
    std::lock_guard lock(events_mutex);
    std::erase_if(page_listeners, [&](const auto& entry) { return entry.second.label == label; });
}

// On the main thread. `only` limits the delivery to one webview's pages.
void Core::deliver_event(const std::string& event, const nlohmann::json& payload,
                         const std::optional<std::string>& only) {
    // Both lists are copied under the lock, so a handler can add or remove listeners while the
    // event goes out. A listener removed during the delivery still receives this event.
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
        // The && chain makes the script do nothing in a document that lacks the bridge objects.
        // For handler 7, listener 3, event "tick" and no payload, the call's arguments are 7 and
        // {"event":"tick","id":3,"payload":null}. Invalid UTF-8 is replaced instead of making dump
        // throw.
        const std::string script = fmt::format(
            "window.__TOVREL__&&window.__TOVREL__.core.event&&"
            "window.__TOVREL__.core.event({},{});",
            l.handler, message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        (void)backend->apply(l.label, window_op::Eval{script, nullptr});
    }
}

void Core::event_command(Invoke& call, const std::string& command) {
    auto& r = call.resolver;
    if (command == "listen") {
        auto event = call.arg<std::string>("event");
        auto handler = call.arg<std::uint64_t>("handler");
        if (!event) return r.reject(event.error());
        if (!handler) return r.reject(handler.error());
        if (!valid_event_name(*event)) return r.reject(bad_event_name(*event));
        // The page gets the listener's id as the answer and hands it back as eventId to unlisten.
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
        // Also resolved when the id is unknown or belongs to another webview, where nothing was
        // removed.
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

void Core::handle_call(const std::string& label, const std::string& raw, PageDocument from) {
    // A webview without the bridge has no way to call; anything arriving from it is forged.
    if (auto rec = record(label); !rec || !rec->command_bridge) {
        LOG_WARN(kTarget, "Dropped a command message from a webview without the bridge",
                 log::display("webview", label));
        return;
    }
    // Parsing is told not to throw, so bad JSON comes back as a discarded value. Without an
    // unsigned callback number there is no call to answer, which is why such messages are dropped
    // and not rejected.
    auto message = nlohmann::json::parse(raw, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
        !message["cmd"].is_string() || !message.contains("callback") ||
        !message["callback"].is_number_unsigned()) {
        LOG_WARN(kTarget, "Dropped a malformed command message", log::display("webview", label));
        return;
    }
    const std::string command = message["cmd"].get<std::string>();
    const auto call_id = message["callback"].get<std::uint64_t>();
    auto snap = backend->snapshot(label);
    if (!snap) return;
    // The calling document is gone: nothing it asked for is done, and nobody is answered.
    if (snap->document.load != from.load) return;

    // Who is calling comes from our own record of the webview, whatever the message says.
    CommandCaller caller{label, label, CallerOrigin{is_local_page(snap->url), snap->url}};
    // Whoever listens on an address may serve a page there; only a load the window's
    // navigation handler let in speaks for that address. Left unanswered, as a page without
    // the bridge would be.
    if (!caller.origin.local && !from.allowed) {
        LOG_WARN(kTarget,
                 "Dropped a command call from a page its window's navigation handler did not let "
                 "in",
                 log::display("webview", label), log::display("command", command));
        return;
    }
    // The resolver carries the load the call came from, so a late answer is not handed to a
    // document that has since replaced the caller.
    InvokeResolver resolver(weak_from_this(), label, call_id, command, from.load);
    // Checked ahead of every branch below, so event, core, plugin and program commands all pass
    // the same gate.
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
            // The prefix "plugin:" is 7 characters long. In "plugin:event|listen" the bar is at
            // index 12, so the name is the 5 characters from index 7, "event", and the bare
            // command is "listen".
            const std::string name = command.substr(7, bar - 7);
            const std::string bare = command.substr(bar + 1);
            if (name == "event" && is_event_command(bare)) {
                event_command(call, bare);
                return;
            }
            // The core commands come before the plugins, so a plugin sharing a name with them sees
            // only the commands they do not take.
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
    // Reached by a plugin command without a bar, a plugin name nobody has, and a command its
    // handler does not know, so the page gets an error and is not left waiting.
    if (!known) resolver.reject("Command " + command + " not found");
}

void Core::deliver(const std::string& label, std::uint64_t load, std::uint64_t call_id, bool ok,
                   std::string json) {
    std::weak_ptr<Core> weak = weak_from_this();
    auto task = [weak, label, load, call_id, ok, json = std::move(json)]() mutable {
        if (auto core = weak.lock()) {
            core->backend->deliver_answer(label, load, call_id, ok, std::move(json));
        }
    };
    // On the main thread the answer goes out at once, ahead of tasks already queued; from another
    // thread it waits its turn, and it is dropped if the loop has ended. The task moves the JSON
    // out, so it can run only once.
    if (on_main()) {
        task();
    } else {
        post(std::move(task));
    }
}

}  // namespace tovrel::framework
