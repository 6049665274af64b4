#include <fmt/format.h>

#include "base/log.hpp"
#include "browser/tabs.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

namespace {

// A run that ended without STOPPED ends the session all the same.
void mark_relay_stopped(AppState& state) {
    (void)state.relay_session->apply(ipc::event::Stopped{});
}

// The supervisor acts only on the run it started: a server restart may have stopped that run
// and started its own, which is then the restart's to drive.
bool is_own_run(AppState& state, std::uint64_t run_id) {
    return state.sidecar_state.lock()->run_id == run_id;
}

// False, and nothing stopped, when the recorded run is no longer `run_id`.
bool stop_own_run(AppState& state, std::uint64_t run_id, std::chrono::nanoseconds timeout) {
    auto guard = state.sidecar_state.lock();
    if (guard->run_id != run_id) return false;
    sidecar::stop_sidecar(*guard, timeout);
    return true;
}

// Gathered after the event loop has returned, in this order: the stop flag, the session's flag,
// then the child's exit within the exit wait.
SupervisorPolicy::RunOutcome observe_run(AppState& state, bool ready_seen, std::uint64_t run_id) {
    SupervisorPolicy::RunOutcome outcome;
    outcome.ready_seen = ready_seen;
    outcome.stop_requested = state.stop_requested.load();
    outcome.relay_running = state.relay_session->running();
    auto guard = state.sidecar_state.lock();
    if (guard->run_id != run_id) {
        // The child recorded now is a restart's: its exit says nothing about this run.
        outcome.run_replaced = true;
        return outcome;
    }
    if (guard->child) {
        auto status = guard->child->wait_for(kExitWaitAfterRun);
        outcome.respawn_requested = status && *status && (*status)->code == kRespawnExitCode;
    }
    return outcome;
}

void end_quietly() {
    LOG_INFO(kLogTarget, "Sidecar was intentionally stopped, not restarting");
}

void close_orphan_tabs(const framework::AppHandle& app, AppState& state) {
    if (const auto count = state.tabs->close_all(app); count > 0) {
        LOG_INFO(kLogTarget, "Closed orphan browser tabs before restart",
                 log::display("count", count));
    }
}

void give_up(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
             const std::string& text) {
    mark_relay_stopped(*state);
    if (const auto tray = tray::find_tray(app)) tray->rebuild_menu(app);
    show_error_dialog(app, std::string(kServerErrorTitle), server_error_text(text));
}

}  // namespace

void supervise_sidecar(framework::AppHandle app, std::shared_ptr<AppState> state,
                       SidecarHost host) {
    SupervisorPolicy policy;
    for (;;) {
        sidecar::EventReceiver events;
        std::uint64_t run_id = 0;
        {
            auto guard = state->sidecar_state.lock();
            // Read under the lock, right before every start, retries included: a server restart
            // or the exit that began since has set its flag by now, and a run that a restart
            // started is recorded. Starting anyway would leave a sidecar nobody stops, or two.
            if (state->stop_requested.load() || state->exit_begun.load() || guard->run_id != 0) {
                end_quietly();
                return;
            }
            auto started = sidecar::start_sidecar(*guard, host.start_context());
            if (!started) {
                const auto backoff = policy.start_failed();
                LOG_ERROR(kLogTarget,
                          fmt::format("Failed to start sidecar: {}", started.error().display()),
                          log::display("attempt", policy.attempts()),
                          log::display("max", kMaxSidecarAttempts));
                if (!backoff) {
                    LOG_ERROR(kLogTarget, fmt::format("Giving up after {} failed attempts",
                                                      kMaxSidecarAttempts));
                    give_up(app, state,
                            fmt::format("Tovrel couldn't start the server after {} attempts. Last "
                                        "error: {}",
                                        kMaxSidecarAttempts, started.error().display()));
                    return;
                }
                LOG_INFO(kLogTarget, "Retrying sidecar start",
                         log::display("delay", fmt::format("{}s", backoff->count())));
                host.clock->sleep_for(*backoff);
                continue;
            }
            LOG_INFO(kLogTarget, "Sidecar started, listening for events");
            events = std::move(*started);
            run_id = guard->run_id;
        }

        const bool ready_seen = run_sidecar_event_loop(app, std::move(events), state, host);
        const auto outcome = observe_run(*state, ready_seen, run_id);
        const auto decision = policy.run_ended(outcome);
        using Next = SupervisorPolicy::Next;
        if (decision.next == Next::Respawn) {
            LOG_INFO(kLogTarget,
                     fmt::format("Sidecar asked to be respawned from its OTA overlay (exit {}); "
                                 "restarting now",
                                 kRespawnExitCode));
            mark_relay_stopped(*state);
            if (!stop_own_run(*state, run_id, kSupervisorStopTimeout)) {
                end_quietly();
                return;
            }
            continue;
        }
        if (decision.next == Next::EndQuietly) {
            end_quietly();
            return;
        }
        if (outcome.relay_running) {
            LOG_ERROR(kLogTarget, "Sidecar exited unexpectedly after running");
        } else {
            LOG_ERROR(kLogTarget,
                      "Sidecar exited before reporting READY \u2014 see the sidecar::stderr lines "
                      "above for its error");
        }
        if (decision.next == Next::GiveUp) {
            LOG_ERROR(kLogTarget,
                      fmt::format("Sidecar crashed {} times, giving up", policy.attempts()));
            give_up(app, state,
                    fmt::format("Tovrel crashed {} times in a row and has stopped trying to "
                                "restart.",
                                policy.attempts()));
            return;
        }
        LOG_WARN(kLogTarget, "Sidecar stopped unexpectedly, restarting",
                 log::display("attempt", policy.attempts()),
                 log::display("delay", fmt::format("{}s", decision.delay.count())));
        host.clock->sleep_for(decision.delay);
        // A "Restart Server" during the back-off (the tray shows the relay stopped, so a likely
        // click) has replaced the crashed run: its sidecar and tabs are left alone.
        if (!is_own_run(*state, run_id)) {
            end_quietly();
            return;
        }
        close_orphan_tabs(app, *state);
        if (!stop_own_run(*state, run_id, kSupervisorStopTimeout)) {
            end_quietly();
            return;
        }
    }
}

