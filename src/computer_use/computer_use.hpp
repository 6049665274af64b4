#pragma once
// Desktop control: the controller shared through `AppState`. The actions themselves (clicks,
// typing, screenshots) come with their own work; what exists here is what ending a session
// needs: the overlay, the held-button flag, the one-permit lane and the stop generation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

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
    /// Runs the release of a held button that has to wait for the permit.
    runtime::TaskPool* pool = nullptr;
};

ComputerUseController new_computer_use_controller(runtime::TaskPool& pool);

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

/// Ends desktop control before a stop: ends whatever session is active, raises
/// `stop_generation` whether or not one was, and lets go of a held left button under the
/// permit. The wait for the permit ends when `give_up` is requested; false when it did, and
/// the button is then left to the action that holds the permit.
bool end_any_session_and_release(const ComputerUseController& controller,
                                 const std::stop_token& give_up);

/// One desktop action of the agent. Only its tag is read so far: carrying actions out comes
/// with the desktop-control work, and until then every action is answered with
/// `kDesktopControlUnavailable`.
struct ComputerAction {
    std::string tag;
    nlohmann::json value;
};

/// The 17 action tags, in their fixed order.
inline constexpr std::string_view kComputerActionTags[] = {"screenshot",
                                                           "cursor_position",
                                                           "key",
                                                           "hold_key",
                                                           "type",
                                                           "mouse_move",
                                                           "left_click",
                                                           "right_click",
                                                           "middle_click",
                                                           "double_click",
                                                           "triple_click",
                                                           "left_click_drag",
                                                           "left_mouse_down",
                                                           "left_mouse_up",
                                                           "scroll",
                                                           "wait",
                                                           "zoom"};

inline constexpr std::string_view kDesktopControlUnavailable =
    "desktop control is not available in this build of Tovrel yet";
inline constexpr std::string_view kStoppedByUser =
    "Stopped by user. Tovrel ended desktop control immediately.";

/// Reads the tag of an action given as an object (member "action") or an array (first
/// element). The error is one sentence naming what is wrong.
std::expected<ComputerAction, std::string> decode_computer_action(nlohmann::json value);

}  // namespace tovrel::computer_use
