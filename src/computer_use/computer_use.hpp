#pragma once
// Desktop control: the agent's actions, the synthetic input and waits they are made of, and the
// controller shared through `AppState` (the overlay, the held-button flag, the one-permit lane,
// the stop generation and the pause flag).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <string_view>

#include "base/runtime.hpp"
#include "computer_use/action.hpp"   // IWYU pragma: export
#include "computer_use/error.hpp"    // IWYU pragma: export
#include "computer_use/input.hpp"    // IWYU pragma: export
#include "computer_use/keys.hpp"     // IWYU pragma: export
#include "computer_use/session.hpp"  // IWYU pragma: export
#include "computer_use_overlay/computer_use_overlay.hpp"

namespace tovrel::computer_use {

/// What the controller drives on the desktop.
struct WindowsBackend {
    std::shared_ptr<computer_use_overlay::OverlayController> overlay;
    /// True while an action holds the left mouse button down.
    std::atomic<bool> left_button_held{false};
    /// The desktop's synthetic input, given by the composition root before any action runs;
    /// none where the program has no desktop to drive.
    std::shared_ptr<platform::InputPort> input;

    /// When this backend holds the left button, sends one release and clears the flag once it
    /// was accepted (a refusal keeps it, so the next release tries again). The caller holds the
    /// permit.
    void release_left_button_now();
};

struct ComputerUseController {
    std::shared_ptr<WindowsBackend> backend;
    std::shared_ptr<computer_use_overlay::OverlayController> overlay;
    /// One action at a time touches the mouse and keyboard.
    std::shared_ptr<runtime::FifoSemaphore> computer_use_permit;
    /// Raised whenever a session ends; queued and running actions give up when it has moved.
    std::shared_ptr<std::atomic<std::uint64_t>> stop_generation;
    /// Set while the user has paused the agent; only observing actions run then.
    std::shared_ptr<std::atomic<bool>> session_paused;
    /// Notified on every raise of `stop_generation` and every pause toggle.
    std::shared_ptr<SessionSignal> session_signal;
    /// Runs the release of a held button that has to wait for the permit.
    runtime::TaskPool* pool = nullptr;
};

/// Builds the controller and registers its pause handler with the overlay: every pause or
/// resume wakes the session's sleepers, and a pause lets go of the held left button under the
/// permit (at once when it is free, else from a task on `pool`).
ComputerUseController new_computer_use_controller(runtime::TaskPool& pool);

/// The deferred releases: each waits for the permit, then lets go of the held left button only
/// when the pause is still on, or when no later session end raised `stop_generation` past
/// `generation` (that end has its own release).
void release_after_pause(const std::shared_ptr<runtime::FifoSemaphore>& permit,
                         const std::shared_ptr<WindowsBackend>& backend,
                         const std::shared_ptr<std::atomic<bool>>& session_paused);
void release_after_session_end(const std::shared_ptr<runtime::FifoSemaphore>& permit,
                               const std::shared_ptr<WindowsBackend>& backend,
                               const std::shared_ptr<std::atomic<std::uint64_t>>& stop_generation,
                               std::uint64_t generation);

/// Raises `stop_generation` and wakes every action waiting in the session.
void raise_stop_generation(const ComputerUseController& controller);
/// Sets or clears the pause and wakes every action waiting in the session.
void set_session_paused(const ComputerUseController& controller, bool paused);
/// The token of an action queued when `stop_generation` was `captured_generation`.
SessionToken session_token(const ComputerUseController& controller,
                           std::uint64_t captured_generation);

/// Ends the session when it matches `session_id` (nullopt matches any). When one ended: hides
/// the overlay, raises `stop_generation` and lets go of a held left button under the permit,
/// from a task when an action holds the permit now. True when a session ended.
bool end_session(const ComputerUseController& controller,
                 const std::optional<std::string>& session_id);

/// The first half of ending desktop control before a stop: ends whatever session is active
/// and raises `stop_generation` whether or not one was.
void end_any_session(const ComputerUseController& controller);
/// The second half: lets go of a held left button. The caller holds `permit`.
void release_left_button(const ComputerUseController& controller,
                         const runtime::FifoSemaphore::Permit& permit);
/// Lets go of every key and button that synthetic input still holds, as the process is about
/// to end and the display would keep them down.
void release_held_input(const ComputerUseController& controller);

/// Ends desktop control before a stop: ends whatever session is active, raises
/// `stop_generation` whether or not one was, and lets go of a held left button under the
/// permit. The wait for the permit ends when `give_up` is requested; false when it did, and
/// the button is then left to the action that holds the permit. Either way every key and
/// button that synthetic input still holds is let go last, since the process is about to end
/// and the display would keep them down.
bool end_any_session_and_release(const ComputerUseController& controller,
                                 const std::stop_token& give_up);

inline constexpr std::string_view kDesktopControlUnavailable =
    "desktop control is not available in this build of Tovrel yet";

}  // namespace tovrel::computer_use
