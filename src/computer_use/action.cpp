/*
 * Decodes a JSON value into a ComputerAction, either from an object with the tag under "action" or
 * from an array with the tag in front. The tag becomes an index, which selects the row of shapes()
 * that lists the fields and the branch of build that makes the variant. The tag list, the table
 * and build therefore have to keep the same order. Fields are decoded into Members first, and the
 * variant is built only when all required ones are there. The first fault found ends the decoding
 * and its message is the error.
 */
#include <fmt/format.h>

#include "base/json.hpp"
#include "computer_use/action.hpp"

namespace tovrel::computer_use {

namespace {

using json::Value;

// The kinds of member an action can have. Text and OptionalText share the JSON name "text" and
// differ in whether it may be left out, so a row of the table can hold only one of them.
enum class Field : std::uint8_t {
    Text,
    OptionalText,
    Duration,
    Coordinate,
    StartCoordinate,
    Direction,
    Amount,
    Region
};

std::string_view field_name(Field f) {
    switch (f) {
        case Field::Text:
        case Field::OptionalText:
            return "text";
        case Field::Duration:
            return "duration";
        case Field::Coordinate:
            return "coordinate";
        case Field::StartCoordinate:
            return "start_coordinate";
        case Field::Direction:
            return "scroll_direction";
        case Field::Amount:
            return "scroll_amount";
        case Field::Region:
            return "region";
    }
    // Each enumerator returns above, so this is left for a value outside the enum.
    return "";
}

struct VariantShape {
    // Used when the array form has the wrong length. It is empty for actions without fields, and
    // decode_array then puts its own words there.
    std::string_view description;
    std::vector<Field> fields;  // in table order; an optional text is always last
};

// Indexed like kComputerActionTags.
const std::array<VariantShape, 17>& shapes() {
    using F = Field;
    // The order of the fields in a row is also their order in the array form. The descriptions
    // count the optional text as well, so LeftClick speaks of 2 elements although its point alone
    // is accepted.
    static const std::array<VariantShape, 17> table{{
        {"", {}},
        {"", {}},
        {"struct variant ComputerAction::Key with 1 element", {F::Text}},
        {"struct variant ComputerAction::HoldKey with 2 elements", {F::Text, F::Duration}},
        {"struct variant ComputerAction::Type with 1 element", {F::Text}},
        {"struct variant ComputerAction::MouseMove with 1 element", {F::Coordinate}},
        {"struct variant ComputerAction::LeftClick with 2 elements",
         {F::Coordinate, F::OptionalText}},
        {"struct variant ComputerAction::RightClick with 2 elements",
         {F::Coordinate, F::OptionalText}},
        {"struct variant ComputerAction::MiddleClick with 2 elements",
         {F::Coordinate, F::OptionalText}},
        {"struct variant ComputerAction::DoubleClick with 2 elements",
         {F::Coordinate, F::OptionalText}},
        {"struct variant ComputerAction::TripleClick with 2 elements",
         {F::Coordinate, F::OptionalText}},
        {"struct variant ComputerAction::LeftClickDrag with 3 elements",
         {F::StartCoordinate, F::Coordinate, F::OptionalText}},
        {"struct variant ComputerAction::LeftMouseDown with 1 element", {F::Coordinate}},
        {"struct variant ComputerAction::LeftMouseUp with 1 element", {F::Coordinate}},
        {"struct variant ComputerAction::Scroll with 4 elements",
         {F::Coordinate, F::Direction, F::Amount, F::OptionalText}},
        {"struct variant ComputerAction::Wait with 1 element", {F::Duration}},
        {"struct variant ComputerAction::Zoom with 1 element", {F::Region}},
    }};
    return table;
}

// What the members decode to, before the variant is built from them.
struct Members {
    // Only the members named in the action's row are filled, and build reads no others. The one
    // default that can reach an action is the empty optional_text, which stands for a text that
    // was left out.
    std::string text;
    std::optional<std::string> optional_text;
    double duration = 0;
    Point coordinate;
    Point start_coordinate;
    ScrollDirection direction = ScrollDirection::Up;
    std::uint32_t amount = 0;
    std::array<std::int32_t, 4> region{};
};

using Fault = std::unexpected<std::string>;

// std::unexpected converts to any std::expected with a string error, so this one helper serves all
// the return types here.
Fault fault(const json::Error& error) {
    return Fault(error.message());
}

// Takes an array of exactly N integers. For N = 2, [10, 20] fits, while [10, 20, 30] is refused
// for its length before an element is decoded.
template <std::size_t N>
std::expected<std::array<std::int32_t, N>, std::string> integers(const Value& value) {
    const auto expected = fmt::format("an array of {} integers", N);
    if (!value.is_array()) return fault(json::invalid_type(value, expected));
    if (value.size() != N) return fault(json::invalid_length(value.size(), expected));
    std::array<std::int32_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        auto v = json::to<std::int32_t>(value[i]);
        if (!v) return fault(v.error());
        out[i] = *v;
    }
    return out;
}

// Accepts the plain word, such as "up", and also an object with that word as its single key and an
// empty value: {"up": null} or {"up": {}}.
std::expected<ScrollDirection, std::string> direction(const Value& value) {
    static constexpr std::array<std::string_view, 4> kWords{"up", "down", "left", "right"};
    auto by_name = [](const std::string& name) -> std::expected<ScrollDirection, std::string> {
        for (std::size_t i = 0; i < kWords.size(); ++i) {
            // The position in kWords is cast to the enum, so the words must stand in the order of
            // the enumerators.
            if (kWords[i] == name) return static_cast<ScrollDirection>(i);
        }
        return fault(json::unknown_variant(name, kWords));
    };
    if (value.is_string()) return by_name(value.get_ref<const std::string&>());
    if (!value.is_object()) return fault(json::invalid_type(value, "enum ScrollDirection"));
    // Has to come before the key is read, since an empty object has no first member.
    if (value.size() != 1) {
        return fault(json::invalid_length(value.size(), "a map with a single key"));
    }
    auto word = by_name(value.begin().key());
    // An unknown word is reported before the value under it is looked at, so {"sideways": 3} is
    // refused for the word and not for the 3.
    if (!word) return word;
    const Value& unit = value.begin().value();
    if (!unit.is_null() && !(unit.is_object() && unit.empty())) {
        return fault(json::invalid_type(unit, "unit variant"));
    }
    return word;
}

// Decodes one value into the member that belongs to the field. A member is written only after its
// value has decoded, so a fault leaves it as it was.
std::expected<void, std::string> decode_member(Field field, const Value& value, Members& out) {
    switch (field) {
        case Field::Text: {
            auto v = json::to<std::string>(value);
            if (!v) return fault(v.error());
            out.text = std::move(*v);
            return {};
        }
        case Field::OptionalText: {
            auto v = json::to_optional<std::string>(value);
            if (!v) return fault(v.error());
            out.optional_text = std::move(*v);
            return {};
        }
        case Field::Duration: {
            auto v = json::to<double>(value);
            if (!v) return fault(v.error());
            out.duration = *v;
            return {};
        }
        case Field::Coordinate:
        case Field::StartCoordinate: {
            // Both points are decoded alike; the field only decides which member receives the two
            // numbers.
            auto v = integers<2>(value);
            if (!v) return std::unexpected(std::move(v.error()));
            (field == Field::Coordinate ? out.coordinate : out.start_coordinate) =
                Point{(*v)[0], (*v)[1]};
            return {};
        }
        case Field::Direction: {
            auto v = direction(value);
            if (!v) return std::unexpected(std::move(v.error()));
            out.direction = *v;
            return {};
        }
        case Field::Amount: {
            auto v = json::to<std::uint32_t>(value);
            if (!v) return fault(v.error());
            out.amount = *v;
            return {};
        }
        case Field::Region: {
            auto v = integers<4>(value);
            if (!v) return std::unexpected(std::move(v.error()));
            out.region = *v;
            return {};
        }
    }
    return {};
}

// The index comes from variant_index, and with 17 rows in the table the default branch stands for
// 16, the last one. The members are taken by value so that the texts can be moved into the action.
ComputerAction build(std::size_t index, Members m) {
    using namespace action;
    switch (index) {
        case 0:
            return Screenshot{};
        case 1:
            return CursorPosition{};
        case 2:
            return Key{std::move(m.text)};
        case 3:
            return HoldKey{std::move(m.text), m.duration};
        case 4:
            return Type{std::move(m.text)};
        case 5:
            return MouseMove{m.coordinate};
        case 6:
            return LeftClick{m.coordinate, std::move(m.optional_text)};
        case 7:
            return RightClick{m.coordinate, std::move(m.optional_text)};
        case 8:
            return MiddleClick{m.coordinate, std::move(m.optional_text)};
        case 9:
            return DoubleClick{m.coordinate, std::move(m.optional_text)};
        case 10:
            return TripleClick{m.coordinate, std::move(m.optional_text)};
        case 11:
            return LeftClickDrag{m.start_coordinate, m.coordinate, std::move(m.optional_text)};
        case 12:
            return LeftMouseDown{m.coordinate};
        case 13:
            return LeftMouseUp{m.coordinate};
        case 14:
            return Scroll{m.coordinate, m.direction, m.amount, std::move(m.optional_text)};
        case 15:
            return Wait{m.duration};
        default:
            return Zoom{m.region};
    }
}

// The comparison is exact, so a tag in other letter case is unknown. The position returned is the
// index that the table and build rely on.
std::expected<std::size_t, std::string> variant_index(const Value& tag) {
    if (!tag.is_string()) return fault(json::invalid_type(tag, "variant identifier"));
    const auto& text = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < std::size(kComputerActionTags); ++i) {
        if (kComputerActionTags[i] == text) return i;
    }
    return fault(json::unknown_variant(text, kComputerActionTags));
}

