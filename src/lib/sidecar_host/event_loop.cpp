/*
 * Drives one sidecar run from its first event to its end. The loop reads the run's id, READY
 * deadline and child handle once under the sidecar lock, then takes events from a `RunInbox`, logs
 * them and hands them to a router that reacts on the same thread. Tab scripts, desktop actions and
 * status polls go to the pool instead and carry the run id, so that their answers stay with this
 * run. STOPPED or the end of the inbox leaves the loop; the poller is then stopped, the
 * computer-use session this run began is ended and the channel is closed.
 */
#include <concepts>

#include <fmt/format.h>

#include "base/log.hpp"
#include "browser/browser.hpp"
#include "browser/tabs.hpp"
#include "computer_use/computer_use.hpp"
#include "lib/sidecar_host/browser_register.hpp"
#include "lib/sidecar_host/host_records.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "notifications/notifications.hpp"
#include "voice_hotkey/voice_hotkey.hpp"

namespace tovrel::lib {

namespace ev = ipc::event;

std::shared_ptr<HostRecords> new_host_records() {
    return std::make_shared<HostRecords>();
}

// Hands out the mutex itself, not a lock on it; the reference is good only while `records` lives.
std::mutex& restart_serial(HostRecords& records) {
    return records.restart_serial;
}

namespace {

// The overlay's session and the id of the run that owns it change together under one mutex, which
// `end_session_of_run` also takes. A run that ends late thus never meets a session whose owner is
// not yet written.
void begin_session_in_run(computer_use::ComputerUseController& controller, const SidecarHost& host,
                          const ev::ComputerUseSession& session, std::uint64_t run_id) {
    auto& owner = host.records->session_run;
    std::lock_guard lock(owner.mutex);
    controller.overlay->begin_session(session.thread_id, session.primary_color);
    // Replaces an earlier run's claim: when run 4 began a session and run 5 begins another, the
    // late end of run 4 compares 4 with 5 and leaves the session alone.
    owner.run_id = run_id;
}

void show_server_error(const framework::AppHandle& app, const ev::Error& error,
                       const SidecarHost& host) {
    std::string text = server_error_text(error.error);
    // A yes also records the time, so the gate is asked exactly once per error. With a window of
    // 30 s, errors at 0 s, 10 s and 31 s give a dialog, a log line and a dialog.
    if (host.records->server_error_dialog.try_show(host.clock->now())) {
        show_error_dialog(app, std::string(kServerErrorTitle), std::move(text));
    } else {
        LOG_WARN(kLogTarget,
                 fmt::format("Suppressing server-error dialog (one per cooldown window): {}",
                             log::clip(error.error)));
    }
}

void control_window(const framework::AppHandle& app, const ev::WindowControl& control) {
    if (auto known = window::parse_window_control_action(control.action)) {
        window::apply_window_control(app, *known);
    } else {
        LOG_WARN(kLogTarget, fmt::format("ignoring unknown window control action: {}",
                                         log::clip(control.action)));
    }
}

// Where the run's computer-use answers go: into that run only, through the outbox.
computer_use::ActionAnswers action_answers(const std::shared_ptr<AppState>& state,
                                           const SidecarHost& host, std::uint64_t run_id) {
    // The outbox is copied into both callbacks, so they work after this function has returned and
    // keep the shared record alive meanwhile. The first one sends; the second one posts, the way
    // that does not wait.
    const Outbox outbox(state, host);
    return {[outbox, run_id](ipc::command::ComputerUseResult answer) {
                outbox.send_for_run(run_id, std::move(answer));
            },
            [outbox, run_id](ipc::command::ComputerUseResult answer) {
                outbox.post_for_run(run_id, std::move(answer));
            }};
}

// The answer to a tab script the run's queue has no room for; like the refused action's, it
// never waits and is never lost: the relay waits for an answer to every script.
void refuse_script_without_waiting(const std::shared_ptr<AppState>& state, const SidecarHost& host,
                                   std::uint64_t run_id, const ev::BrowserEvalScript& request) {
    LOG_WARN(kLogTarget, "Too many tab scripts are waiting; the script is refused",
             log::display("request_id", request.request_id));
    // The refusal is an ordinary failed result that carries the script's own request and tab ids,
    // so the relay can match it to what it asked.
    auto answer = browser::eval_result_command(
        request.request_id, request.tab_id,
        std::unexpected(std::string("too many tab scripts are waiting")));
    Outbox(state, host).post_for_run(run_id, std::move(answer));
}

void computer_use_session(const ev::ComputerUseSession& session,
                          const std::shared_ptr<AppState>& state, const SidecarHost& host,
                          std::uint64_t run_id) {
    auto& controller = *state->computer_use_controller;
    if (session.active) {
        LOG_INFO(kLogTarget, "Computer-use session active",
                 log::debug("thread_id", session.thread_id));
        begin_session_in_run(controller, host, session, run_id);
        return;
    }
    // The thread id guards against a late end: if thread B's session has replaced thread A's, an
    // end for A reports false and takes nothing down.
    if (computer_use::end_session(controller, session.thread_id)) {
        LOG_INFO(kLogTarget,
                 "Computer-use session ended; hiding overlays, aborting pending actions, and "
                 "releasing held input",
                 log::debug("thread_id", session.thread_id));
    } else {
        LOG_DEBUG(kLogTarget, "Ignoring stale computer-use session end for inactive thread",
                  log::debug("thread_id", session.thread_id));
    }
}

void spawn_status_poller(const std::shared_ptr<AppState>& state, const SidecarHost& host,
                         std::uint64_t run_id, std::stop_token stop) {
    // Everything is captured by value because the task goes on after this function returns. It
    // sleeps before it polls, so the first poll comes one period after the start, and a sleep cut
    // short by the stop token ends the task.
    host.pool->spawn_blocking(
        [outbox = Outbox(state, host), clock = host.clock, run_id, stop = std::move(stop)] {
            while (clock->sleep_for(kStatusPollPeriod, stop) == runtime::SleepResult::Completed) {
                // The run may have ended while the poll waited for the lock; its successor has a
                // poller of its own.
                if (!outbox.poll_status(run_id, stop)) return;
            }
        });
}

// Called on READY, which shows that the overlay can start, so its counted boot attempts are
// cleared. The lock keeps `ota_bundle` and the data directory from changing between the test and
// the use; a run without a bundle has nothing to clear.
void reset_boot_attempts(AppState& state, const SidecarHost& host) {
    auto guard = state.sidecar_state.lock();
    if (guard->ota_bundle) {
        sidecar_overlay::reset_boot_attempts(*host.files, guard->config.data_dir,
                                             guard->ota_bundle->publish_id);
    }
}

void announce_builtin_browser(const Outbox& outbox, const ev::Ready& ready) {
    for (auto& announcement : browser_register_command(ready)) {
        (void)outbox.send(
            std::move(announcement),
            SendFailureLog{log::Level::Error, "Failed to announce the built-in browser"});
    }
}

// The tab requests, each answered by the tabs; a script runs as a task of its own and is not
// one of them.
template <class E>
concept TabRequest = std::same_as<E, ev::BrowserCreateTab> ||
    std::same_as<E, ev::BrowserCloseTab> || std::same_as<E, ev::BrowserNavigate> ||
    std::same_as<E, ev::BrowserGoBack> || std::same_as<E, ev::BrowserGoForward> ||
    std::same_as<E, ev::BrowserReload> || std::same_as<E, ev::BrowserCaptureScreenshot> ||
    std::same_as<E, ev::BrowserActivateTab> || std::same_as<E, ev::BrowserGetTabs>;

// The one place that says what each of the relay's events does: one function per event, its
// reactions in the order they happen. The run's records (the relay's session and the tray's
// status) take their part of an event first, so that whatever follows reads them updated.
class EventRouter {
  public:
    // Keeps references to the event and the run, so a router must not outlive the visit it is made
    // for. Work posted to a queue has to capture copies, not `this`.
    EventRouter(const ipc::IpcEvent& event, const RunContext& run) : event_(event), run_(run) {}