namespace {

void restart(framework::AppHandle app, std::shared_ptr<AppState> state, const SidecarHost& host,
             bool installed_version) {
    std::unique_lock serial(restart_serial(*host.records));
    (void)computer_use::end_session(*state->computer_use_controller, std::nullopt);
    state->stop_requested.exchange(true);
    std::filesystem::path data_dir;
    {
        auto guard = state->sidecar_state.lock();
        sidecar::stop_sidecar(*guard, kRestartStopTimeout);
        data_dir = guard->config.data_dir;
    }
    mark_relay_stopped(*state);
    if (const auto tray = tray::find_tray(app)) tray->rebuild_menu(app);
    if (installed_version) {
        const auto choice = sidecar_overlay::condemn_for_installed_version(*host.files, data_dir,
                                                                           host.clock->wall_now());
        LOG_WARN(kLogTarget, "Use the installed version: current publish condemned",
                 log::debug("choice", choice));
        show_installed_version_notice(app, choice);
    }
    host.clock->sleep_for(kRestartPause);

    sidecar::EventReceiver events;
    {
        auto guard = state->sidecar_state.lock();
        // The exit sets its flag before it waits for this lock: a start now would come after
        // its stop and outlive the program.
        if (state->exit_begun.load()) {
            LOG_INFO(kLogTarget, "Not restarting the server: the program is exiting");
            return;
        }
        auto started = sidecar::start_sidecar(*guard, host.start_context());
        if (!started) {
            LOG_ERROR(kLogTarget,
                      fmt::format("Failed to restart server: {}", started.error().display()));
            show_error_dialog(
                app, std::string(kServerErrorTitle),
                fmt::format("Couldn't restart the server: {}", started.error().display()));
            return;
        }
        events = std::move(*started);
    }
    state->stop_requested.exchange(false);
    LOG_INFO(kLogTarget, "Server restarted, driving new event loop");
    serial.unlock();
    (void)run_sidecar_event_loop(std::move(app), std::move(events), std::move(state), host);
}

}  // namespace

void restart_server(framework::AppHandle app, std::shared_ptr<AppState> state, SidecarHost host) {
    restart(std::move(app), std::move(state), host, false);
}

std::expected<void, std::string> begin_install_handoff(const std::shared_ptr<AppState>& state,
                                                       const SidecarHost& host) {
    // A restart's own stop flag says nothing about an exit: its lock is waited for instead, and
    // the exit's mark keeps any later restart from starting a sidecar.
    const std::lock_guard restarts(restart_serial(*host.records));
    if (state->exit_begun.exchange(true)) {
        return std::unexpected(std::string("the program is already exiting"));
    }
    state->stop_requested.store(true);
    // The installer may not start, and then the program goes on: its input stays usable.
    stop_sidecar_on_exit(state, host, {}, AfterStop::ProgramMayGoOn);
    return {};
}

void abandon_install_handoff(framework::AppHandle app, std::shared_ptr<AppState> state,
                             SidecarHost host) {
    state->exit_begun.store(false);
    // A Quit asked for while the installer was being started was only remembered: it is
    // carried out now, in place of the restart.
    if (state->quit_requested.load()) {
        quit_app(app, state, host);
        return;
    }
    restart(std::move(app), std::move(state), host, false);
}

void restart_server_with_installed_version(framework::AppHandle app,
                                           std::shared_ptr<AppState> state, SidecarHost host) {
    restart(std::move(app), std::move(state), host, true);
}

}  // namespace tovrel::lib
