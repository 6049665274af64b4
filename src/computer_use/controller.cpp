#include "computer_use/computer_use.hpp"

namespace tovrel::computer_use {

ComputerUseController new_computer_use_controller(runtime::TaskPool& pool) {
    auto overlay = std::make_shared<computer_use_overlay::OverlayController>();
    auto backend = std::make_shared<WindowsBackend>();
    backend->overlay = overlay;
    return ComputerUseController{std::move(backend),
                                 std::move(overlay),
                                 std::make_shared<runtime::FifoSemaphore>(1),
                                 std::make_shared<std::atomic<std::uint64_t>>(0),
                                 std::make_shared<std::atomic<bool>>(false),
                                 std::make_shared<SessionSignal>(),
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
    raise_stop_generation(controller);
    auto release = [backend = controller.backend] { backend->left_button_held.store(false); };
    if (auto permit = controller.computer_use_permit->try_acquire()) {
        release();
        return true;
    }
    // An action holds the permit: it sees the new generation and gives up, then the button is
    // let go, without the caller (often the main thread) waiting for it.
    controller.pool->spawn_blocking(
        [permit_lane = controller.computer_use_permit, release = std::move(release)] {
            if (auto permit = permit_lane->acquire()) release();
        });
    return true;
}

void end_any_session(const ComputerUseController& controller) {
    (void)controller.overlay->end_session_if_current(std::nullopt);
    raise_stop_generation(controller);
}

void release_left_button(const ComputerUseController& controller,
                         const runtime::FifoSemaphore::Permit& permit) {
    (void)permit;
    controller.backend->left_button_held.store(false);
}

void release_held_input(const ComputerUseController& controller) {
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
