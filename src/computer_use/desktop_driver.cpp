/*
 * Carries out mouse, keyboard, scroll, drag and screenshot requests through an input port and a
 * screen port, with fallback ports that refuse when either is absent. Callers give points in
 * screenshot pixels, and move_mouse_to maps them to the screen before a button is pressed or the
 * wheel turned. Guard objects hold modifiers, held keys and a dragged button, so a failure or
 * interruption part way lets go of them in reverse order. The session methods check their token
 * between steps and in their sleeps, while left_button_held remembers a button that stays down
 * between calls.
 */
#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "computer_use/computer_use.hpp"

namespace tovrel::computer_use {

namespace {

using namespace std::chrono_literals;
using platform::MouseButton;

constexpr auto kClickGap = 30ms;
constexpr auto kDragStep = 12ms;
// Ten steps of 12 ms make about 120 ms of sleep in a drag. The divisor in drag_in_session is a
// literal 10.0, so the two must change together.
constexpr int kDragSteps = 10;
constexpr std::string_view kDraggingLabel = "Dragging...";

// Stand-ins for a program without a desktop: every input is refused and no screen is there.
class NoInput final : public platform::InputPort {
  public:
    std::uint32_t send(std::span<const InputEvent>) override { return 0; }
    void release_all_held() override {}
    std::string refusal_sentence() const override { return "no desktop to send input to"; }
};

class NoScreen final : public platform::ScreenPort {
  public:
    platform::ScreenSize primary_size() override { return {}; }
    std::expected<platform::ScreenPoint, std::string> cursor_position() override {
        return std::unexpected("no desktop");
    }
    std::expected<platform::ScreenFrame, std::string> capture() override {
        return std::unexpected("no desktop");
    }
    std::string unavailable_sentence() const override {
        return "no desktop display is connected to this program";
    }
};

InputEvent button_event(MouseButton button, bool down) {
    return down ? InputEvent::button_down(button) : InputEvent::button_up(button);
}

// Both events go in one send_inputs call, so no token check or sleep of this driver falls between
// press and release.
ActionStep send_pair(InputPort& port, InputEvent first, InputEvent second) {
    const InputEvent pair[] = {first, second};
    return send_inputs(port, pair);
}

ActionStep send_one(InputPort& port, InputEvent event) {
    return send_inputs(port, std::span(&event, 1));
}

// NaN is sorted out first, since it fails both comparisons and converting it to an integer is
// undefined behaviour, as it is for a value out of range.
std::int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (v >= std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

struct ParsedKey {
    MappedKey mapped;
    Modifiers modifiers;
};

// Parsing and mapping both finish before anything is pressed. A key that needs Shift adds it to
// the modifiers even when the text did not name it.
std::expected<ParsedKey, ComputerUseError> parse_and_map(std::string_view text) {
    auto spec = parse_key_combination(text);
    if (!spec) return std::unexpected(spec.error());
    auto mapped = virtual_key_for(spec->key);
    if (!mapped) return std::unexpected(mapped.error());
    Modifiers modifiers = spec->modifiers;
    if (mapped->needs_shift) modifiers.shift = true;
    return ParsedKey{*mapped, modifiers};
}

// The overlay lets an action's input through for as long as the guard lives; the session is
// asked before and after, so that a stop or pause on the way in sends nothing.
std::expected<computer_use_overlay::ActivityGuard, ComputerUseError> begin_live_activity(
    computer_use_overlay::OverlayController& overlay, const SessionToken& token) {
    if (auto live = session_interruption(token); !live) return std::unexpected(live.error());
    auto activity = overlay.begin_activity();
    if (auto live = session_interruption(token); !live) return std::unexpected(live.error());
    return activity;
}

// A key combination with its modifiers down, its key not yet: destroyed, it lets the modifiers
// go, newest first.
struct Chord {
    MappedKey key;
    HeldKeysGuard modifiers;
};

std::expected<Chord, ComputerUseError> press_modifiers_of(InputPort& port, std::string_view text) {
    auto parsed = parse_and_map(text);
    if (!parsed) return std::unexpected(parsed.error());
    auto held = press_modifiers(port, parsed->modifiers);
    if (!held) return std::unexpected(held.error());
    // The guard moves into the chord, so the modifiers stay down until the caller's chord goes out
    // of scope.
    return Chord{parsed->mapped, std::move(*held)};
}

}  // namespace

std::expected<std::uint32_t, ComputerUseError> validate_scroll_amount(std::uint32_t amount) {
    if (amount > kMaxScrollAmount) {
        return std::unexpected(ComputerUseError::backend(
            fmt::format("invalid scroll_amount {}: maximum is {}", amount, kMaxScrollAmount)));
    }
    return amount;
}

// A null input falls back to one shared NoInput, so the methods here need no null check and an
// absent desktop shows up as refused input.
platform::InputPort& DesktopDriver::input_port() {
    static NoInput none;
    return input ? *input : none;
}

platform::ScreenPort& DesktopDriver::screen_port() {
    static NoScreen none;
    return screen ? *screen : none;
}

Size DesktopDriver::screenshot_size() {
    auto size = screen_size(screen_port());
    if (!size) return {};
    return screenshot_dimensions(size->width, size->height);
}

std::expected<Size, ComputerUseError> DesktopDriver::display_size() {
    auto size = screen_size(screen_port());
    if (!size) return std::unexpected(size.error());
    return screenshot_dimensions(size->width, size->height);
}

std::expected<ScreenshotImage, ComputerUseError> DesktopDriver::screenshot() {
    try {
        // The scratch buffer is shared, so just one capture at a time may use it. A second one
        // running meanwhile does not wait but captures without it. The lock lasts until the
        // capture has returned.
        std::unique_lock lock(screenshot_scratch_lock, std::try_to_lock);
        if (lock.owns_lock()) return capture_primary_display(screen_port(), screenshot_scratch);
        return capture_primary_display(screen_port());
    } catch (const std::exception& e) {
        return std::unexpected(
            ComputerUseError::backend(std::string("screenshot task failed: ") + e.what()));
    }
}

// The port reports screen pixels; the answer is scaled to screenshot pixels, the scale that
// mouse_move takes, so it can be passed back in.
std::expected<Point, ComputerUseError> DesktopDriver::cursor_position() {
    auto& port = screen_port();
    auto size = screen_size(port);
    if (!size) return std::unexpected(size.error());
    auto at = port.cursor_position();
    if (!at) {
        return std::unexpected(ComputerUseError::display_unavailable(
            fmt::format("{} ({})", port.unavailable_sentence(), at.error())));
    }
    return screen_to_screenshot(at->x, at->y, *size,
                                screenshot_dimensions(size->width, size->height));
}

ActionStep DesktopDriver::mouse_move(std::int32_t x, std::int32_t y) {
    return move_mouse_to(screen_port(), input_port(), x, y);
}

// The flag changes once the event has been accepted; a failed move or a refused event leaves it as
// it was. No guard releases the button here, because a press has to outlast this call until
// left_mouse_up.
ActionStep DesktopDriver::press_button_at(std::int32_t x, std::int32_t y, bool down) {
    auto activity = overlay->begin_activity();
    if (auto moved = move_mouse_to(screen_port(), input_port(), x, y); !moved) return moved;
    if (auto sent = send_one(input_port(), button_event(MouseButton::Left, down)); !sent) {
        return sent;
    }
    left_button_held.store(down);
    return {};
}

ActionStep DesktopDriver::left_mouse_down(std::int32_t x, std::int32_t y) {
    return press_button_at(x, y, true);
}

ActionStep DesktopDriver::left_mouse_up(std::int32_t x, std::int32_t y) {
    return press_button_at(x, y, false);
}

ActionStep DesktopDriver::click_in_session(MouseButton button, std::uint8_t count, std::int32_t x,
                                           std::int32_t y, Modifiers modifiers,
                                           const SessionToken& token) {
    auto activity = begin_live_activity(*overlay, token);
    if (!activity) return std::unexpected(activity.error());
    auto& port = input_port();
    if (auto moved = move_mouse_to(screen_port(), port, x, y); !moved) return moved;
    auto held = press_modifiers(port, modifiers);
    if (!held) return std::unexpected(held.error());
    // A count of 0 still clicks once, and 5 clicks three times.
    const int clicks = std::clamp<int>(count, 1, 3);
    for (int k = 1; k <= clicks; ++k) {
        if (k > 1) {
            if (auto slept = interruptible_sleep(*clock, kClickGap, token); !slept) return slept;
        }
        if (auto live = session_interruption(token); !live) return live;
        if (auto sent = send_pair(port, button_event(button, true), button_event(button, false));
            !sent) {
            return sent;
        }
    }
    return {};  // the modifiers go up, newest first, then the activity ends
}

ActionStep DesktopDriver::drag_in_session(std::int32_t sx, std::int32_t sy, std::int32_t ex,
                                          std::int32_t ey, Modifiers modifiers,
                                          const SessionToken& token) {
    auto activity = begin_live_activity(*overlay, token);
    if (!activity) return std::unexpected(activity.error());
    auto& port = input_port();
    // With no screen the overlay marker is skipped, and the move_mouse_to below reports the error.
    if (auto start = screenshot_to_screen(sx, sy)) {
        overlay->set_pointer(start->x, start->y, std::string(kDraggingLabel));
    }
    if (auto moved = move_mouse_to(screen_port(), port, sx, sy); !moved) return moved;
    auto held = press_modifiers(port, modifiers);
    if (!held) return std::unexpected(held.error());
    // A press that was refused has nothing to let go of.
    if (auto pressed = send_one(port, InputEvent::button_down(MouseButton::Left)); !pressed) {
        return pressed;
    }
    left_button_held.store(true);
    // Declared after the modifiers, so that on a failure the button goes up before them.
    MouseButtonGuard button(port, left_button_held);
    button.arm();
    for (int k = 1; k <= kDragSteps; ++k) {
        if (auto slept = interruptible_sleep(*clock, kDragStep, token); !slept) return slept;
        if (auto live = session_interruption(token); !live) return live;
        // The last step has t = 1.0 and lands on the end point. From 100 to 200, step 3 has t =
        // 0.3 and gives 130. The difference is taken in 64 bits because that of two 32-bit
        // coordinates can overflow.
        const double t = k / 10.0;
        const std::int32_t px =
            saturate(std::round(static_cast<double>(std::int64_t{ex} - sx) * t + sx));
        const std::int32_t py =
            saturate(std::round(static_cast<double>(std::int64_t{ey} - sy) * t + sy));
        if (auto at = screenshot_to_screen(px, py)) {
            overlay->set_pointer(at->x, at->y, std::string(kDraggingLabel));
        }
        if (auto moved = move_mouse_to(screen_port(), port, px, py); !moved) return moved;
    }
    // From here the release is sent by hand so that its result can be returned. If it is refused,
    // left_button_held stays true.
    button.disarm();
    auto released = send_one(port, InputEvent::button_up(MouseButton::Left));
    if (released) left_button_held.store(false);
    return released;
}

ActionStep DesktopDriver::scroll(std::int32_t x, std::int32_t y, ScrollDirection direction,
                                 std::uint32_t amount, Modifiers modifiers) {
    auto activity = overlay->begin_activity();
    auto& port = input_port();
    if (auto moved = move_mouse_to(screen_port(), port, x, y); !moved) return moved;
    auto held = press_modifiers(port, modifiers);
    if (!held) return std::unexpected(held.error());
    // Multiplied in 64 bits and capped at the 32-bit maximum, so the negation for Down and Left
    // cannot overflow. Up and Right are positive.
    const std::int64_t wide = std::int64_t{amount} * platform::kWheelDelta;
    const auto delta = static_cast<std::int32_t>(
        std::min<std::int64_t>(wide, std::numeric_limits<std::int32_t>::max()));
    switch (direction) {
        case ScrollDirection::Up:
            return send_one(port, InputEvent::wheel(delta));
        case ScrollDirection::Down:
            return send_one(port, InputEvent::wheel(-delta));
        case ScrollDirection::Left:
            return send_one(port, InputEvent::hwheel(-delta));
        case ScrollDirection::Right:
            return send_one(port, InputEvent::hwheel(delta));
    }
    return {};
}

// Ordinary characters gather in pending and are typed in runs, while tabs and line breaks are sent
// as key presses. For "a\r\nb" the loop types a, presses Enter once and leaves b for the final
// call.
ActionStep DesktopDriver::type_in_session(std::string_view text, const SessionToken& token) {
    if (auto live = session_interruption(token); !live) return live;
    auto& port = input_port();
    std::string pending;
    std::size_t offset = 0;
    while (offset < text.size()) {
        if (auto live = session_interruption(token); !live) return live;
        // Before :: the name text finds the namespace, although the parameter of that name hides
        // it elsewhere in this method.
        const auto c = text::decode_utf8_at(text, offset);
        offset += c.size;
        std::uint16_t key = 0;
        if (c.valid && c.scalar == U'\t') {
            key = 0x09;
        } else if (c.valid && (c.scalar == U'\n' || c.scalar == U'\r')) {
            key = 0x0D;
            // A carriage return with a line feed after it is one line break, so the line feed is
            // skipped.
            if (c.scalar == U'\r' && offset < text.size() && text[offset] == '\n') ++offset;
        }
        if (key == 0) {
            // Invalid bytes also come here, with the scalar the decoder gave for them; they never
            // count as a tab or line break.
            text::append_utf8(pending, c.scalar);
            continue;
        }
        // The gathered text has to go out before the key press, or the tab or break would land
        // ahead of it.
        if (auto typed = type_unicode_text(port, pending, token); !typed) return typed;
        pending.clear();
        const InputEvent pair[] = {InputEvent::key_down(key), InputEvent::key_up(key)};
        if (auto sent = send_inputs(port, pair, token); !sent) return sent;
    }
    return type_unicode_text(port, pending, token);
}

// The chord outlives the call in the return statement, so the modifiers go up after the key has
// been pressed and released.
ActionStep DesktopDriver::key(std::string_view text) {
    auto& port = input_port();
    auto chord = press_modifiers_of(port, text);
    if (!chord) return std::unexpected(chord.error());
    const auto& k = chord->key;
    return send_pair(port, InputEvent::key_down(k.virtual_key, k.extended),
                     InputEvent::key_up(k.virtual_key, k.extended));
}

ActionStep DesktopDriver::hold_key_in_session(std::string_view text,
                                              std::chrono::nanoseconds duration,
                                              const SessionToken& token) {
    if (auto live = session_interruption(token); !live) return live;
    auto& port = input_port();
    auto chord = press_modifiers_of(port, text);
    if (!chord) return std::unexpected(chord.error());
    const auto& k = chord->key;
    if (auto down = send_one(port, InputEvent::key_down(k.virtual_key, k.extended)); !down) {
        return down;
    }
    // The guard covers the sleep: should it throw, the key still goes up, followed by the
    // modifiers.
    PressedKeyGuard pressed(port, k.virtual_key, k.extended);
    pressed.arm();
    const auto waited = interruptible_sleep(*clock, duration, token);
    pressed.disarm();
    // The key goes up whether the sleep finished or was interrupted. An interruption is returned
    // in preference to the result of the release.
    auto up = send_one(port, InputEvent::key_up(k.virtual_key, k.extended));
    if (!waited) return waited;
    return up;
}

ActionStep DesktopDriver::wait_in_session(std::chrono::nanoseconds duration,
                                          const SessionToken& token) {
    return interruptible_sleep(*clock, duration, token);
}

// Every region is refused; the error's text reads "action not supported on this backend: zoom".
ActionStep DesktopDriver::zoom(const std::array<std::int32_t, 4>& region) {
    (void)region;
    return std::unexpected(ComputerUseError::unsupported("zoom"));
}

// Empty when the screen cannot be measured. The qualified call reaches the free function, which
// this member would otherwise hide.
std::optional<Point> DesktopDriver::screenshot_to_screen(std::int32_t x, std::int32_t y) {
    auto size = screen_size(screen_port());
    if (!size) return std::nullopt;
    return computer_use::screenshot_to_screen(
        x, y, screenshot_dimensions(size->width, size->height), *size);
}

// Unlike cursor_position, this keeps raw screen pixels, the scale in which the overlay's
// set_pointer is called.
std::optional<Point> DesktopDriver::cursor_screen_position() {
    auto at = screen_port().cursor_position();
    if (!at) return std::nullopt;
    return Point{at->x, at->y};
}

// When the cursor cannot be read, the label still changes but no position is given.
void label_at_cursor(const ComputerUseController& controller, std::string label) {
    if (auto at = controller.desktop->cursor_screen_position()) {
        controller.overlay->set_pointer(at->x, at->y, std::move(label));
    } else {
        controller.overlay->set_label(std::move(label));
    }
}

void point_overlay_at(const ComputerUseController& controller, std::int32_t x, std::int32_t y,
                      std::string label) {
    if (auto at = controller.desktop->screenshot_to_screen(x, y)) {
        controller.overlay->set_pointer(at->x, at->y, std::move(label));
    } else {
        controller.overlay->set_label(std::move(label));
    }
}

}  // namespace tovrel::computer_use
