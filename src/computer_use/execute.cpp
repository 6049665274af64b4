/*
 * Runs one computer action and turns what happened into a result of text, error or image.
 * run_action checks for a stop, takes the permit and calls execute_action, which refuses input
 * during a pause, sets the overlay label and visits the action with Executor. The handlers check
 * points, keys, durations and amounts before they drive the desktop, so an action rejected there
 * sends no input. run_action turns exceptions into errors and, after a stop or pause, has the
 * driver release the left button.
 */
#include <exception>

#include <fmt/format.h>

#include "base/text.hpp"
#include "computer_use/execute.hpp"

namespace tovrel::computer_use {

namespace {

using platform::MouseButton;

std::string seconds_text(double seconds) {
    return text::format_f64(seconds, {.whole_with_fraction = false, .exponent_when_far = false});
}

std::string_view direction_word(ScrollDirection direction) {
    switch (direction) {
        case ScrollDirection::Up:
            return "up";
        case ScrollDirection::Down:
            return "down";
        case ScrollDirection::Left:
            return "left";
        case ScrollDirection::Right:
            return "right";
    }
    return "up";
}

using Outcome = std::expected<ActionOutcome, ComputerUseError>;

// The caller formats the text whether or not the step worked, so it is dropped when the step
// failed. A success made here carries no image.
Outcome summary(const ActionStep& step, std::string text) {
    if (!step) return std::unexpected(step.error());
    return ActionOutcome{std::move(text), std::nullopt};
}

// Measures the screen and checks the point against it.
std::expected<void, ComputerUseError> check_point(DesktopDriver& desktop, Point p) {
    // display_size gives the screenshot's size, not the raw screen's, so the point is judged in
    // the scale of the image the agent was shown.
    auto size = desktop.display_size();
    if (!size) return std::unexpected(size.error());
    return check_coordinates(p.x, p.y, *size);
}

Modifiers modifiers_of(const std::optional<std::string>& text) {
    return text ? parse_click_modifiers(*text) : Modifiers{};
}

// One call operator per action type, picked by std::visit; an action type that none accepts fails
// to compile. It holds references and a view, so it must not outlive the execute_action call that
// builds it.
struct Executor {
    const ComputerUseController& controller;
    const SessionToken& token;
    std::string_view label;

    DesktopDriver& desktop() const { return *controller.desktop; }

