#include "lib/sidecar_host/browser_tabs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "lib/lib.hpp"

namespace tovrel::lib {

namespace {

namespace ev = ipc::event;
constexpr std::string_view kTabsTarget = "tovrel_lib";
/// Page-load events of one tab that may wait for the sidecar's lock at once.
constexpr std::size_t kPageEventBacklog = 1024;

using EvalResultText = std::string;

struct EvalReplySlot {
    std::mutex mutex;
    std::optional<runtime::OneShotSender<EvalResultText>> sender;
};

void deliver_eval_result(EvalReplySlot& slot, EvalResultText text) {
    std::optional<runtime::OneShotSender<EvalResultText>> sender;
    {
        std::lock_guard lock(slot.mutex);
        sender.swap(slot.sender);
    }
    // A reply after the waiter gave up finds the receiver gone and is dropped.
    if (sender) (void)sender->send(std::move(text));
}

ipc::IpcCommand success(std::string request_id, std::string tab_id) {
    return browser::eval_result_command(std::move(request_id), std::move(tab_id),
                                        std::string(browser::kSuccessResult));
}

ipc::IpcCommand failure(std::string request_id, std::string tab_id, std::string error) {
    return browser::eval_result_command(std::move(request_id), std::move(tab_id),
                                        std::unexpected(std::move(error)));
}

std::optional<framework::WebviewWindow> tab_window(const framework::AppHandle& app,
                                                   const std::string& tab_id) {
    return app.get_webview_window(browser::tab_window_label(tab_id));
}

// At most one tab window is shown: whichever is shown now hides the others, also those a
// headless create left visible.
void hide_other_tab_windows(const framework::AppHandle& app, const std::string& shown_label) {
    for (const auto& window : app.webview_windows()) {
        if (window.label().starts_with("browser_tab_") && window.label() != shown_label) {
            (void)window.hide();
        }
    }
}

// Page-load events of a tab go out in the order they happened, one after the other.
void on_tab_page_event(const std::shared_ptr<app_state::AppState>& state,
                       runtime::SerialQueue& events, const std::string& tab_id, std::string url,
                       std::string title, bool loading,
                       std::optional<std::string> error = std::nullopt) {
    {
        std::lock_guard lock(state->tab_registry_mutex);
        (void)state->tab_registry.update_page(tab_id, url, title, loading);
    }
    ipc::command::BrowserNavigationEvent event{tab_id, std::move(url), std::move(title), loading,
                                               std::move(error)};
    const bool queued = events.try_post([state, event = std::move(event)]() mutable {
        send_ipc_command(state->sidecar_state, std::move(event));
    });
    if (!queued) {
        LOG_WARN(kTabsTarget, "Dropped a browser navigation event: too many wait to be sent",
                 log::display("tab_id", tab_id));
    }
}

framework::PageLoadHandler page_load_handler(std::weak_ptr<app_state::AppState> weak_state,
                                             std::string tab_id, runtime::TaskPool& pool) {
    auto events = std::make_shared<runtime::SerialQueue>(pool, kPageEventBacklog);
    return [weak_state = std::move(weak_state), tab_id = std::move(tab_id), events](
               const framework::WebviewWindow& window, const framework::PageLoadEvent& load) {
        auto state = weak_state.lock();
        if (!state) return;
        if (load.phase == framework::PageLoadPhase::Started) {
            on_tab_page_event(state, *events, tab_id, load.url, "", true);
            return;
        }
        // A load that did not end on its page leaves the tab showing the page before it: that
        // page is reported, with why the load failed.
        std::string url = load.url;
        std::optional<std::string> error;
        if (load.outcome && load.outcome->kind != framework::PageLoadOutcome::Kind::Succeeded) {
            if (auto shown = window.url(); shown && !shown->empty()) url = *shown;
            if (load.outcome->kind == framework::PageLoadOutcome::Kind::Failed) {
                error = load.outcome->text.empty() ? "The page failed to load"
                                                   : log::clip(load.outcome->text);
            }
        }
        auto submitted = window.eval_with_callback(
            "document.title",
            [weak_state, events, tab_id, url, error](framework::EvalResult result) {
                auto live = weak_state.lock();
                if (!live) return;
                std::string title;
                if (result) {
                    const auto value = nlohmann::json::parse(*result, nullptr, false);
                    if (value.is_string()) title = value.get<std::string>();
                }
                on_tab_page_event(live, *events, tab_id, url, std::move(title), false, error);
            });
        if (!submitted) {
            LOG_WARN(kTabsTarget,
                     fmt::format("Could not read the tab's title: {}", submitted.error()),
                     log::display("tab_id", tab_id));
            on_tab_page_event(state, *events, tab_id, url, "", false, error);
        }
    };
}

std::vector<ipc::IpcCommand> one(ipc::IpcCommand command) {
    std::vector<ipc::IpcCommand> list;
    list.push_back(std::move(command));
    return list;
}

std::vector<ipc::IpcCommand> create_tab(const framework::AppHandle& app,
                                        const ev::BrowserCreateTab& request,
                                        const std::shared_ptr<app_state::AppState>& state,
                                        const SidecarHost& host) {
    const auto& config = app.context().config;
    auto local = host.facts->app_local_data_dir(config.identifier);
    if (!local) {
        return one(refuse_tab_open(
            request.request_id,
            fmt::format("No app data directory for built-in browser tabs: {}", local.error())));
    }
    const auto data_directory = browser::tab_data_directory(*local);
    const auto now = current_tab_policy(app, *state, *host.facts);
    const auto parsed = browser::tab_url_policy(request.url, now);
    if (!parsed) return one(refuse_tab_open(request.request_id, parsed.error()));
    if (auto name = browser::refuse_names_of_this_machine(*parsed, now, *host.facts); !name) {
        return one(refuse_tab_open(request.request_id, name.error()));
    }

    std::optional<std::string> previous;
    {
        std::lock_guard lock(state->tab_registry_mutex);
        previous = state->tab_registry.active_id();
    }
    std::expected<browser::TabRecord, browser::TabError> inserted;
    {
        std::lock_guard lock(state->tab_registry_mutex);
        inserted = state->tab_registry.insert(request.url, request.active, request.headless);
    }
    if (!inserted) return one(refuse_tab_open(request.request_id, inserted.error().display()));
    const std::string id = inserted->id;
    bool visible = false;
    {
        std::lock_guard lock(state->tab_registry_mutex);
        visible = state->tab_registry.should_show(id);
    }

    framework::WebviewWindowDescription description;
    description.label = browser::tab_window_label(id);
    description.url = framework::ExternalUrl{parsed->href()};
    description.title = std::string(browser::kTabWindowTitle);
    description.inner_size = framework::LogicalSize{1280, 900};
    description.visible = visible;
    description.on_page_load = page_load_handler(state, id, *host.pool);
    std::weak_ptr<app_state::AppState> weak_state = state;
    auto policy = [app, weak_state, facts = host.facts]() -> std::optional<browser::TabUrlPolicy> {
        auto live = weak_state.lock();
        if (!live) return std::nullopt;
        return current_tab_policy(app, *live, *facts);
    };
    auto built = browser::configure_tab_webview(app, std::move(description), data_directory,
                                                std::move(policy), request.incognito);
    if (!built) {
        LOG_ERROR(kTabsTarget,
                  fmt::format("Failed to create browser tab webview: {}", built.error()));
        {
            std::lock_guard lock(state->tab_registry_mutex);
            state->tab_registry.roll_back(id, previous);
        }
        return one(failure(request.request_id, id,
                           fmt::format("Failed to create webview: {}", built.error())));
    }
    if (visible) hide_other_tab_windows(app, built->label());
    LOG_INFO(kTabsTarget, "Browser tab created", log::display("tab_id", id),
             log::display("url", url::log_text(request.url)));
    std::lock_guard lock(state->tab_registry_mutex);
    return one(
        browser::tab_created_command(state->tab_registry, request.request_id, id, request.url));
}

std::vector<ipc::IpcCommand> close_tab(const framework::AppHandle& app,
                                       const ev::BrowserCloseTab& request,
                                       const std::shared_ptr<app_state::AppState>& state) {
    if (auto window = tab_window(app, request.tab_id)) (void)window->destroy();
    std::optional<std::string> next;
    {
        std::lock_guard lock(state->tab_registry_mutex);
        if (auto removed = state->tab_registry.remove(request.tab_id)) next = *removed;
    }
    if (next) {
        bool show = false;
        {
            std::lock_guard lock(state->tab_registry_mutex);
            show = state->tab_registry.should_show(*next);
        }
        if (show) {
            if (auto window = tab_window(app, *next)) {
                (void)window->show();
                hide_other_tab_windows(app, window->label());
            }
        }
    }
    LOG_INFO(kTabsTarget, "Browser tab closed", log::display("tab_id", request.tab_id));
    std::vector<ipc::IpcCommand> replies;
    replies.emplace_back(ipc::command::BrowserTabClosed{request.tab_id});
    replies.push_back(success(request.request_id, request.tab_id));
    return replies;
}

std::vector<ipc::IpcCommand> navigate_tab(const framework::AppHandle& app,
                                          const ev::BrowserNavigate& request,
                                          const std::shared_ptr<app_state::AppState>& state,
                                          const SidecarHost& host) {
    auto window = tab_window(app, request.tab_id);
    if (!window) {
        return one(failure(request.request_id, request.tab_id,
                           fmt::format("Tab not found: {}", request.tab_id)));
    }
    const auto policy = current_tab_policy(app, *state, *host.facts);
    const auto parsed = browser::tab_url_policy(request.url, policy);
    if (!parsed) return one(failure(request.request_id, request.tab_id, parsed.error()));
    if (auto name = browser::refuse_names_of_this_machine(*parsed, policy, *host.facts); !name) {
        return one(failure(request.request_id, request.tab_id, name.error()));
    }
    if (auto navigated = window->navigate(parsed->href()); !navigated) {
        return one(failure(request.request_id, request.tab_id,
                           fmt::format("Navigation failed: {}", navigated.error())));
    }
    return one(success(request.request_id, request.tab_id));
}

std::vector<ipc::IpcCommand> history_step(const framework::AppHandle& app,
                                          const std::string& request_id, const std::string& tab_id,
                                          std::string_view script) {
    auto window = tab_window(app, tab_id);
    if (!window) return one(failure(request_id, tab_id, fmt::format("Tab not found: {}", tab_id)));
    if (auto handed = window->eval(std::string(script)); !handed) {
        return one(failure(request_id, tab_id,
                           fmt::format("Could not run {}: {}", script, handed.error())));
    }
    return one(success(request_id, tab_id));
}

std::vector<ipc::IpcCommand> activate_tab(const framework::AppHandle& app,
                                          const ev::BrowserActivateTab& request,
                                          const std::shared_ptr<app_state::AppState>& state) {
    auto window = tab_window(app, request.tab_id);
    if (!window) {
        return one(failure(request.request_id, request.tab_id,
                           fmt::format("Tab not found: {}", request.tab_id)));
    }
    std::optional<std::string> previous;
    {
        std::lock_guard lock(state->tab_registry_mutex);
        previous = state->tab_registry.active_id();
    }
    if (previous && *previous != request.tab_id) {
        if (auto old = tab_window(app, *previous)) (void)old->hide();
    }
    bool show = false;
    {
        std::lock_guard lock(state->tab_registry_mutex);
        (void)state->tab_registry.activate(request.tab_id);
    }
    {
        std::lock_guard lock(state->tab_registry_mutex);
        show = state->tab_registry.should_show(request.tab_id);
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

}  // namespace

ipc::IpcCommand refuse_tab_open(std::string request_id, const std::string& reason) {
    LOG_WARN(kTabsTarget, fmt::format("Refused to open a built-in browser tab: {}", reason));
    return failure(std::move(request_id), "", reason);
}

browser::TabUrlPolicy current_tab_policy(const framework::AppHandle& app,
                                         app_state::AppState& state,
                                         const platform::SystemFacts& facts) {
    return browser::build_tab_policy(
        facts, state.relay_session.ports(),
        browser::app_own_url(app.context().config.frontend_dist.string()));
}

browser::TabEvalReply eval_in_tab(const std::optional<framework::WebviewWindow>& window,
                                  const std::string& snippet, runtime::Clock& clock,
                                  runtime::SteadyTime deadline) {
    using Kind = browser::TabEvalReply::Kind;
    if (!window) return {Kind::TabMissing, {}};
    runtime::OneShot<EvalResultText> reply;
    auto slot = std::make_shared<EvalReplySlot>();
    slot->sender.emplace(std::move(reply.sender));
    auto submitted = window->eval_with_callback(snippet, [slot](framework::EvalResult result) {
        // A script that throws or does not compile completes with no value.
        deliver_eval_result(*slot, result ? std::move(*result) : std::string("null"));
    });
    if (!submitted) {
        LOG_WARN(kTabsTarget, fmt::format("Built-in browser eval was refused by the webview: {}",
                                          submitted.error()));
        return {Kind::NoReply, {}};
    }
    runtime::ClockDeadline bound(clock, deadline);
    auto received = reply.receiver.recv(bound.token());
    if (!received) return {Kind::NoReply, {}};
    return {Kind::Reply, std::move(*received)};
}

void run_tab_script_task(framework::AppHandle app, std::shared_ptr<app_state::AppState> state,
                         SidecarHost host, std::uint64_t run_id,
                         ipc::event::BrowserEvalScript request) {
    ipc::IpcCommand answer;
    try {
        const std::string label = browser::tab_window_label(request.tab_id);
        browser::TabScriptEnv env;
        env.clock = host.clock;
        env.random = host.random.get();
        env.eval = [&](const std::string& snippet, runtime::SteadyTime deadline) {
            return eval_in_tab(app.get_webview_window(label), snippet, *host.clock, deadline);
        };
        env.eval_detached = [&](const std::string& snippet) {
            auto window = app.get_webview_window(label);
            if (!window) return false;
            (void)window->eval(snippet);
            return true;
        };
        answer = browser::run_tab_script(request.request_id, request.tab_id, request.script, env);
    } catch (const std::exception& e) {
        // The sidecar waits for an answer to every request, whatever went wrong here.
        LOG_ERROR(kTabsTarget, fmt::format("Built-in browser script failed: {}", e.what()),
                  log::display("tab_id", request.tab_id),
                  log::display("request_id", request.request_id));
        answer = failure(request.request_id, request.tab_id,
                         fmt::format("The script failed in the desktop app: {}", e.what()));
    }
    send_ipc_command_for_run(state->sidecar_state, run_id, std::move(answer));
}

std::optional<std::vector<ipc::IpcCommand>> handle_browser_command(
    const framework::AppHandle& app, const ipc::IpcEvent& event,
    const std::shared_ptr<app_state::AppState>& state, const SidecarHost& host) {
    return std::visit(
        [&]<class E>(const E& e) -> std::optional<std::vector<ipc::IpcCommand>> {
            if constexpr (std::is_same_v<E, ev::BrowserCreateTab>) {
                return create_tab(app, e, state, host);
            } else if constexpr (std::is_same_v<E, ev::BrowserCloseTab>) {
                return close_tab(app, e, state);
            } else if constexpr (std::is_same_v<E, ev::BrowserNavigate>) {
                return navigate_tab(app, e, state, host);
            } else if constexpr (std::is_same_v<E, ev::BrowserGoBack>) {
                return history_step(app, e.request_id, e.tab_id, "window.history.back()");
            } else if constexpr (std::is_same_v<E, ev::BrowserGoForward>) {
                return history_step(app, e.request_id, e.tab_id, "window.history.forward()");
            } else if constexpr (std::is_same_v<E, ev::BrowserReload>) {
                return history_step(app, e.request_id, e.tab_id, "window.location.reload()");
            } else if constexpr (std::is_same_v<E, ev::BrowserCaptureScreenshot>) {
                return one(browser::screenshot_unsupported_reply(e.request_id, e.tab_id));
            } else if constexpr (std::is_same_v<E, ev::BrowserActivateTab>) {
                return activate_tab(app, e, state);
            } else if constexpr (std::is_same_v<E, ev::BrowserGetTabs>) {
                std::lock_guard lock(state->tab_registry_mutex);
                return one(browser::tab_summaries_reply(state->tab_registry, e.request_id));
            } else {
                return std::nullopt;
            }
        },
        event);
}

}  // namespace tovrel::lib
