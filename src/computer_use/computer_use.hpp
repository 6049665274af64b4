#pragma once
// Desktop control: the agent's actions, the synthetic input and waits they are made of, and the
// controller the composition root keeps (the overlay, the held-button flag, the one-permit lane,
// the stop generation and the pause flag), through which every action comes in.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <string_view>

#include "base/runtime.hpp"
#include "computer_use/action.hpp"        // IWYU pragma: export
#include "computer_use/action_queue.hpp"  // IWYU pragma: export
#include "computer_use/error.hpp"         // IWYU pragma: export
#include "computer_use/input.hpp"         // IWYU pragma: export
#include "computer_use/keys.hpp"          // IWYU pragma: export
#include "computer_use/screenshot.hpp"    // IWYU pragma: export
#include "computer_use/session.hpp"       // IWYU pragma: export
#include "computer_use_overlay/computer_use_overlay.hpp"

namespace tovrel::computer_use {

using ActionStep = std::expected<void, ComputerUseError>;

/// The desktop the actions drive, chosen by the composition root.
struct DesktopPorts {
    std::shared_ptr<platform::InputPort> input = {};
    std::shared_ptr<platform::ScreenPort> screen = {};
};

/// The desktop's synthetic input and screenshots, as the actions drive them. Every operation
/// works in the screenshot space and maps to the screen at the moment of use. The ones that may
/// take a while ask the session's token and give up as soon as it reports a stop or pause.
struct DesktopDriver {
    /// `input` and `screen` are none where the program has no desktop to drive: every input is
    /// then refused and every screen read reports the display unavailable.
    DesktopDriver(runtime::Clock& pacing, DesktopPorts ports)
        : input(std::move(ports.input)), screen(std::move(ports.screen)), clock(&pacing) {}

    std::shared_ptr<computer_use_overlay::OverlayController> overlay;
    /// True while an action holds the left mouse button down.
    std::atomic<bool> left_button_held{false};
    const std::shared_ptr<platform::InputPort> input;
    const std::shared_ptr<platform::ScreenPort> screen;
    /// Paces the clicks, the drag's steps, holds and waits.
    runtime::Clock* clock;
    /// Kept between screenshots; a screenshot that finds it busy works in a scratch of its own.
    std::mutex screenshot_scratch_lock;
    ScreenshotScratch screenshot_scratch;

    /// The screenshot size, (0, 0) without a display.
    Size screenshot_size();
    /// The screenshot size, or DisplayUnavailable.
    std::expected<Size, ComputerUseError> display_size();
    std::expected<ScreenshotImage, ComputerUseError> screenshot();
    /// The pointer in the screenshot space.
    std::expected<Point, ComputerUseError> cursor_position();

    ActionStep mouse_move(std::int32_t x, std::int32_t y);
    ActionStep left_mouse_down(std::int32_t x, std::int32_t y);
    /// Releases whether or not this driver pressed the button.
    ActionStep left_mouse_up(std::int32_t x, std::int32_t y);
    /// All the notches go in one wheel event.
    ActionStep scroll(std::int32_t x, std::int32_t y, ScrollDirection direction,
                      std::uint32_t amount, Modifiers modifiers);
    ActionStep key(std::string_view text);
    ActionStep zoom(const std::array<std::int32_t, 4>& region);

    /// When this driver holds the left button, sends one release and clears the flag once it
    /// was accepted (a refusal keeps it, so the next release tries again). The caller holds the
    /// permit.
    void release_left_button_now();

    /// `count` 0 clicks once and above 3 three times; clicks are 30 ms apart.
    ActionStep click_in_session(platform::MouseButton button, std::uint8_t count, std::int32_t x,
                                std::int32_t y, Modifiers modifiers, const SessionToken& token);
    /// Tab, line feed and carriage return (with a line feed after it) are keys; the rest is
    /// typed as text.
    ActionStep type_in_session(std::string_view text, const SessionToken& token);
    /// Presses at the start, moves in ten steps 12 ms apart, releases at the end.
    ActionStep drag_in_session(std::int32_t sx, std::int32_t sy, std::int32_t ex, std::int32_t ey,
                               Modifiers modifiers, const SessionToken& token);
    ActionStep hold_key_in_session(std::string_view text, std::chrono::nanoseconds duration,
                                   const SessionToken& token);
    ActionStep wait_in_session(std::chrono::nanoseconds duration, const SessionToken& token);