    Outcome operator()(const action::Screenshot&) const {
        auto image = desktop().screenshot();
        if (!image) return std::unexpected(image.error());
        return screenshot_result(std::move(*image));
    }
    Outcome operator()(const action::CursorPosition&) const {
        auto at = desktop().cursor_position();
        if (!at) return std::unexpected(at.error());
        return ActionOutcome{fmt::format("Cursor at ({}, {})", at->x, at->y), std::nullopt};
    }
    Outcome operator()(const action::Key& a) const {
        // Parsed here just to reject a bad combination before the overlay moves; the driver parses
        // the text again when it presses the key.
        if (auto spec = parse_key_combination(a.text); !spec) return std::unexpected(spec.error());
        label_at_cursor(controller, std::string(label));
        return summary(desktop().key(a.text), fmt::format("Pressed key '{}'.", a.text));
    }
    Outcome operator()(const action::HoldKey& a) const {
        if (auto spec = parse_key_combination(a.text); !spec) return std::unexpected(spec.error());
        // Both the combination and the duration are checked before the key goes down. The sentence
        // at the end gives the requested seconds, not a measured time.
        auto duration = validate_duration(a.duration);
        if (!duration) return std::unexpected(duration.error());
        label_at_cursor(controller, std::string(label));
        return summary(desktop().hold_key_in_session(a.text, *duration, token),
                       fmt::format("Held key '{}' for {}s.", a.text, seconds_text(a.duration)));
    }
    Outcome operator()(const action::Type& a) const {
        const std::size_t count = text::count_scalars(a.text);
        label_at_cursor(controller, std::string(label));
        return summary(desktop().type_in_session(a.text, token),
                       fmt::format("Typed {} character(s).", count));
    }
    Outcome operator()(const action::MouseMove& a) const {
        const Point p = a.coordinate;
        // A point outside the screenshot is an error here, whereas the driver by itself would
        // clamp it to the nearest edge.
        if (auto ok = check_point(desktop(), p); !ok) return std::unexpected(ok.error());
        point_overlay_at(controller, p.x, p.y, std::string(label));
        return summary(desktop().mouse_move(p.x, p.y),
                       fmt::format("Moved cursor to ({}, {}).", p.x, p.y));
    }
    template <int Tag>
    Outcome operator()(const action::Click<Tag>& a) const {
        const Point p = a.coordinate;
        if (auto ok = check_point(desktop(), p); !ok) return std::unexpected(ok.error());
        const Modifiers modifiers = modifiers_of(a.text);
        point_overlay_at(controller, p.x, p.y, std::string(label));
        MouseButton button = MouseButton::Left;
        std::uint8_t count = 1;
        std::string text;
        // The tag settles button and count at compile time. The last branch takes whatever is
        // left, so a new click type needs a branch of its own or it would click three times.
        if constexpr (std::is_same_v<action::Click<Tag>, action::LeftClick>) {
            text = fmt::format("Clicked left at ({}, {}).", p.x, p.y);
        } else if constexpr (std::is_same_v<action::Click<Tag>, action::RightClick>) {
            button = MouseButton::Right;
            text = fmt::format("Clicked right at ({}, {}).", p.x, p.y);
        } else if constexpr (std::is_same_v<action::Click<Tag>, action::MiddleClick>) {
            button = MouseButton::Middle;
            text = fmt::format("Clicked middle at ({}, {}).", p.x, p.y);
        } else if constexpr (std::is_same_v<action::Click<Tag>, action::DoubleClick>) {
            count = 2;
            text = fmt::format("Double-clicked at ({}, {}).", p.x, p.y);
        } else {
            count = 3;
            text = fmt::format("Triple-clicked at ({}, {}).", p.x, p.y);
        }
        return summary(desktop().click_in_session(button, count, p.x, p.y, modifiers, token),
                       std::move(text));
    }
    Outcome operator()(const action::LeftClickDrag& a) const {
        const Point s = a.start_coordinate;
        const Point e = a.coordinate;
        // One measurement serves both ends, so they are judged against the same size, and a bad
        // end point is refused before the button goes down.
        auto size = desktop().display_size();
        if (!size) return std::unexpected(size.error());
        if (auto ok = check_coordinates(s.x, s.y, *size); !ok) return std::unexpected(ok.error());
        if (auto ok = check_coordinates(e.x, e.y, *size); !ok) return std::unexpected(ok.error());
        const Modifiers modifiers = modifiers_of(a.text);
        point_overlay_at(controller, s.x, s.y, std::string(label));
        auto dragged = desktop().drag_in_session(s.x, s.y, e.x, e.y, modifiers, token);
        if (!dragged) return std::unexpected(dragged.error());
        point_overlay_at(controller, e.x, e.y, std::string(label));
        return ActionOutcome{fmt::format("Dragged from ({}, {}) to ({}, {}).", s.x, s.y, e.x, e.y),
                             std::nullopt};
    }
    Outcome operator()(const action::LeftMouseDown& a) const {
        const Point p = a.coordinate;
        if (auto ok = check_point(desktop(), p); !ok) return std::unexpected(ok.error());
        point_overlay_at(controller, p.x, p.y, std::string(label));
        // The button stays down after this action. A later left_mouse_up lets it go, or run_action
        // does after a stop or pause.
        return summary(desktop().left_mouse_down(p.x, p.y),
                       fmt::format("Pressed left mouse button at ({}, {}).", p.x, p.y));
    }
    Outcome operator()(const action::LeftMouseUp& a) const {
        const Point p = a.coordinate;
        if (auto ok = check_point(desktop(), p); !ok) return std::unexpected(ok.error());
        point_overlay_at(controller, p.x, p.y, std::string(label));
        return summary(desktop().left_mouse_up(p.x, p.y),
                       fmt::format("Released left mouse button at ({}, {}).", p.x, p.y));
    }
    Outcome operator()(const action::Scroll& a) const {
        const Point p = a.coordinate;
        if (auto ok = check_point(desktop(), p); !ok) return std::unexpected(ok.error());
        // Checked before the overlay moves. The amount counts wheel steps, not pixels: 3 becomes
        // three times kWheelDelta in the driver.
        auto amount = validate_scroll_amount(a.scroll_amount);
        if (!amount) return std::unexpected(amount.error());
        const Modifiers modifiers = modifiers_of(a.text);
        point_overlay_at(controller, p.x, p.y, std::string(label));
        return summary(desktop().scroll(p.x, p.y, a.scroll_direction, *amount, modifiers),
                       fmt::format("Scrolled {} by {} at ({}, {}).",
                                   direction_word(a.scroll_direction), *amount, p.x, p.y));
    }
    Outcome operator()(const action::Wait& a) const {
        auto duration = validate_duration(a.duration);
        if (!duration) return std::unexpected(duration.error());
        // The label set by execute_action stays up while the sleep runs. An interrupted sleep
        // comes back as an error, not as a shorter wait.
        return summary(desktop().wait_in_session(*duration, token),
                       fmt::format("Waited {}s.", seconds_text(a.duration)));
    }
    Outcome operator()(const action::Zoom& a) const {
        auto zoomed = desktop().zoom(a.region);
        if (!zoomed) return std::unexpected(zoomed.error());
        return ActionOutcome{"Zoomed.", std::nullopt};
    }
};

}  // namespace

std::string paused_text() {
    return std::string(kPausedByUser);
}

std::string_view action_label(const ComputerAction& action) {
    // The entries follow the order of the alternatives in ComputerAction. The assertion below
    // catches a wrong number of labels but not two swapped ones, so a new action needs its label
    // at the matching position.
    static constexpr std::string_view kLabels[] = {
        "Capturing screen...",  // screenshot
        "Checking cursor...",   // cursor_position
        "Pressing key...",      // key
        "Pressing key...",      // hold_key
        "Typing...",            // type
        "Moving cursor...",     // mouse_move
        "Clicking...",          // left_click
        "Clicking...",          // right_click
        "Clicking...",          // middle_click
        "Double-clicking...",   // double_click
        "Double-clicking...",   // triple_click
        "Dragging...",          // left_click_drag
        "Clicking...",          // left_mouse_down
        "Clicking...",          // left_mouse_up
        "Scrolling...",         // scroll
        "Waiting...",           // wait
        "Capturing screen...",  // zoom
    };
    static_assert(std::size(kLabels) == std::variant_size_v<ComputerAction>);
    return kLabels[action.index()];
}

ActionOutcome screenshot_result(ScreenshotImage image) {
    // Formatted before the image is moved into the outcome, since the sizes are read from it.
    std::string text = fmt::format("Screenshot captured ({}x{}px).", image.width, image.height);
    return ActionOutcome{std::move(text), std::move(image)};
}

std::expected<ActionOutcome, ComputerUseError> execute_action(
    const ComputerAction& action, const ComputerUseController& controller,
    const SessionToken& token) {
    // Screenshots and cursor reads go ahead during a pause; every other action, waiting included,
    // is refused.
    const bool observing = std::holds_alternative<action::Screenshot>(action) ||
                           std::holds_alternative<action::CursorPosition>(action);
    if (!observing && controller.session_paused->load()) {
        return std::unexpected(ComputerUseError::interrupted(paused_text()));
    }
    const std::string_view label = action_label(action);
    controller.overlay->set_label(std::string(label));
    return std::visit(Executor{controller, token, label}, action);
}

ActionResult run_action(const ComputerUseController& controller, const ComputerAction& action,
                        std::uint64_t captured_generation, bool refuse_all) {
    const SessionToken token = session_token(controller, captured_generation);
    // The same answer serves every refusal: no output, no image, and the stop sentence after the
    // prefix "interrupted: ".
    const auto stopped = [] {
        return ActionResult{std::nullopt,
                            ComputerUseError::interrupted(std::string(kStoppedByUser)).text(),
                            std::nullopt};
    };
    // No input once the program is on its way out, and none for an action queued before a stop.
    if (refuse_all || controller.stop_generation->load() != captured_generation) return stopped();
    auto permit = controller.computer_use_permit->acquire();
    // Acquiring may wait, and a stop can arrive meanwhile, so the generation is compared again. A
    // failed acquire is reported as a stop too.
    if (!permit || controller.stop_generation->load() != captured_generation) return stopped();

    ActionResult result;
    // Whatever an action throws becomes a backend error, so the caller still gets a result.
    try {
        auto outcome = execute_action(action, controller, token);
        if (outcome) {
            result.output = std::move(outcome->output);
            result.image = std::move(outcome->image);
        } else {
            result.error = outcome.error().text();
        }
    } catch (const std::exception& e) {
        // The action's guards have let go of what it pressed while the exception left it.
        result.error = ComputerUseError::backend(e.what()).text();
    } catch (...) {
        result.error = ComputerUseError::backend("unknown failure").text();
    }
    // Covers a button left down by an earlier left_mouse_down, which no guard holds. This runs
    // while the permit is still held, and also after a screenshot taken during a pause.
    if (controller.stop_generation->load() != captured_generation ||
        controller.session_paused->load()) {
        controller.desktop->release_left_button_now();
    }
    return result;  // the permit goes back before the caller sends the result
}

}  // namespace tovrel::computer_use
