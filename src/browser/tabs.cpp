/*
 * Carries out the sidecar's browser requests on webview windows and keeps the tab registry in step
 * with them. handle picks the function for a request and returns its replies in order. Page loads
 * come back through the handler a window was created with, update the registry and go out through
 * that tab's queue. Scripts take another path: run_script waits for the outcome and sends it to
 * the run it belongs to. The lock is taken anew for each step, so the registry may have changed
 * between two of them, and later steps ask it again.
 */
#include "browser/tabs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace tovrel::browser {

namespace {

namespace ev = ipc::event;
// Only while the program ends: the relay's session is gone, and with it what a tab must avoid.
constexpr std::string_view kEnding = "The program is ending";
/// Page-load events of one tab that may wait for the sidecar's lock at once.
constexpr std::size_t kPageEventBacklog = 1024;

using EvalResultText = std::string;

// Shared by the callback of one evaluation and the code that waits for it. The sender is optional
// so that the first result can take it out and leave nothing for a second one.
struct EvalReplySlot {
    std::mutex mutex;
    std::optional<runtime::OneShotSender<EvalResultText>> sender;
};

void deliver_eval_result(EvalReplySlot& slot, EvalResultText text) {
    std::optional<runtime::OneShotSender<EvalResultText>> sender;
    {
        // The swap is all that happens under the lock; sending comes after it is released. Of two
        // callbacks, even on two threads, just one finds a sender.
        std::lock_guard lock(slot.mutex);
        sender.swap(slot.sender);
    }
    // A reply after the waiter gave up finds the receiver gone and is dropped.
    if (sender) (void)sender->send(std::move(text));
}

ipc::IpcCommand success(std::string request_id, std::string tab_id) {
    return eval_result_command(std::move(request_id), std::move(tab_id),
                               std::string(kSuccessResult));
}

ipc::IpcCommand failure(std::string request_id, std::string tab_id, std::string error) {
    return eval_result_command(std::move(request_id), std::move(tab_id),
                               std::unexpected(std::move(error)));
}

/// The answer to a request for a tab that is not open, in the registry's own words.
ipc::IpcCommand tab_missing(std::string request_id, const std::string& tab_id) {
    return failure(std::move(request_id), tab_id,
                   TabError{TabError::Kind::NotFound, tab_id}.display());
}

/// A refused create: logged, answered with an empty tab id and the reason.
ipc::IpcCommand refuse_tab_open(std::string request_id, const std::string& reason) {
    LOG_WARN(kRequestsLogTarget, fmt::format("Refused to open a built-in browser tab: {}", reason));
    return failure(std::move(request_id), "", reason);
}

std::optional<framework::WebviewWindow> tab_window(const framework::AppHandle& app,
                                                   const std::string& tab_id) {
    return app.get_webview_window(tab_window_label(tab_id));
}

// At most one tab window is shown: whichever is shown now hides the others, also those a
// headless create left visible.
void hide_other_tab_windows(const framework::AppHandle& app, const std::string& shown_label) {
    for (const auto& window : app.webview_windows()) {
        // The prefix has to match the one tab_window_label writes. It is what keeps the app's
        // other windows from being hidden.
        if (window.label().starts_with("browser_tab_") && window.label() != shown_label) {
            (void)window.hide();
        }
    }
}

// Building the vector from an initializer list would copy the command; pushing it moves it.
std::vector<ipc::IpcCommand> one(ipc::IpcCommand command) {
    std::vector<ipc::IpcCommand> list;
    list.push_back(std::move(command));
    return list;
}

// Back, forward and reload run as scripts in the page. Success says that eval reported no error,
// not that the page changed: going back in a tab without an earlier page is answered with success
// as well.
std::vector<ipc::IpcCommand> history_step(const framework::AppHandle& app,
                                          const std::string& request_id, const std::string& tab_id,
                                          std::string_view script) {
    auto window = tab_window(app, tab_id);
    if (!window) return one(tab_missing(request_id, tab_id));
    if (auto handed = window->eval(std::string(script)); !handed) {
        return one(failure(request_id, tab_id,
                           fmt::format("Could not run {}: {}", script, handed.error())));
    }
    return one(success(request_id, tab_id));
}

}  // namespace

// The constructor is private so that each Tabs is owned by a shared_ptr. Without an owner,
// weak_from_this would give the handlers an empty pointer and their reports would be dropped.
// make_shared cannot reach a private constructor, hence the plain new.
std::shared_ptr<Tabs> Tabs::create(TabsEnv env) {
    return std::shared_ptr<Tabs>(new Tabs(std::move(env)));
}