// Works in two passes: first the members that are present, then the ones that are missing. A
// HoldKey object without a text and with a duration that does not decode is thus refused for the
// duration.
std::expected<ComputerAction, std::string> decode_object(const Value& object) {
    const auto tag_member = object.find("action");
    if (tag_member == object.end()) return fault(json::missing_member("action"));
    auto index = variant_index(*tag_member);
    if (!index) return std::unexpected(std::move(index.error()));
    const auto& fields = shapes()[*index].fields;
    Members members;
    std::vector<bool> seen(fields.size(), false);
    // The object holds its members sorted by name, which is the order faults are reported in.
    for (const auto& [name, value] : object.items()) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
            // A name that matches no field of this action is skipped without a fault; "action"
            // itself passes through here in the same way.
            if (field_name(fields[f]) != name) continue;
            if (auto done = decode_member(fields[f], value, members); !done) {
                return std::unexpected(std::move(done.error()));
            }
            seen[f] = true;
        }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
        // Missing members are reported in table order, so a LeftClickDrag with neither point names
        // start_coordinate first.
        if (!seen[f] && fields[f] != Field::OptionalText) {
            return fault(json::missing_member(field_name(fields[f])));
        }
    }
    return build(*index, std::move(members));
}

std::expected<ComputerAction, std::string> decode_array(const Value& array) {
    if (array.empty()) return fault(json::missing_member("action"));
    auto index = variant_index(array.front());
    if (!index) return std::unexpected(std::move(index.error()));
    const auto& shape = shapes()[*index];
    const auto& fields = shape.fields;
    // The tag does not count: an array of the tag, a point and a text has 3 elements and gives 2.
    const std::size_t given = array.size() - 1;
    const std::string_view expected =
        shape.description.empty() ? std::string_view("the tag alone") : shape.description;
    Members members;
    // Decodes only as far as both the values and the fields reach, so surplus elements are not
    // read past the table. The count is judged after this loop, which means that a bad value is
    // reported before a wrong length.
    for (std::size_t i = 0; i < given && i < fields.size(); ++i) {
        if (auto done = decode_member(fields[i], array[i + 1], members); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    const bool optional_last = !fields.empty() && fields.back() == Field::OptionalText;
    // Only an optional text at the end may be left out. LeftClick has 2 fields and needs 1, so 1
    // or 2 values fit; Scroll takes 3 or 4, and Screenshot none.
    const std::size_t required = fields.size() - (optional_last ? 1 : 0);
    if (given < required || given > fields.size()) {
        return fault(json::invalid_length(given, expected));
    }
    return build(*index, std::move(members));
}

}  // namespace

// A value that is neither an object nor an array, a bare string tag included, is refused by its
// type. The action owns its texts and numbers, so it stays valid after the value ends with this
// call.
std::expected<ComputerAction, std::string> decode_computer_action(nlohmann::json value) {
    if (value.is_object()) return decode_object(value);
    if (value.is_array()) return decode_array(value);
    return fault(json::invalid_type(value, "internally tagged enum ComputerAction"));
}

}  // namespace tovrel::computer_use
