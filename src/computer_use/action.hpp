#pragma once
// One desktop action of the agent, decoded from the `action` member of a COMPUTER_USE_ACTION.
// Decoding checks the shape and the JSON kind of every member and nothing else: ranges, key
// grammars and durations are judged when the action runs, so each refusal comes from the
// place that knows the rule.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tovrel::computer_use {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

enum class ScrollDirection : std::uint8_t { Up, Down, Left, Right };

namespace action {

struct Screenshot {
    friend bool operator==(const Screenshot&, const Screenshot&) = default;
};
struct CursorPosition {
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};
struct Key {
    std::string text;
    friend bool operator==(const Key&, const Key&) = default;
};
struct HoldKey {
    std::string text;
    double duration = 0;
    friend bool operator==(const HoldKey&, const HoldKey&) = default;
};
struct Type {
    std::string text;
    friend bool operator==(const Type&, const Type&) = default;
};
struct MouseMove {
    Point coordinate;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
/// The five clicks share one shape; the tag tells them apart.
template <int Tag>
struct Click {
    Point coordinate;
    /// Modifier words held during the click; none when absent or null.
    std::optional<std::string> text;
    friend bool operator==(const Click&, const Click&) = default;
};
using LeftClick = Click<6>;
using RightClick = Click<7>;
using MiddleClick = Click<8>;
using DoubleClick = Click<9>;
using TripleClick = Click<10>;
struct LeftClickDrag {
    Point start_coordinate;
    Point coordinate;
    std::optional<std::string> text;
    friend bool operator==(const LeftClickDrag&, const LeftClickDrag&) = default;
};
struct LeftMouseDown {
    Point coordinate;
    friend bool operator==(const LeftMouseDown&, const LeftMouseDown&) = default;
};
struct LeftMouseUp {
    Point coordinate;
    friend bool operator==(const LeftMouseUp&, const LeftMouseUp&) = default;
};
struct Scroll {
    Point coordinate;
    ScrollDirection scroll_direction = ScrollDirection::Up;
    std::uint32_t scroll_amount = 0;
    std::optional<std::string> text;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Wait {
    double duration = 0;
    friend bool operator==(const Wait&, const Wait&) = default;
};
struct Zoom {
    std::array<std::int32_t, 4> region{};
    friend bool operator==(const Zoom&, const Zoom&) = default;
};

}  // namespace action

/// The variants in their fixed order: refusals list the tags in it, and the first two are the
/// ones that only observe the desktop (they still run while the session is paused).
using ComputerAction =
    std::variant<action::Screenshot, action::CursorPosition, action::Key, action::HoldKey,
                 action::Type, action::MouseMove, action::LeftClick, action::RightClick,
                 action::MiddleClick, action::DoubleClick, action::TripleClick,
                 action::LeftClickDrag, action::LeftMouseDown, action::LeftMouseUp, action::Scroll,
                 action::Wait, action::Zoom>;

/// The 17 action tags, in the order of the variants.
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
static_assert(std::size(kComputerActionTags) == std::variant_size_v<ComputerAction>);

inline std::string_view action_tag(const ComputerAction& action) {
    return kComputerActionTags[action.index()];
}

/// Decodes an action given as an object (tag in the member "action") or as an array (tag
/// first, then the members by position). The refusal is one sentence naming the first fault:
/// the tag, then the members present (by name in byte order, or by position), then the first
/// required member missing.
std::expected<ComputerAction, std::string> decode_computer_action(nlohmann::json value);

}  // namespace tovrel::computer_use