// Page-load events of a tab go out in the order they happened, one after the other.
void Tabs::on_page_event(runtime::SerialQueue& events, const std::string& tab_id, std::string url,
                         std::string title, bool loading, std::optional<std::string> error) {
    {
        // The URL and title are passed as copies because the event below takes the originals. The
        // result is ignored: a tab closed meanwhile has no record to update, but its event is
        // still sent.
        std::lock_guard lock(mutex_);
        (void)registry_.update_page(tab_id, url, title, loading);
    }
    ipc::command::BrowserNavigationEvent event{tab_id, std::move(url), std::move(title), loading,
                                               std::move(error)};
    // The task owns its copy of the send function and the event, so it needs neither this object
    // nor the caller's strings when it runs. A report that finds no room is dropped, although the
    // registry already has the new state.
    const bool queued = events.try_post(
        [send = env_.send, event = std::move(event)]() mutable { send(std::move(event)); });
    if (!queued) {
        LOG_WARN(kRequestsLogTarget, "Dropped a browser navigation event: too many wait to be sent",
                 log::display("tab_id", tab_id));
    }
}

framework::PageLoadHandler Tabs::page_load_handler(std::string tab_id) {
    // Made once for a tab and captured by both the handler and its title callbacks. A queue made
    // inside the handler would let the reports of two loads of the same tab overtake each other.
    auto events = std::make_shared<runtime::SerialQueue>(*env_.pool, kPageEventBacklog);
    return [weak_tabs = weak_from_this(), tab_id = std::move(tab_id), events](
               const framework::WebviewWindow& window, const framework::PageLoadEvent& load) {
        auto tabs = weak_tabs.lock();
        if (!tabs) return;
        // The start is reported at once with an empty title, since the title of the page before
        // would not belong to the new URL.
        if (load.phase == framework::PageLoadPhase::Started) {
            tabs->on_page_event(*events, tab_id, load.url, "", true);
            return;
        }
        // A load that did not end on its page leaves the tab showing the page before it: that
        // page is reported, with why the load failed.
        std::string url = load.url;
        std::optional<std::string> error;
        // A missing outcome counts as success. A kind that is neither Succeeded nor Failed still
        // reports the page on show, but carries no error.
        if (load.outcome && load.outcome->kind != framework::PageLoadOutcome::Kind::Succeeded) {
            if (auto shown = window.url(); shown && !shown->empty()) url = *shown;
            if (load.outcome->kind == framework::PageLoadOutcome::Kind::Failed) {
                // A failure that brings no text gets a fixed sentence, so that the report does not
                // carry an empty error.
                error = load.outcome->text.empty() ? "The page failed to load"
                                                   : log::clip(load.outcome->text);
            }
        }
        // The title has to be asked of the page, so the report that loading ended waits for this
        // callback. The URL and error are captured as copies: the handler may have returned by
        // then, and it needs them itself if the submission fails.
        auto submitted = window.eval_with_callback(
            "document.title",
            [weak_tabs, events, tab_id, url, error](framework::EvalResult result) {
                auto live = weak_tabs.lock();
                if (!live) return;
                std::string title;
                if (result) {
                    // The value arrives as JSON text, so the title News comes with its quotes and
                    // is unwrapped here. Exceptions are turned off: text that does not parse gives
                    // a discarded value, which is not a string, and the title stays empty.
                    const auto value = nlohmann::json::parse(*result, nullptr, false);
                    if (value.is_string()) title = value.get<std::string>();
                }
                live->on_page_event(*events, tab_id, url, std::move(title), false, error);
            });
        // No callback will come in this case. Without a report from here the tab would stay marked
        // as loading.
        if (!submitted) {
            LOG_WARN(kRequestsLogTarget,
                     fmt::format("Could not read the tab's title: {}", submitted.error()),
                     log::display("tab_id", tab_id));
            tabs->on_page_event(*events, tab_id, url, "", false, error);
        }
    };
}

