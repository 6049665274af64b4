// Whatever the agent sends as an action: a decoded action written back in the object form and
// in the array form decodes to the same action, decoding is deterministic, and a refusal is a
// non-empty UTF-8 sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "computer_use/computer_use.hpp"

namespace cu = tovrel::computer_use;
namespace json = tovrel::json;

namespace {

// Indexed by scroll_direction cast to int, so the order must follow that enum's values: 0 gives
// "up", 3 gives "right".
constexpr std::string_view kDirections[] = {"up", "down", "left", "right"};

json::Value point(const cu::Point& p) {
    return json::Value::array({p.x, p.y});
}

// An absent text becomes an explicit null instead of being left out, so the round trip also
// requires the decoder to read null as no text, in both forms.
json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// The members of an action in the order of its variant.
json::Value::array_t members(const cu::ComputerAction& action) {
    using namespace cu::action;
    return std::visit(
        [](const auto& a) -> json::Value::array_t {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Screenshot> || std::is_same_v<A, CursorPosition>) {
                return {};
            } else if constexpr (std::is_same_v<A, Key> || std::is_same_v<A, Type>) {
                return {a.text};
            } else if constexpr (std::is_same_v<A, HoldKey>) {
                return {a.text, a.duration};
            } else if constexpr (std::is_same_v<A, MouseMove> || std::is_same_v<A, LeftMouseDown> ||
                                 std::is_same_v<A, LeftMouseUp>) {
                return {point(a.coordinate)};
            } else if constexpr (std::is_same_v<A, LeftClickDrag>) {
                return {point(a.start_coordinate), point(a.coordinate), text_or_null(a.text)};
            } else if constexpr (std::is_same_v<A, Scroll>) {
                return {point(a.coordinate),
                        std::string(kDirections[static_cast<int>(a.scroll_direction)]),
                        a.scroll_amount, text_or_null(a.text)};
            } else if constexpr (std::is_same_v<A, Wait>) {
                return {a.duration};
            } else if constexpr (std::is_same_v<A, Zoom>) {
                // The four numbers form one nested array, so the region counts as a single value
                // and pairs with its single name in kNames.
                return {json::Value::array({a.region[0], a.region[1], a.region[2], a.region[3]})};
            } else {
                // An alternative added to the variant without a branch of its own lands here: it
                // fails to compile if it lacks these two members, but is silently written without
                // its other fields if it has them.
                return {point(a.coordinate), text_or_null(a.text)};  // the five clicks
            }
        },
        action);
}

// The row is the action's variant index and the column is the position in the list from members().
// Reordering the variant, or the values in a branch of members(), needs the same change here, or
// values are written under the wrong names.
constexpr std::string_view kNames[17][4] = {
    {},
    {},
    {"text"},
    {"text", "duration"},
    {"text"},
    {"coordinate"},
    {"coordinate", "text"},
    {"coordinate", "text"},
    {"coordinate", "text"},
    {"coordinate", "text"},
    {"coordinate", "text"},
    {"start_coordinate", "coordinate", "text"},
    {"coordinate"},
    {"coordinate"},
    {"coordinate", "scroll_direction", "scroll_amount", "text"},
    {"duration"},
    {"region"},
};

// Builds both forms from one list of values: the object pairs each value with its name, while the
// array relies on position alone after the leading tag. Each must decode to an action equal to the
// given one.
void check_round_trip(const cu::ComputerAction& action) {
    const auto values = members(action);
    json::Value object{{"action", std::string(cu::action_tag(action))}};
    json::Value array = json::Value::array({std::string(cu::action_tag(action))});
    for (std::size_t i = 0; i < values.size(); ++i) {
        // For a scroll, index 14, the value at i = 2 is stored under "scroll_amount"; in the array
        // it lands at position 3, behind the tag.
        object[std::string(kNames[action.index()][i])] = values[i];
        array.push_back(values[i]);
    }
    const auto from_object = cu::decode_computer_action(object);
    const auto from_array = cu::decode_computer_action(array);
    if (!from_object || *from_object != action) __builtin_trap();
    if (!from_array || *from_array != action) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // With LastWins a repeated member does not make the parse fail, so such inputs still reach the
    // action decoder.
    const auto value = json::parse(text, {.duplicates = json::Duplicates::LastWins});
    if (!value) return 0;
    const auto first = cu::decode_computer_action(*value);
    const auto second = cu::decode_computer_action(*value);
    if (first.has_value() != second.has_value()) __builtin_trap();
    if (!first) {
        // Refusals must be deterministic too: both decodes have to give the same sentence.
        if (first.error().empty() || first.error() != second.error() ||
            !tovrel::text::is_valid_utf8(first.error())) {
            __builtin_trap();
        }
        return 0;
    }
    if (*first != *second) __builtin_trap();
    check_round_trip(*first);
    return 0;
}
