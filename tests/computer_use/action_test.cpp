/*
 * Runs JSON texts through the computer-use decoder and compares the result with a table: one of
 * texts it accepts, with the action each must give, and one of texts it refuses, with the exact
 * sentence. Both tests go through the same decode helper, which parses the text and hands the
 * value on. The cases share no state, so a row can be added or moved freely. The refusal table
 * also fixes the order in which faults are judged, because some of its rows hold more than one.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "computer_use/computer_use.hpp"

namespace tovrel::computer_use {
namespace {

using namespace action;

// Text that is not JSON at all counts as a mistake in the table, not as a case for the decoder,
// hence the expectation on the parse.
std::expected<ComputerAction, std::string> decode(std::string_view text) {
    // Members named twice reach the decoder as the IPC reader leaves them: the last one wins.
    auto value = json::parse(text, {.duplicates = json::Duplicates::LastWins});
    EXPECT_TRUE(value) << text;
    // After a failed parse the test goes on with a JSON null instead of reading an empty result;
    // the failure is already noted above.
    return decode_computer_action(value.value_or(nullptr));
}

// Compared letter by letter in the refusals of an unknown tag, so adding, renaming or reordering a
// tag in the decoder's list has to be matched here.
constexpr std::string_view kAllTags =
    "expected one of `screenshot`, `cursor_position`, `key`, `hold_key`, `type`, `mouse_move`, "
    "`left_click`, `right_click`, `middle_click`, `double_click`, `triple_click`, "
    "`left_click_drag`, `left_mouse_down`, `left_mouse_up`, `scroll`, `wait`, `zoom`";

struct Decoded {
    std::string_view json;
    ComputerAction action;
};

// An action comes as an object with an action member, at any position, or as an array with the tag
// first and the members by position. Members the variant does not use are ignored whatever their
// type: a screenshot may carry "coordinate":true. For the optional text of clicks, drags and
// scrolls, null means the same as leaving it out, while "" is kept as an empty text. A scroll
// direction is a word or an object with that word as its one key, holding null or {}.
TEST(DecodeComputerAction, AcceptsEveryShapeItMayTake) {
    // The number rows mark the edges: coordinates reach both ends of a signed 32-bit integer, and
    // scroll_amount goes up to 4294967295, the largest unsigned one. A duration may be written as
    // a whole number, so 2 becomes 2.0. Decoding checks type and width, not sense: a wait of -1
    // and a scroll of 50000 both pass, so any limit on them has to be applied after this step.
    const Decoded cases[] = {
        {R"({"action":"screenshot"})", Screenshot{}},
        {R"({"coordinate":true,"x":[1],"action":"screenshot"})", Screenshot{}},
        {R"(["screenshot"])", Screenshot{}},
        {R"({"action":"cursor_position","text":5})", CursorPosition{}},
        {R"({"action":"left_click","coordinate":[10,20]})", LeftClick{{10, 20}, std::nullopt}},
        {R"({"action":"left_click","coordinate":[10,20],"text":null})",
         LeftClick{{10, 20}, std::nullopt}},
        {R"({"action":"left_click","coordinate":[10,20],"text":"shift"})",
         LeftClick{{10, 20}, "shift"}},
        {R"({"action":"right_click","coordinate":[1,2]})", RightClick{{1, 2}, std::nullopt}},
        {R"({"action":"middle_click","coordinate":[1,2]})", MiddleClick{{1, 2}, std::nullopt}},
        {R"(["double_click",[1,2],"cmd"])", DoubleClick{{1, 2}, "cmd"}},
        {R"({"action":"triple_click","coordinate":[0,0],"text":""})", TripleClick{{0, 0}, ""}},
        {R"(["cursor_position"])", CursorPosition{}},
        {R"(["type","héllo"])", Type{"héllo"}},
        {R"(["key","ctrl+c"])", Key{"ctrl+c"}},
        {R"(["mouse_move",[1,2]])", MouseMove{{1, 2}}},
        {R"(["zoom",[1,2,3,4]])", Zoom{{1, 2, 3, 4}}},
        {R"(["wait",0])", Wait{0.0}},
        {R"({"action":"mouse_move","coordinate":[-5,3]})", MouseMove{{-5, 3}}},
        {R"({"action":"mouse_move","coordinate":[-2147483648,2147483647]})",
         MouseMove{{INT32_MIN, INT32_MAX}}},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"down","scroll_amount":3})",
         Scroll{{1, 1}, ScrollDirection::Down, 3, std::nullopt}},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":{"down":null},"scroll_amount":3})",
         Scroll{{1, 1}, ScrollDirection::Down, 3, std::nullopt}},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":{"left":{}},"scroll_amount":50000,"text":"ctrl"})",
         Scroll{{1, 1}, ScrollDirection::Left, 50000, "ctrl"}},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"right","scroll_amount":4294967295})",
         Scroll{{1, 1}, ScrollDirection::Right, 4294967295u, std::nullopt}},
        {R"({"action":"wait","duration":2})", Wait{2.0}},
        {R"({"action":"wait","duration":0.25})", Wait{0.25}},
        {R"({"action":"wait","duration":-1})", Wait{-1.0}},
        {R"({"action":"hold_key","text":"a","duration":3600})", HoldKey{"a", 3600.0}},
        {R"({"action":"key","text":""})", Key{""}},
        {R"({"action":"zoom","region":[0,0,100,100]})", Zoom{{0, 0, 100, 100}}},
        {R"({"text":"first","action":"type","text":"second"})", Type{"second"}},
        {R"({"action":"left_click_drag","start_coordinate":[1,2],"coordinate":[3,4]})",
         LeftClickDrag{{1, 2}, {3, 4}, std::nullopt}},
        {R"(["left_click_drag",[1,2],[3,4]])", LeftClickDrag{{1, 2}, {3, 4}, std::nullopt}},
        {R"(["left_click_drag",[1,2],[3,4],null])", LeftClickDrag{{1, 2}, {3, 4}, std::nullopt}},
        {R"(["left_click_drag",[1,2],[3,4],"alt"])", LeftClickDrag{{1, 2}, {3, 4}, "alt"}},
        {R"(["scroll",[5,6],{"up":null},7])", Scroll{{5, 6}, ScrollDirection::Up, 7, std::nullopt}},
        {R"(["hold_key","ctrl+c",1.5])", HoldKey{"ctrl+c", 1.5}},
        {R"(["left_mouse_up",[7,8]])", LeftMouseUp{{7, 8}}},
        {R"(["left_mouse_down",[7,8]])", LeftMouseDown{{7, 8}}},
    };
    for (const auto& c : cases) {
        auto decoded = decode(c.json);
        // Must stop the test, since reading the value of a failed result in the next check is
        // undefined. The text is printed because the table's rows have no names.
        ASSERT_TRUE(decoded) << c.json << " -> " << decoded.error();
        EXPECT_EQ(*decoded, c.action) << c.json;
    }
}

// The message is an owned string, as some rows build theirs at run time from the tag list; the
// JSON text can stay a view of a literal.
struct Refused {
    std::string_view json;
    std::string message;
};

// Faults are judged in a fixed order: the value's own type, the tag, the members present in byte
// order of their names, then the missing ones. In the scroll row with scroll_amount -1 and
// coordinate [1.0,1], "coordinate" sorts before "scroll_amount", so 1.0 is reported and -1 is not.
// The drag row with start_coordinate [1] also lacks its coordinate, yet the bad length wins
// because a present member comes first.
TEST(DecodeComputerAction, RefusesWithTheSentenceOfTheFirstFault) {
    // A std::string, because + does not join a string literal to a string_view.
    const auto all_tags = std::string(kAllTags);
    // How a number is written decides the sentence: 3e9 is a floating point and fails by type,
    // 3000000000 is an integer and fails by value, and even 10.0 is no i32. In the array form the
    // lengths leave out the tag: ["left_click_drag",[1,2]] has length 1. The element count in the
    // message includes the optional text, so a drag names 3 although 2 are accepted, and 4 is too
    // many.
    const Refused cases[] = {
        // The value itself.
        {R"("screenshot")",
         "invalid type: string <10 chars>, expected internally tagged enum ComputerAction"},
        {"null", "invalid type: null, expected internally tagged enum ComputerAction"},
        {"7", "invalid type: integer `7`, expected internally tagged enum ComputerAction"},
        {"{}", "missing member `action`"},
        {"[]", "missing member `action`"},
        // The tag.
        {R"({"action":"Screenshot"})", "unknown variant `Screenshot`, " + all_tags},
        {R"({"action":" screenshot"})", "unknown variant ` screenshot`, " + all_tags},
        {R"(["click"])", "unknown variant `click`, " + all_tags},
        {R"({"action":5})", "invalid type: integer `5`, expected variant identifier"},
        // The tag is judged before any member, whatever stands first.
        {R"({"coordinate":"x","action":"fly"})", "unknown variant `fly`, " + all_tags},
        // Missing members, in the order of the variant's table.
        {R"({"action":"left_click"})", "missing member `coordinate`"},
        {R"({"action":"scroll","coordinate":[1,1]})", "missing member `scroll_direction`"},
        {R"({"action":"left_click_drag"})", "missing member `start_coordinate`"},
        {R"({"action":"hold_key"})", "missing member `text`"},
        {R"({"action":"wait"})", "missing member `duration`"},
        // Members present are judged by name in byte order before anything missing.
        {R"({"action":"scroll","scroll_amount":-1,"coordinate":[1.0,1]})",
         "invalid type: floating point `1.0`, expected i32"},
        {R"({"action":"hold_key","text":1,"duration":"2"})",
         "invalid type: string <1 chars>, expected f64"},
        {R"({"action":"left_click_drag","start_coordinate":[1]})",
         "invalid length 1, expected an array of 2 integers"},
        // Points and regions.
        {R"({"action":"mouse_move","coordinate":[10.0,3]})",
         "invalid type: floating point `10.0`, expected i32"},
        {R"({"action":"mouse_move","coordinate":[3e9,3]})",
         "invalid type: floating point `3000000000.0`, expected i32"},
        {R"({"action":"mouse_move","coordinate":[3000000000,3]})",
         "invalid value: integer `3000000000`, expected i32"},
        {R"({"action":"mouse_move","coordinate":[10,3,1]})",
         "invalid length 3, expected an array of 2 integers"},
        {R"({"action":"mouse_move","coordinate":{"x":1}})",
         "invalid type: object, expected an array of 2 integers"},
        {R"({"action":"zoom","region":[0,0,100]})",
         "invalid length 3, expected an array of 4 integers"},
        // Texts.
        {R"({"action":"key","text":null})", "invalid type: null, expected a string"},
        {R"({"action":"type","text":["a"]})", "invalid type: array, expected a string"},
        {R"({"action":"right_click","coordinate":[1,1],"text":false})",
         "invalid type: boolean `false`, expected a string"},
        // Durations and amounts.
        {R"({"action":"wait","duration":"2"})", "invalid type: string <1 chars>, expected f64"},
        {R"({"action":"wait","duration":null})", "invalid type: null, expected f64"},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"down","scroll_amount":-1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"down","scroll_amount":2.5})",
         "invalid type: floating point `2.5`, expected u32"},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"down","scroll_amount":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        // Directions are words, never indices.
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"Down","scroll_amount":3})",
         "unknown variant `Down`, expected one of `up`, `down`, `left`, `right`"},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":1,"scroll_amount":3})",
         "invalid type: integer `1`, expected enum ScrollDirection"},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":{},"scroll_amount":3})",
         "invalid length 0, expected a map with a single key"},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":{"up":null,"down":null},"scroll_amount":3})",
         "invalid length 2, expected a map with a single key"},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":{"down":1},"scroll_amount":3})",
         "invalid type: integer `1`, expected unit variant"},
        {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":{"sideways":null},"scroll_amount":3})",
         "unknown variant `sideways`, expected one of `up`, `down`, `left`, `right`"},
        // The array form: by position, then the count.
        {R"(["screenshot",1])", "invalid length 1, expected the tag alone"},
        {R"(["left_click_drag",[1,2]])",
         "invalid length 1, expected struct variant ComputerAction::LeftClickDrag with 3 "
         "elements"},
        {R"(["left_click_drag",[1,2],[3,4],"alt",1])",
         "invalid length 4, expected struct variant ComputerAction::LeftClickDrag with 3 "
         "elements"},
        {R"(["scroll",[1,1],"down"])",
         "invalid length 2, expected struct variant ComputerAction::Scroll with 4 elements"},
        {R"(["hold_key"])",
         "invalid length 0, expected struct variant ComputerAction::HoldKey with 2 elements"},
        {R"(["wait","2"])", "invalid type: string <1 chars>, expected f64"},
        {R"(["key",null])", "invalid type: null, expected a string"},
        {R"([5])", "invalid type: integer `5`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        auto decoded = decode(c.json);
        // Stops the test when a text is accepted, because error() on a result that holds a value
        // is undefined.
        ASSERT_FALSE(decoded) << c.json;
        // The whole sentence is compared, not its start, so any change of wording in the decoder
        // shows up here.
        EXPECT_EQ(decoded.error(), c.message) << c.json;
    }
}

}  // namespace
}  // namespace tovrel::computer_use