// The checks come first, so a refusal by any of them leaves neither a record nor a window. The
// record is inserted before the window is built because the id gives the window its label and the
// registry decides whether it starts visible. If building fails, the record is taken out again.
std::vector<ipc::IpcCommand> Tabs::create_tab(const framework::AppHandle& app,
                                              const ev::BrowserCreateTab& request) {
    const auto& config = app.context().config;
    auto local = env_.facts->app_local_data_dir(config.identifier);
    if (!local) {
        return one(refuse_tab_open(
            request.request_id,
            fmt::format("No app data directory for built-in browser tabs: {}", local.error())));
    }
    const auto data_directory = tab_data_directory(*local);
    const auto now = policy(app);
    if (!now) return one(refuse_tab_open(request.request_id, std::string(kEnding)));
    const auto parsed = tab_url_policy(request.url, *now);
    if (!parsed) return one(refuse_tab_open(request.request_id, parsed.error()));
    if (auto name = refuse_names_of_this_machine(*parsed, *now, *env_.facts); !name) {
        return one(refuse_tab_open(request.request_id, name.error()));
    }

    // Read before the insert, which may make the new tab active; roll_back needs the tab that was
    // active until then.
    std::optional<std::string> previous;
    {
        std::lock_guard lock(mutex_);
        previous = registry_.active_id();
    }
    std::expected<TabRecord, TabError> inserted;
    {
        std::lock_guard lock(mutex_);
        inserted = registry_.insert(request.url, request.active, request.headless);
    }
    if (!inserted) return one(refuse_tab_open(request.request_id, inserted.error().display()));
    const std::string id = inserted->id;
    bool visible = false;
    {
        std::lock_guard lock(mutex_);
        // Asked of the registry and not read from the request: the first tab becomes active even
        // if the request said otherwise, and a headless one stays hidden.
        visible = registry_.should_show(id);
    }

    framework::WebviewWindowDescription description;
    description.label = tab_window_label(id);
    // The window opens the parsed address, while the registry and the reply hold the text as
    // requested until a page load reports its own URL.
    description.url = framework::ExternalUrl{parsed->href()};
    description.title = std::string(kTabWindowTitle);
    description.inner_size = framework::LogicalSize{1280, 900};
    description.visible = visible;
    description.on_page_load = page_load_handler(id);
    // The window gets a source of policies rather than the one used above, so later navigations
    // and connections are judged by the ports in use at that moment. When the tabs are gone it
    // yields none, which the guards treat as a refusal.
    auto navigation_policy = [app, weak_tabs = weak_from_this()]() -> std::optional<TabUrlPolicy> {
        auto live = weak_tabs.lock();
        if (!live) return std::nullopt;
        return live->policy(app);
    };
    auto built = configure_tab_webview(app, std::move(description), data_directory,
                                       std::move(navigation_policy), request.incognito);
    if (!built) {
        LOG_ERROR(kRequestsLogTarget,
                  fmt::format("Failed to create browser tab webview: {}", built.error()));
        {
            std::lock_guard lock(mutex_);
            registry_.roll_back(id, previous);
        }
        // The record is gone again, but the answer names the id it had; refusals before the insert
        // have no id to give.
        return one(failure(request.request_id, id,
                           fmt::format("Failed to create webview: {}", built.error())));
    }
    // Done only once the new window exists, so a failed creation leaves the tab on show where it
    // was.
    if (visible) hide_other_tab_windows(app, built->label());
    LOG_INFO(kRequestsLogTarget, "Browser tab created", log::display("tab_id", id),
             log::display("url", url::log_text(request.url)));
    // Held until the reply is built, because the active flag and the index are read from the
    // registry for it.
    std::lock_guard lock(mutex_);
    return one(tab_created_command(registry_, request.request_id, id, request.url));
}

// Neither the window nor the record has to exist: closing an unknown or already closed tab gets
// the same two replies as a normal close.
std::vector<ipc::IpcCommand> Tabs::close_tab(const framework::AppHandle& app,
                                             const ev::BrowserCloseTab& request) {
    if (auto window = tab_window(app, request.tab_id)) (void)window->destroy();
    std::optional<std::string> next;
    {
        std::lock_guard lock(mutex_);
        // An id comes back only if the active tab was closed and another took its place. In the
        // other cases no window has to be brought up.
        if (auto removed = registry_.remove(request.tab_id)) next = *removed;
    }
    if (next) {
        bool show = false;
        {
            std::lock_guard lock(mutex_);
            // The successor may be headless, or another tab may have been activated since the lock
            // was released. Either way it is not shown.
            show = registry_.should_show(*next);
        }
        if (show) {
            if (auto window = tab_window(app, *next)) {
                (void)window->show();
                hide_other_tab_windows(app, window->label());
            }
        }
    }
    LOG_INFO(kRequestsLogTarget, "Browser tab closed", log::display("tab_id", request.tab_id));
    std::vector<ipc::IpcCommand> replies;
    replies.emplace_back(ipc::command::BrowserTabClosed{request.tab_id});
    replies.push_back(success(request.request_id, request.tab_id));
    return replies;
}

