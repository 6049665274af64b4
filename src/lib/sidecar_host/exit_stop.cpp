#include <algorithm>

#include "base/log.hpp"
#include "computer_use/computer_use.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

namespace {

constexpr std::chrono::milliseconds kStopRoomWait{500};
// The stop's own wait for the exit ends at `limits.stop`, and it then logs and kills; the
// caller gives it this much more for the kill and the reaping before it kills around it.
constexpr std::chrono::seconds kStopGrace{1};

// Sleeps on the clock until `until` or until `done` is requested; true when it was. Only the
// caller sleeps, so a test with a manual clock sees one sleeper whose deadline names the wait.
bool wait_for(runtime::Clock& clock, runtime::SteadyTime until, const std::stop_source& done) {
    (void)clock.sleep_until(until, done.get_token());
    return done.stop_requested();
}

// The permit, waited for by a task while the caller sleeps on the clock; nothing when `until`
// came first.
std::optional<runtime::FifoSemaphore::Permit> permit_by(
    const computer_use::ComputerUseController& controller, const SidecarHost& host,
    runtime::SteadyTime until) {
    if (auto permit = controller.computer_use_permit->try_acquire()) return permit;
    runtime::OneShot<runtime::FifoSemaphore::Permit> got;
    std::stop_source arrived;
    std::stop_source give_up;
    host.pool->spawn_blocking([lane = controller.computer_use_permit, tx = std::move(got.sender),
                               arrived, stop = give_up.get_token()]() mutable {
        if (auto permit = lane->acquire(stop)) {
            // Given back at once when the caller has stopped waiting.
            (void)tx.send(std::move(*permit));
            arrived.request_stop();
        }
    });
    if (wait_for(*host.clock, until, arrived)) {
        if (auto permit = got.receiver.try_recv()) return std::move(*permit);
    }
    give_up.request_stop();
    return std::nullopt;
}

}  // namespace

void stop_sidecar_for_exit(std::shared_ptr<sidecar::SidecarStateLock> sidecar_state,
                           const SidecarHost& host, const ExitStopLimits& limits,
                           runtime::SteadyTime whole_end) {
    auto& clock = *host.clock;
    std::stop_source locked;
    std::stop_source done;
    // Set when the caller has stopped waiting for the lock: a task that gets it later leaves
    // the state alone, since the child was killed around it.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    // The task owns its share of the lock, so it may outlive this call.
    host.pool->spawn_blocking([sidecar_state, limits, abandoned, locked, done]() mutable {
        auto state = sidecar_state->lock();
        if (abandoned->load()) return;
        locked.request_stop();
        // A sidecar that leaves no room for STOP is not reading its input and would not read
        // STOP either: the wait for room stays short and the stop goes on to the kill.
        sidecar::stop_sidecar(*state, limits.stop,
                              std::min<std::chrono::nanoseconds>(limits.stop / 4, kStopRoomWait));
        done.request_stop();
    });
    if (!wait_for(clock, std::min(runtime::deadline_after(clock.now(), limits.lock), whole_end),
                  locked)) {
        abandoned->store(true);
        LOG_WARN(kLogTarget, "Sidecar state stayed locked at exit; killing the sidecar");
        (void)sidecar_state->kill_child_outside_lock();
        return;
    }
    if (wait_for(
            clock,
            std::min(runtime::deadline_after(clock.now(), limits.stop + kStopGrace), whole_end),
            done)) {
        return;
    }
    LOG_WARN(kLogTarget, "Sidecar stop at exit ran out of time; killing the sidecar");
    (void)sidecar_state->kill_child_outside_lock();
}

void stop_sidecar_on_exit(const std::shared_ptr<AppState>& state, const SidecarHost& host,
                          const ExitStopLimits& limits, AfterStop after) {
    auto& clock = *host.clock;
    const auto began = clock.now();
    const auto whole_end = runtime::deadline_after(began, limits.whole);
    const auto& controller = *state->computer_use_controller;
    computer_use::end_any_session(controller);
    // Two waits in turn, never together: the permit is given back before the lock is asked
    // for. Without it in time the button is left to the action that holds it.
    if (auto permit = permit_by(
            controller, host, std::min(runtime::deadline_after(began, limits.permit), whole_end))) {
        computer_use::release_left_button(controller, *permit);
    }
    if (after == AfterStop::ProgramEnds) {
        computer_use::release_held_input(controller);
    } else {
        computer_use::let_go_of_held_input(controller);
    }
    stop_sidecar_for_exit(std::shared_ptr<sidecar::SidecarStateLock>(state, &state->sidecar_state),
                          host, limits, whole_end);
}

void quit_app(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
              const SidecarHost& host, const ExitStopLimits& limits) {
    // Nothing restarts the sidecar from here on.
    (void)state->stop_requested.exchange(true);
    // Before the exit's mark is asked for: a hand-over taking that mark back reads this after.
    state->quit_requested.store(true);
    // The first to begin the exit stops the sidecar; the exit handler, seeing it begun, only
    // ends computer use.
    if (state->exit_begun.exchange(true)) return;
    stop_sidecar_on_exit(state, host, limits);
    app.exit(0);
}

}  // namespace tovrel::lib
