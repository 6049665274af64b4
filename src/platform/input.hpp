#pragma once
// Synthetic keyboard and mouse input. A batch of events goes to the system in one call and
// enters the input stream without other input between its events; the port answers how many
// of them it inserted. Events keep the shapes the computer-use actions are written against
// (virtual keys with an extended flag, UTF-16 units, absolute moves on a 0..65535 grid, wheel
// deltas in multiples of 120); each adapter translates them to what its system takes.

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tovrel::platform {

enum class MouseButton : std::uint8_t { Left, Right, Middle };

/// One wheel notch.
inline constexpr std::int32_t kWheelDelta = 120;

struct InputEvent {
    enum class Kind : std::uint8_t {
        KeyDown,
        KeyUp,
        UnitDown,  // a UTF-16 code unit typed whatever the keyboard layout
        UnitUp,
        Move,  // absolute: 0..65535 across the primary monitor, both ends included
        ButtonDown,
        ButtonUp,
        Wheel,   // positive turns away from the user (up)
        HWheel,  // positive tilts right
    };

    Kind kind = Kind::KeyDown;
    /// The virtual-key code of a key event, the code unit of a unit event.
    std::uint16_t code = 0;
    bool extended = false;
    MouseButton button = MouseButton::Left;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t delta = 0;

    static InputEvent key_down(std::uint16_t vk, bool extended = false) {
        return {.kind = Kind::KeyDown, .code = vk, .extended = extended};
    }
    static InputEvent key_up(std::uint16_t vk, bool extended = false) {
        return {.kind = Kind::KeyUp, .code = vk, .extended = extended};
    }
    static InputEvent unit_down(char16_t unit) {
        return {.kind = Kind::UnitDown, .code = static_cast<std::uint16_t>(unit)};
    }
    static InputEvent unit_up(char16_t unit) {
        return {.kind = Kind::UnitUp, .code = static_cast<std::uint16_t>(unit)};
    }
    static InputEvent move_to(std::int32_t ax, std::int32_t ay) {
        return {.kind = Kind::Move, .x = ax, .y = ay};
    }
    static InputEvent button_down(MouseButton b) { return {.kind = Kind::ButtonDown, .button = b}; }
    static InputEvent button_up(MouseButton b) { return {.kind = Kind::ButtonUp, .button = b}; }
    static InputEvent wheel(std::int32_t d) { return {.kind = Kind::Wheel, .delta = d}; }
    static InputEvent hwheel(std::int32_t d) { return {.kind = Kind::HWheel, .delta = d}; }

    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

/// A short readable form ("key down 0x5B ext", "unit up U+00E9", "move 0,65535"), for logs and
/// for test failures.
std::string describe(const InputEvent& event);

/// What input sent through one port holds down: keys (with their extended flag), typed units
/// and buttons. Both adapters keep one, so that whatever an action leaves down can be let go.
class HeldInput {
  public:
    /// Notes the effect of an event that the system inserted.
    void apply(const InputEvent& event);
    bool empty() const { return keys_.empty() && units_.empty() && buttons_.empty(); }
    /// The events that let go of everything held: units, keys, then buttons.
    std::vector<InputEvent> release_events() const;
    void clear();

    const std::set<std::pair<std::uint16_t, bool>>& keys() const { return keys_; }
    const std::set<std::uint16_t>& units() const { return units_; }
    const std::set<MouseButton>& buttons() const { return buttons_; }

  private:
    std::set<std::pair<std::uint16_t, bool>> keys_;
    std::set<std::uint16_t> units_;
    std::set<MouseButton> buttons_;
};

/// Asked between the parts of a batch; true ends the batch there.
using StopAsked = std::function<bool()>;

/// Where a batch may end early without leaving anything of its own down: before each press
/// (key, unit or button) at which every press earlier in the batch has been let go. The low
/// half of a surrogate pair is never one: the character is typed with its high half.
bool is_stop_point(std::span<const InputEvent> batch, std::size_t index, const HeldInput& so_far);

class InputPort {
  public:
    virtual ~InputPort() = default;

    /// Inserts the batch in one call. Returns how many events, from the first, were inserted;
    /// the rest were not.
    virtual std::uint32_t send(std::span<const InputEvent> batch) = 0;
    /// As `send`, asking `stop` at every stop point (none for an empty function); once it says
    /// true, nothing more of the batch is sent. Returns how many events were inserted. This
    /// form sends the parts between stop points one call each; adapters that can ask between
    /// the events of one call do so.
    virtual std::uint32_t send_until(std::span<const InputEvent> batch, const StopAsked& stop);
    /// Gives back what the port borrowed from the system (keys bound for typing), after letting
    /// go of what is held, as the process ends. Later batches are refused.
    virtual void close() { release_all_held(); }
    /// Lets go of every key, unit and button that input sent through this port holds down.
    virtual void release_all_held() = 0;
    /// The sentence that says why a batch was refused, true of the system this port drives.
    virtual std::string refusal_sentence() const = 0;
};

}  // namespace tovrel::platform
