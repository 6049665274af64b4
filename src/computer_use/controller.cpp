/*
 * Turns relayed actions into queued work and lets go of the left button on a pause, a session end
 * or a program stop. An action records the stop generation when it arrives and carries it into
 * `run_action`, so raising that counter marks everything taken earlier as stale. Ending a session
 * raises the counter first, then notifies the signal, then tries the permit. If an action holds
 * the permit, a pool task waits for it and checks again whether the release is still wanted.
 */
#include <fmt/format.h>

#include "computer_use/computer_use.hpp"
#include "computer_use/execute.hpp"

namespace tovrel::computer_use {

void DesktopDriver::release_left_button_now() {
    // Callers here do not look at the flag themselves; with no button held, a pause or session end
    // sends nothing.
    if (!left_button_held.load()) return;
    if (!input) {
        // No desktop was ever driven: nothing can be down.
        left_button_held.store(false);
        return;
    }
    const InputEvent up = InputEvent::button_up(platform::MouseButton::Left);
    // A refusal keeps the flag, so the next release tries again.
    if (send_inputs(*input, std::span(&up, 1))) left_button_held.store(false);
}

// Keeps the permit in `held` until the return, so the check and the release both happen under it.
// The pause is read after the wait: if the user resumed meanwhile, nothing is released here.
void release_after_pause(const std::shared_ptr<runtime::FifoSemaphore>& permit,
                         const std::shared_ptr<DesktopDriver>& desktop,
                         const std::shared_ptr<std::atomic<bool>>& session_paused) {
    auto held = permit->acquire();
    if (held && session_paused->load()) desktop->release_left_button_now();
}

// A later session end cancels this release. If one end raises the counter to 5 and another to 6
// before the permit comes free, the task given 5 finds 6 and does nothing, leaving the button to
// the later end.
void release_after_session_end(const std::shared_ptr<runtime::FifoSemaphore>& permit,
                               const std::shared_ptr<DesktopDriver>& desktop,
                               const std::shared_ptr<std::atomic<std::uint64_t>>& stop_generation,
                               std::uint64_t generation) {
    auto held = permit->acquire();
    if (held && stop_generation->load() == generation) desktop->release_left_button_now();
}

namespace {

void on_pause_changed(const std::shared_ptr<runtime::FifoSemaphore>& permit,
                      const std::shared_ptr<DesktopDriver>& desktop,
                      const std::shared_ptr<std::atomic<bool>>& session_paused,
                      runtime::TaskPool& pool) {
    if (auto free = permit->try_acquire()) {
        desktop->release_left_button_now();
        return;
    }
    // An action holds the permit; it sees the pause at its next check. The task releases after
    // it, never on the pausing thread (often the overlay's), which must not wait.
    pool.spawn_blocking([permit, desktop, session_paused] {
        release_after_pause(permit, desktop, session_paused);
    });
}

}  // namespace

ComputerUseController::ComputerUseController(runtime::Clock& clock, runtime::TaskPool& tasks,
                                             DesktopPorts ports)
    : desktop(std::make_shared<DesktopDriver>(clock, std::move(ports))),
      computer_use_permit(std::make_shared<runtime::FifoSemaphore>(1)),
      stop_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      session_paused(std::make_shared<std::atomic<bool>>(false)),
      session_signal(std::make_shared<SessionSignal>()),
      pool(&tasks) {
    overlay = std::make_shared<computer_use_overlay::OverlayController>(session_paused, clock);
    desktop->overlay = overlay;
    // The overlay stores the handler and the driver holds the overlay, so the handler holds
    // the driver weakly.
    computer_use_overlay::set_pause_handler(
        *overlay, std::make_shared<computer_use_overlay::PauseHandler>(
                      [signal = session_signal, permit = computer_use_permit,
                       weak = std::weak_ptr<DesktopDriver>(desktop), paused_flag = session_paused,
                       tasks = &tasks](bool paused) {
                          // Runs on resume as well as on pause. It comes before the attempt on the
                          // permit, so that a woken action can give up and hand the permit back
                          // sooner.
                          signal->notify();
                          auto held = weak.lock();
                          if (paused && held) on_pause_changed(permit, held, paused_flag, *tasks);
                      }));
}

namespace {

ipc::command::ComputerUseResult answer_of(std::string request_id, ActionResult result) {
    ipc::command::ComputerUseResult answer;
    answer.request_id = std::move(request_id);
    answer.output = std::move(result.output);
    answer.error = std::move(result.error);
    if (result.image) {
        answer.base64_image = std::move(result.image->base64_image);
        answer.width = result.image->width;
        answer.height = result.image->height;
    }
    return answer;
}

}  // namespace

void ComputerUseController::take_action(std::string request_id, const nlohmann::json& action,
                                        ActionQueue& run, ActionAnswers answers) const {
    auto decoded = decode_computer_action(action);
    if (!decoded) {
        answers.send(answer_of(
            std::move(request_id),
            {std::nullopt, fmt::format("failed to decode computer-use action: {}", decoded.error()),
             std::nullopt}));
        return;
    }
    // Taken now: a session that ends while the action waits stops it before it runs.
    const std::uint64_t generation = stop_generation->load();
    // The id is copied for the argument and again for the closure, since arguments are evaluated
    // in no fixed order and a move in one could empty the other. The copied controller shares its
    // state through pointers, so the action sees pauses and stops that happen while it waits.
    run.hand_off(
        request_id,
        [controller = *this, id = request_id, action = std::move(*decoded),
         generation](bool ending) {
            // The permit goes back inside `run_action`, before the answer is sent.
            return answer_of(id, run_action(controller, action, generation, ending));
        },
        std::move(answers));
}

// The counter moves before the notify; a sleeper woken first could still read the old value and go
// back to waiting.
void raise_stop_generation(const ComputerUseController& controller) {
    controller.stop_generation->fetch_add(1);
    controller.session_signal->notify();
}

void set_session_paused(const ComputerUseController& controller, bool paused) {
    controller.session_paused->store(paused);
    controller.session_signal->notify();
}

SessionToken session_token(const ComputerUseController& controller,
                           std::uint64_t captured_generation) {
    return {controller.stop_generation, controller.session_paused, captured_generation,
            controller.session_signal};
}

bool end_session(const ComputerUseController& controller,
                 const std::optional<std::string>& session_id) {
    // With no matching session the counter stays put, so queued actions are not cancelled.
    if (!controller.overlay->end_session_if_current(session_id)) return false;
    // `fetch_add` returns the value before the increment, hence the second 1: from 4 the counter
    // goes to 5, and `generation` is 5 too.
    const std::uint64_t generation = controller.stop_generation->fetch_add(1) + 1;
    controller.session_signal->notify();
    if (auto permit = controller.computer_use_permit->try_acquire()) {
        controller.desktop->release_left_button_now();
        return true;
    }
    // An action holds the permit: it sees the new generation and gives up, then the button is
    // let go, without the caller (often the main thread) waiting for it.
    controller.pool->spawn_blocking(
        [permit = controller.computer_use_permit, desktop = controller.desktop,
         stop_generation = controller.stop_generation,
         generation] { release_after_session_end(permit, desktop, stop_generation, generation); });
    return true;
}

void end_any_session(const ComputerUseController& controller) {
    (void)controller.overlay->end_session_if_current(std::nullopt);
    raise_stop_generation(controller);
}

void release_left_button(const ComputerUseController& controller,
                         const runtime::FifoSemaphore::Permit& permit) {
    (void)permit;
    controller.desktop->release_left_button_now();
}

void release_held_input(const ComputerUseController& controller) {
    if (controller.desktop->input) controller.desktop->input->close();
}

void let_go_of_held_input(const ComputerUseController& controller) {
    if (controller.desktop->input) controller.desktop->input->release_all_held();
}

// The generation is raised before the wait so that the action holding the permit gives up and
// frees it. An empty permit means the wait was given up: the flagged release is skipped, but the
// close still runs. A permit that was obtained stays held until after the close.
bool end_any_session_and_release(const ComputerUseController& controller,
                                 const std::stop_token& give_up) {
    end_any_session(controller);
    auto permit = controller.computer_use_permit->acquire(give_up);
    if (permit) release_left_button(controller, *permit);
    release_held_input(controller);
    return permit.has_value();
}

}  // namespace tovrel::computer_use
