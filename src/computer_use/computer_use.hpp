#pragma once
// Desktop control: the controller shared through `AppState`. The actions themselves (clicks,
// typing, screenshots) come with their own work; what exists here is what ending a session
// needs: the overlay, the held-button flag, the one-permit lane and the stop generation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "computer_use_overlay/computer_use_overlay.hpp"

namespace tovrel::computer_use {

/// What the controller drives on the desktop.
struct WindowsBackend {
    std::shared_ptr<computer_use_overlay::OverlayController> overlay;
    /// True while an action holds the left mouse button down.
    std::atomic<bool> left_button_held{false};
};

struct ComputerUseController {
    std::shared_ptr<WindowsBackend> backend;
    std::shared_ptr<computer_use_overlay::OverlayController> overlay;
    /// One action at a time touches the mouse and keyboard.
    std::shared_ptr<runtime::FifoSemaphore> computer_use_permit;
    /// Raised whenever a session ends; queued and running actions give up when it has moved.
    std::shared_ptr<std::atomic<std::uint64_t>> stop_generation;
};

ComputerUseController new_computer_use_controller();

/// Ends the session when it matches `session_id` (nullopt matches any). When one ended: hides
/// the overlay, raises `stop_generation` and lets go of a held left button under the permit,
/// from a task when an action holds the permit now.
void end_session(const ComputerUseController& controller,
                 const std::optional<std::string>& session_id);

}  // namespace tovrel::computer_use