// The URL goes through the same checks as in create_tab, against a policy built now. The registry
// is not touched here; the new URL and the loading state arrive with the page-load events. Success
// therefore means that navigate reported no error, not that the page has loaded.
std::vector<ipc::IpcCommand> Tabs::navigate_tab(const framework::AppHandle& app,
                                                const ev::BrowserNavigate& request) {
    auto window = tab_window(app, request.tab_id);
    if (!window) return one(tab_missing(request.request_id, request.tab_id));
    const auto now = policy(app);
    if (!now) return one(failure(request.request_id, request.tab_id, std::string(kEnding)));
    const auto parsed = tab_url_policy(request.url, *now);
    if (!parsed) return one(failure(request.request_id, request.tab_id, parsed.error()));
    if (auto name = refuse_names_of_this_machine(*parsed, *now, *env_.facts); !name) {
        return one(failure(request.request_id, request.tab_id, name.error()));
    }
    if (auto navigated = window->navigate(parsed->href()); !navigated) {
        return one(failure(request.request_id, request.tab_id,
                           fmt::format("Navigation failed: {}", navigated.error())));
    }
    return one(success(request.request_id, request.tab_id));
}

std::vector<ipc::IpcCommand> Tabs::activate_tab(const framework::AppHandle& app,
                                                const ev::BrowserActivateTab& request) {
    auto window = tab_window(app, request.tab_id);
    if (!window) return one(tab_missing(request.request_id, request.tab_id));
    std::optional<std::string> previous;
    {
        std::lock_guard lock(mutex_);
        previous = registry_.active_id();
    }
    // Needed apart from the hiding further down, which is skipped when the new tab is headless:
    // the old window has to go in that case too.
    if (previous && *previous != request.tab_id) {
        if (auto old = tab_window(app, *previous)) (void)old->hide();
    }
    bool show = false;
    {
        // If the tab was closed after its window was found, this fails and should_show below says
        // no, so the ignored result does no more than leave the window alone.
        std::lock_guard lock(mutex_);
        (void)registry_.activate(request.tab_id);
    }
    {
        std::lock_guard lock(mutex_);
        show = registry_.should_show(request.tab_id);
    }
    if (show) {
        (void)window->show();
        (void)window->set_focus();
        hide_other_tab_windows(app, window->label());
    }
    std::vector<ipc::IpcCommand> replies;
    replies.emplace_back(ipc::command::BrowserTabActivated{request.tab_id});
    replies.push_back(success(request.request_id, request.tab_id));
    return replies;
}

std::optional<TabUrlPolicy> Tabs::policy(const framework::AppHandle& app) const {
    // The locked pointer keeps the session alive to the end of this call, so its ports can be read
    // even if the owner lets go of it meanwhile.
    const auto session = env_.relay_session.lock();
    if (!session) return std::nullopt;
    return build_tab_policy(*env_.facts, session->ports(),
                            app_own_url(app.context().config.frontend_dist.string()));
}

// The registry is emptied in one locked step before the first window is destroyed, so page events
// that arrive during the closing find no record. The count is that of the records, including those
// whose window was already gone.
std::size_t Tabs::close_all(const framework::AppHandle& app) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        ids = registry_.drain();
    }
    for (const auto& id : ids) {
        if (auto window = tab_window(app, id)) (void)window->destroy();
    }
    return ids.size();
}

