#include "computer_use/computer_use.hpp"

namespace tovrel::computer_use {

ComputerUseController new_computer_use_controller() {
    auto overlay = std::make_shared<computer_use_overlay::OverlayController>();
    auto backend = std::make_shared<WindowsBackend>();
    backend->overlay = overlay;
    return ComputerUseController{std::move(backend), std::move(overlay),
                                 std::make_shared<runtime::FifoSemaphore>(1),
                                 std::make_shared<std::atomic<std::uint64_t>>(0)};
}

void end_session(const ComputerUseController& controller,
                 const std::optional<std::string>& session_id) {
    if (!controller.overlay->end_session_if_current(session_id)) return;
    controller.stop_generation->fetch_add(1);
    auto release = [backend = controller.backend] { backend->left_button_held.store(false); };
    if (auto permit = controller.computer_use_permit->try_acquire()) {
        release();
        return;
    }
    // An action holds the permit: it sees the new generation and gives up, then the button is
    // let go, without the caller (often the main thread) waiting for it.
    runtime::process_pool().spawn_blocking(
        [permit_lane = controller.computer_use_permit, release = std::move(release)] {
            if (auto permit = permit_lane->acquire()) release();
        });
}

}  // namespace tovrel::computer_use