    AfterEvent operator()(const ev::Ready& ready) const {
        // Has to come before the port is read below: the navigation must use the port of a session
        // that has already taken in this READY.
        const bool shown = record();
        reset_boot_attempts(state(), run_.host);
        const std::uint16_t port = state().relay_session->port();
        window::navigate_to_start_page(run_.app, port);
        window::recover_sidepanel_navigation(run_.app, port);
        if (ready.relay_session_secret) {
            window::deliver_relay_secret(run_.app, ready.relay_session_secret->expose_secret());
        }
        announce_builtin_browser(outbox(), ready);
        if (shown) rebuild_tray();
        return AfterEvent::GoOn;
    }
    AfterEvent operator()(const ev::Status&) const {
        // Poll replies keep coming for the whole run, so the menu is rebuilt only when one of them
        // changed something the tray shows.
        if (record()) rebuild_tray();
        return AfterEvent::GoOn;
    }
    AfterEvent operator()(const ev::SyncStatus&) const {
        if (record()) rebuild_tray();
        return AfterEvent::GoOn;
    }
    AfterEvent operator()(const ev::Stopped&) const {
        if (record()) rebuild_tray();
        LOG_WARN(kLogTarget, "Sidecar stopped");
        // The only reaction that ends the run; the loop breaks even if further events are queued
        // or the child is still alive.
        return AfterEvent::EndRun;
    }
    AfterEvent operator()(const ev::Error& error) const {
        show_server_error(run_.app, error, run_.host);
        return AfterEvent::GoOn;
    }
    AfterEvent operator()(const ev::VoiceTranscription& voice) const {
        // Setup makes dictation before any sidecar runs.
        if (auto* dictation = run_.app.try_state<voice_hotkey::VoiceHotkey>()) {
            dictation->deliver_transcription(voice.text, voice.confidence);
        } else {
            LOG_WARN(voice_hotkey::kDictationLogTarget,
                     "Voice dictation: dictation is not running; the transcription is dropped");
        }
        return AfterEvent::GoOn;
    }
    AfterEvent operator()(const ev::WindowControl& control) const {
        control_window(run_.app, control);
        return AfterEvent::GoOn;
    }
    AfterEvent operator()(const ev::NotifyUser& notify) const {
        notifications::post_user_notification(run_.app, notify.title, notify.body,
                                              notify.thread_id);
        return AfterEvent::GoOn;
    }
    AfterEvent operator()(const ev::BrowserEvalScript& script) const {
        // The closure owns copies of the request and the run id and shares the tabs, since it may
        // run after the event is gone. Posting only tries: a full queue gives false and the script
        // is refused, so the loop is not held up by slow pages.
        const bool queued = run_.queues.scripts.try_post(
            [app = run_.app, tabs = state().tabs, run_id = run_.run_id, request = script] {
                tabs->run_script(app, run_id, request);
            });
        if (!queued) refuse_script_without_waiting(run_.state, run_.host, run_.run_id, script);
        return AfterEvent::GoOn;
    }
    AfterEvent operator()(const ev::ComputerUseAction& action) const {
        // The controller gets the queue together with both ways to answer, already bound to this
        // run's id, so a result that comes after the run has ended does not reach its successor.
        state().computer_use_controller->take_action(
            action.request_id, action.action, run_.queues.actions,
            action_answers(run_.state, run_.host, run_.run_id));
        return AfterEvent::GoOn;
    }
    AfterEvent operator()(const ev::ComputerUseSession& session) const {
        computer_use_session(session, run_.state, run_.host, run_.run_id);
        return AfterEvent::GoOn;
    }
    // Passes the whole variant on and leaves it to the tabs to tell the requests apart. An event
    // type that has neither an overload here nor a place in `TabRequest` makes the visit fail to
    // compile, so a new one cannot be forgotten.
    template <TabRequest E>
    AfterEvent operator()(const E&) const {
        // No value means there is nothing to send from here. Otherwise the answers leave in the
        // order given, through the common send, which unlike a script's answer is not tied to the
        // run id.
        if (auto answers = state().tabs->handle(run_.app, event_)) {
            for (auto& answer : *answers) (void)outbox().send(std::move(answer));
        }
        return AfterEvent::GoOn;
    }
    // Only logged.
    AfterEvent operator()(const ev::McpServers&) const { return AfterEvent::GoOn; }
    AfterEvent operator()(const ev::McpAllServersStopped&) const { return AfterEvent::GoOn; }
    AfterEvent operator()(const ev::Unknown&) const { return AfterEvent::GoOn; }