    /// The screen pixel of a screenshot point; none without a display.
    std::optional<Point> screenshot_to_screen(std::int32_t x, std::int32_t y);
    /// The pointer in screen pixels; none when it cannot be read.
    std::optional<Point> cursor_screen_position();

  private:
    platform::InputPort& input_port();
    platform::ScreenPort& screen_port();
    ActionStep press_button_at(std::int32_t x, std::int32_t y, bool down);
};

/// The largest `scroll_amount` an action may ask for.
inline constexpr std::uint32_t kMaxScrollAmount = 10000;
/// The amount, or Backend naming it and the maximum.
std::expected<std::uint32_t, ComputerUseError> validate_scroll_amount(std::uint32_t amount);

struct ComputerUseController {
    /// Builds the controller on the desktop's ports and registers its pause handler with the
    /// overlay: every pause or resume wakes the session's sleepers, and a pause lets go of the
    /// held left button under the permit (at once when it is free, else from a task on `pool`).
    /// `clock` paces the actions and bounds the overlay's waits; it and `pool` outlive the
    /// controller and every copy of it.
    ComputerUseController(runtime::Clock& clock, runtime::TaskPool& pool,
                          DesktopPorts desktop = {});

    /// The one way in of an agent's action, as it came from the relay: decodes it, queues it on
    /// `run` behind the permit (or has `run` refuse it when too many wait), runs it in its turn
    /// and answers `request_id` through `answers` with exactly one result. An action that
    /// cannot be decoded is answered at once through `answers.send` and never queued.
    void take_action(std::string request_id, const nlohmann::json& action, ActionQueue& run,
                     ActionAnswers answers) const;

    std::shared_ptr<DesktopDriver> desktop;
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

/// The deferred releases: each waits for the permit, then lets go of the held left button only
/// when the pause is still on, or when no later session end raised `stop_generation` past
/// `generation` (that end has its own release).
void release_after_pause(const std::shared_ptr<runtime::FifoSemaphore>& permit,
                         const std::shared_ptr<DesktopDriver>& desktop,
                         const std::shared_ptr<std::atomic<bool>>& session_paused);
void release_after_session_end(const std::shared_ptr<runtime::FifoSemaphore>& permit,
                               const std::shared_ptr<DesktopDriver>& desktop,
                               const std::shared_ptr<std::atomic<std::uint64_t>>& stop_generation,
                               std::uint64_t generation);

/// Shows `label` with the pointer marker at the cursor, or the label alone when the cursor
/// cannot be read.
void label_at_cursor(const ComputerUseController& controller, std::string label);
/// Shows `label` with the pointer marker at the screenshot point (x, y), or the label alone
/// without a display.
void point_overlay_at(const ComputerUseController& controller, std::int32_t x, std::int32_t y,
                      std::string label);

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
/// Lets go of every key and button that synthetic input still holds and gives back what it
/// borrowed, as the process is about to end and the display would keep them; no synthetic
/// input is sent after it.
void release_held_input(const ComputerUseController& controller);
/// Lets go of every key and button that synthetic input still holds, and keeps it usable: for a
/// stop the program may come back from, such as an installer that could not start.
void let_go_of_held_input(const ComputerUseController& controller);

/// Ends desktop control before a stop: ends whatever session is active, raises
/// `stop_generation` whether or not one was, and lets go of a held left button under the
/// permit. The wait for the permit ends when `give_up` is requested; false when it did, and
/// the button is then left to the action that holds the permit. Either way every key and
/// button that synthetic input still holds is let go last, since the process is about to end
/// and the display would keep them down.
bool end_any_session_and_release(const ComputerUseController& controller,
                                 const std::stop_token& give_up);

}  // namespace tovrel::computer_use