TabEvalReply eval_in_tab(const std::optional<framework::WebviewWindow>& window,
                         const std::string& snippet, runtime::Clock& clock,
                         runtime::SteadyTime deadline) {
    using Kind = TabEvalReply::Kind;
    if (!window) return {Kind::TabMissing, {}};
    runtime::OneShot<EvalResultText> reply;
    // The callback may run after this function has returned, so it holds the shared slot and
    // nothing of this stack frame.
    auto slot = std::make_shared<EvalReplySlot>();
    slot->sender.emplace(std::move(reply.sender));
    auto submitted = window->eval_with_callback(snippet, [slot](framework::EvalResult result) {
        // A script that throws or does not compile completes with no value.
        deliver_eval_result(*slot, result ? std::move(*result) : std::string("null"));
    });
    if (!submitted) {
        LOG_WARN(
            kRequestsLogTarget,
            fmt::format("Built-in browser eval was refused by the webview: {}", submitted.error()));
        return {Kind::NoReply, {}};
    }
    runtime::ClockDeadline bound(clock, deadline);
    // The local slot keeps the sender alive, so a callback that is dropped without running is
    // noticed only when the deadline passes. A wait that ends without a value is reported as
    // NoReply, the same as a refused submission.
    auto received = reply.receiver.recv(bound.token());
    if (!received) return {Kind::NoReply, {}};
    return {Kind::Reply, std::move(*received)};
}

void Tabs::run_script(const framework::AppHandle& app, std::uint64_t run_id,
                      const ev::BrowserEvalScript& request) {
    // Set by the try block or by the handler and sent once after both, so a std::exception leads
    // neither to a second answer nor to none.
    ipc::IpcCommand answer;
    try {
        const std::string label = tab_window_label(request.tab_id);
        TabScriptEnv env;
        env.clock = env_.clock;
        env.random = env_.random.get();
        // The window is looked up again for each snippet, since the tab may be closed while the
        // script runs. Both functions borrow app and label, so env must not outlive this call.
        env.eval = [&](const std::string& snippet, runtime::SteadyTime deadline) {
            return eval_in_tab(app.get_webview_window(label), snippet, *env_.clock, deadline);
        };
        // Hands a snippet over without waiting for its value. False means that the tab has no
        // window; an eval that the webview refuses still gives true.
        env.eval_detached = [&](const std::string& snippet) {
            auto window = app.get_webview_window(label);
            if (!window) return false;
            (void)window->eval(snippet);
            return true;
        };
        answer = run_tab_script(request.request_id, request.tab_id, request.script, env);
    } catch (const std::exception& e) {
        // The sidecar waits for an answer to every request, whatever went wrong here.
        LOG_ERROR(kRequestsLogTarget, fmt::format("Built-in browser script failed: {}", e.what()),
                  log::display("tab_id", request.tab_id),
                  log::display("request_id", request.request_id));
        answer = failure(request.request_id, request.tab_id,
                         fmt::format("The script failed in the desktop app: {}", e.what()));
    }
    env_.send_for_run(run_id, std::move(answer));
}

std::optional<std::vector<ipc::IpcCommand>> Tabs::handle(const framework::AppHandle& app,
                                                         const ipc::IpcEvent& event) {
    // The branch is chosen at compile time for each event type. A type added to the event without
    // a branch here still compiles and ends in nullopt, as if it were no browser request.
    return std::visit(
        [&]<class E>(const E& e) -> std::optional<std::vector<ipc::IpcCommand>> {
            if constexpr (std::is_same_v<E, ev::BrowserCreateTab>) {
                return create_tab(app, e);
            } else if constexpr (std::is_same_v<E, ev::BrowserCloseTab>) {
                return close_tab(app, e);
            } else if constexpr (std::is_same_v<E, ev::BrowserNavigate>) {
                return navigate_tab(app, e);
            } else if constexpr (std::is_same_v<E, ev::BrowserGoBack>) {
                return history_step(app, e.request_id, e.tab_id, "window.history.back()");
            } else if constexpr (std::is_same_v<E, ev::BrowserGoForward>) {
                return history_step(app, e.request_id, e.tab_id, "window.history.forward()");
            } else if constexpr (std::is_same_v<E, ev::BrowserReload>) {
                return history_step(app, e.request_id, e.tab_id, "window.location.reload()");
            } else if constexpr (std::is_same_v<E, ev::BrowserCaptureScreenshot>) {
                // Answered without looking the tab up, so an unknown tab id gets this same reply.
                return one(screenshot_unsupported_reply(e.request_id, e.tab_id));
            } else if constexpr (std::is_same_v<E, ev::BrowserActivateTab>) {
                return activate_tab(app, e);
            } else if constexpr (std::is_same_v<E, ev::BrowserGetTabs>) {
                // Held while the summaries are collected and written, so the list shows one state
                // of the registry.
                std::lock_guard lock(mutex_);
                return one(tab_summaries_reply(registry_, e.request_id));
            } else {
                return std::nullopt;
            }
        },
        event);
}

}  // namespace tovrel::browser