  private:
    AppState& state() const { return *run_.state; }
    Outbox outbox() const { return Outbox(run_.state, run_.host); }

    // The session's and the tray's part of the event; true when the tray shows a change.
    bool record() const {
        const bool shown = state().relay_session->apply(event_);
        const auto tray = tray::find_tray(run_.app);
        // The tray's call stands on the left of `||` on purpose: with `shown` first, a change in
        // the session would skip `apply_event` and the tray's status would miss the event.
        return (tray && tray->apply_event(event_)) || shown;
    }
    void rebuild_tray() const {
        // Looked up anew each time because there may be no tray, in which case nothing is rebuilt.
        if (const auto tray = tray::find_tray(run_.app)) tray->rebuild_menu(run_.app);
    }

    const ipc::IpcEvent& event_;
    const RunContext& run_;
};

}  // namespace

void log_sidecar_event(const ipc::IpcEvent& event) {
    // These two repeat for as long as the run lasts, so they are kept at TRACE, where they do not
    // bury the other events.
    if (std::holds_alternative<ev::Status>(event) ||
        std::holds_alternative<ev::SyncStatus>(event)) {
        LOG_TRACE(kLogTarget, "Sidecar poll reply",
                  log::display("event", log::clip(ipc::describe_ipc_event(event))));
    } else if (const auto* action = std::get_if<ev::ComputerUseAction>(&event)) {
        // Only the name and the request id are logged, not the action's other fields. The shape of
        // the JSON is checked step by step: an array, a missing `action` key or a number under it
        // all leave `<unknown>`.
        std::string name = "<unknown>";
        if (action->action.is_object()) {
            auto it = action->action.find("action");
            if (it != action->action.end() && it->is_string()) name = it->get<std::string>();
        }
        LOG_INFO(kLogTarget, "Sidecar computer-use event",
                 log::display("request_id", action->request_id), log::display("action", name));
    } else {
        // The sidecar decides how long its texts are; the log keeps only their start.
        LOG_INFO(kLogTarget, "Sidecar event",
                 log::display("event", log::clip(ipc::describe_ipc_event(event))));
    }
}

AfterEvent route_sidecar_event(const ipc::IpcEvent& event, const RunContext& run) {
    // The overload is chosen by the type the event holds; the router gets the event itself as
    // well, because the session, the tray and the tabs take the whole variant.
    return std::visit(EventRouter(event, run), event);
}

void end_session_of_run(computer_use::ComputerUseController& controller, const SidecarHost& host,
                        std::uint64_t run_id) {
    auto& owner = host.records->session_run;
    std::lock_guard lock(owner.mutex);
    // An empty owner differs from every id too, so a run that began no session, or whose session a
    // later run has taken over, ends nothing.
    if (owner.run_id != run_id) return;
    // Cleared while the mutex is still held, so a second call for the same run returns above. The
    // end that follows names no thread, since the run may go down without saying which one was
    // active.
    owner.run_id.reset();
    (void)computer_use::end_session(controller, std::nullopt);
}

// Blocks the calling thread until the run is over. The result says whether READY came at some
// point, whatever ended the run.
bool run_sidecar_event_loop(framework::AppHandle app, sidecar::EventReceiver events,
                            std::shared_ptr<AppState> state, const SidecarHost& host) {
    std::optional<runtime::SteadyTime> deadline;
    std::uint64_t run_id = 0;
    std::optional<process::Child> child;
    {
        // One lock gives a deadline, run id and child that belong together. It is released before
        // the loop, because the READY handler and the deadline's kill take the same lock again.
        auto guard = state->sidecar_state.lock();
        deadline = ready_deadline(*guard);
        run_id = guard->run_id;
        // A shared handle lets the inbox wait for the child's exit without holding the sidecar
        // lock.
        if (guard->child) child = guard->child->share();
    }
    bool ready_seen = false;
    bool deadline_spent = false;
    std::stop_source poller;
    spawn_status_poller(state, host, run_id, poller.get_token());
    // Read as each action's turn comes: once the exit has begun, none runs.
    computer_use::ActionQueue actions(*host.pool, [state] { return state->exit_begun.load(); });
    // Scripts have a queue of their own, so waiting ones take no room from desktop actions. One
    // limit bounds how many run at once, the other how many wait.
    runtime::WorkQueue scripts(*host.pool, kMaxRunningTabScripts, kMaxQueuedTabScripts);

    RunInbox inbox(std::move(events), *host.clock, std::move(child), *host.pool);
    for (;;) {
        // Armed until READY or the first expiry. If a spent deadline were passed again, an empty
        // inbox would report `DeadlinePassed` at once on every turn, and the loop would spin and
        // repeat the kill.
        const bool armed = deadline && !ready_seen && !deadline_spent;
        auto next = inbox.next(armed ? deadline : std::nullopt);
        if (std::holds_alternative<RunInbox::Ended>(next)) break;
        if (std::holds_alternative<RunInbox::DeadlinePassed>(next)) {
            LOG_ERROR(kLogTarget,
                      fmt::format("Sidecar overlay sent no READY within {} s; killing it (the boot "
                                  "attempt stays counted)",
                                  sidecar::kReadyTimeout.count()));
            {
                // The lock is held for the kill alone, so that no start, stop or restart changes
                // the state during it.
                auto guard = state->sidecar_state.lock();
                sidecar::kill_unready_sidecar(*guard);
            }
            // The loop goes on instead of breaking: what is still queued gets routed, and the
            // killed child's exit then ends the run through `Ended`.
            deadline_spent = true;
            continue;
        }
        const auto& event = std::get<ipc::IpcEvent>(next);
        // Disarms the deadline from the next turn on. A READY that was still under way when the
        // deadline passed counts as seen too.
        if (std::holds_alternative<ev::Ready>(event)) ready_seen = true;
        log_sidecar_event(event);
        if (route_sidecar_event(event, {app, state, run_id, host, {actions, scripts}}) ==
            AfterEvent::EndRun) {
            break;
        }
    }

    // Only asks the poller to stop and does not wait for it. A poll that is already waiting for
    // the lock carries the run id and the token, by which it can tell that its run is over.
    poller.request_stop();
    // Every way out of the loop passes here, so a child that died without ending its session
    // leaves no overlay on screen and no input held.
    end_session_of_run(*state->computer_use_controller, host, run_id);
    LOG_INFO(kLogTarget, "Event loop exited");
    // After STOPPED the child may still be writing; nobody reads its events from here on, so the
    // channel is closed.
    inbox.close();
    return ready_seen;
}

}  // namespace tovrel::lib
