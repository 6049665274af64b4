#pragma once
// One action carried out and answered: the pause gate, the HUD label, the checks of its
// arguments in a fixed order, the one call of the desktop driver and the summary the agent
// reads; and the runner around it, which takes the permit, honours a stop and lets go of a held
// button.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "computer_use/computer_use.hpp"

namespace tovrel::computer_use {

/// The success of one action: its summary and, for a screenshot only, the image.
struct ActionOutcome {
    std::string output;
    std::optional<ScreenshotImage> image;
};

/// "Paused by user. Click Resume on the Tovrel bar to continue."
std::string paused_text();

/// The HUD label of an action: one of the program's fixed texts, never the agent's.
std::string_view action_label(const ComputerAction& action);

/// "Screenshot captured (WxHpx)." with the image attached.
ActionOutcome screenshot_result(ScreenshotImage image);

/// Carries out one action. The caller holds the permit.
std::expected<ActionOutcome, ComputerUseError> execute_action(
    const ComputerAction& action, const ComputerUseController& controller,
    const SessionToken& token);

/// What COMPUTER_USE_RESULT carries for one action: `output` or `error`, never both.
struct ActionResult {
    std::optional<std::string> output;
    std::optional<std::string> error;
    std::optional<ScreenshotImage> image;
};

/// Runs one action under the permit, as queued when `stop_generation` was `captured_generation`:
/// a stop before it could run answers the stop sentence without touching the desktop; after
/// it, a stop or pause lets go of a held left button before the permit is given back. An
/// exception inside the action becomes its error. `refuse_all` (the program's exit has begun)
/// answers the stop sentence without running.
ActionResult run_action(const ComputerUseController& controller, const ComputerAction& action,
                        std::uint64_t captured_generation, bool refuse_all = false);

}  // namespace tovrel::computer_use
