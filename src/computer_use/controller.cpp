#include "computer_use/computer_use.hpp"

namespace tovrel::computer_use {

void WindowsBackend::release_left_button_now() {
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

void release_after_pause(const std::shared_ptr<runtime::FifoSemaphore>& permit,
                         const std::shared_ptr<WindowsBackend>& backend,
                         const std::shared_ptr<std::atomic<bool>>& session_paused) {
    auto held = permit->acquire();
    if (held && session_paused->load()) backend->release_left_button_now();
}

void release_after_session_end(const std::shared_ptr<runtime::FifoSemaphore>& permit,
                               const std::shared_ptr<WindowsBackend>& backend,
                               const std::shared_ptr<std::atomic<std::uint64_t>>& stop_generation,
                               std::uint64_t generation) {
    auto held = permit->acquire();
    if (held && stop_generation->load() == generation) backend->release_left_button_now();
}

namespace {

void on_pause_changed(const std::shared_ptr<runtime::FifoSemaphore>& permit,
                      const std::shared_ptr<WindowsBackend>& backend,
                      const std::shared_ptr<std::atomic<bool>>& session_paused,
                      runtime::TaskPool& pool) {
    if (auto free = permit->try_acquire()) {
        backend->release_left_button_now();
        return;
    }
    // An action holds the permit; it sees the pause at its next check. The task releases after
    // it, never on the pausing thread (often the overlay's), which must not wait.
    pool.spawn_blocking([permit, backend, session_paused] {
        release_after_pause(permit, backend, session_paused);
    });
}

}  // namespace

ComputerUseController new_computer_use_controller(runtime::Clock& clock, runtime::TaskPool& pool) {
    auto session_paused = std::make_shared<std::atomic<bool>>(false);
    auto overlay = std::make_shared<computer_use_overlay::OverlayController>(session_paused, clock);
    auto backend = std::make_shared<WindowsBackend>(clock);
    backend->overlay = overlay;
    auto signal = std::make_shared<SessionSignal>();
    auto permit = std::make_shared<runtime::FifoSemaphore>(1);
    // The overlay stores the handler and the backend holds the overlay, so the handler holds
    // the backend weakly.
    computer_use_overlay::set_pause_handler(
        *overlay, std::make_shared<computer_use_overlay::PauseHandler>(
                      [signal, permit, weak = std::weak_ptr<WindowsBackend>(backend),
                       session_paused, pool = &pool](bool paused) {
                          signal->notify();
                          auto held = weak.lock();
                          if (paused && held) on_pause_changed(permit, held, session_paused, *pool);
                      }));
    return ComputerUseController{std::move(backend),
                                 std::move(overlay),
                                 std::move(permit),
                                 std::make_shared<std::atomic<std::uint64_t>>(0),
                                 std::move(session_paused),
                                 std::move(signal),
                                 &pool};
}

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
    if (!controller.overlay->end_session_if_current(session_id)) return false;
    const std::uint64_t generation = controller.stop_generation->fetch_add(1) + 1;
    controller.session_signal->notify();
    if (auto permit = controller.computer_use_permit->try_acquire()) {
        controller.backend->release_left_button_now();
        return true;
    }
    // An action holds the permit: it sees the new generation and gives up, then the button is
    // let go, without the caller (often the main thread) waiting for it.
    controller.pool->spawn_blocking(
        [permit = controller.computer_use_permit, backend = controller.backend,
         stop_generation = controller.stop_generation,
         generation] { release_after_session_end(permit, backend, stop_generation, generation); });
    return true;
}

void end_any_session(const ComputerUseController& controller) {
    (void)controller.overlay->end_session_if_current(std::nullopt);
    raise_stop_generation(controller);
}

void release_left_button(const ComputerUseController& controller,
                         const runtime::FifoSemaphore::Permit& permit) {
    (void)permit;
    controller.backend->release_left_button_now();
}

void release_held_input(const ComputerUseController& controller) {
    if (controller.backend->input) controller.backend->input->close();
}

void let_go_of_held_input(const ComputerUseController& controller) {
    if (controller.backend->input) controller.backend->input->release_all_held();
}

bool end_any_session_and_release(const ComputerUseController& controller,
                                 const std::stop_token& give_up) {
    end_any_session(controller);
    auto permit = controller.computer_use_permit->acquire(give_up);
    if (permit) release_left_button(controller, *permit);
    release_held_input(controller);
    return permit.has_value();
}

}  // namespace tovrel::computer_use
