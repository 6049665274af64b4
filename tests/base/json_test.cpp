/*
 * Exercises the JSON library from reading through typed conversion to writing, largely with tables
 * that pair an input with its exact result or error wording. parse builds a whole Value, while
 * Reader hands out members and elements one at a time; to, member, optional_member and
 * match_fields turn values into checked C++ types. Writer, write, append_string and append_float
 * go the other way, and several tests feed their output back to parse. A Reader is driven in
 * order: open the container, ask for the next entry, read its value, and call finish last.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace tovrel::json {
namespace {

// Puts all the openers before all the closers with nothing between, so three levels of brackets
// give [[[]]]. With an opener that ends in a member name, the innermost object still lacks a
// value, which the caller has to insert.
std::string nested(std::size_t levels, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
}

// A value that cannot be written makes value() throw, which fails the test at that point.
std::string compact(const Value& value) {
    return write(value).value();
}

// ---- Reading ----

TEST(JsonRead, KeepsIntegersApartFromFloats) {
    using T = Value::value_t;
    // A whole number stays an integer only while it fits 64 bits: 18446744073709551615 is the
    // largest unsigned one, and the next becomes a float. "-0" is a float too, since no integer
    // can keep its sign. Numbers too small for a double become zero with the sign kept, whereas
    // 1e400 is refused in the next test.
    const struct {
        std::string_view text;
        T type;
        std::string_view written;  // the value written back compactly
    } table[] = {
        {"0", T::number_unsigned, "0"},
        {"3847", T::number_unsigned, "3847"},
        {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
        {"18446744073709551616", T::number_float, "1.8446744073709552e19"},
        {"-1", T::number_integer, "-1"},
        {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
        {"-9223372036854775809", T::number_float, "-9.223372036854776e18"},
        {"3847.0", T::number_float, "3847.0"},
        {"1e2", T::number_float, "100.0"},
        {"1E+2", T::number_float, "100.0"},
        {"-0", T::number_float, "-0.0"},
        {"0.5e-3", T::number_float, "0.0005"},
        {"1e-400", T::number_float, "0.0"},
        {"-1e-400", T::number_float, "-0.0"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        const auto value = parse(row.text);
        ASSERT_TRUE(value) << value.error().display();
        EXPECT_EQ(value->type(), row.type);
        // A float is written with a fraction or an exponent, so "1e2" comes back as 100.0 and
        // would be read as a float again.
        EXPECT_EQ(compact(*value), row.written);
    }
}

// Lines count from one and columns count bytes. Where the text ends too early, the column is that
// of the last byte, hence 0 for an empty text and 3 for "tru". A trailing comma is reported at the
// bracket that follows it: in {"a":1,} the comma is at 7 and the fault at 8.
TEST(JsonRead, RefusesMalformedTextWithItsPosition) {
    const struct {
        std::string_view text;
        // TrailingCharacters is kept apart from Syntax because a complete value came first. "01"
        // falls there: a leading zero ends the number, so 0 is read and the 1 is left over.
        ErrorKind kind;
        std::string_view display;
    } table[] = {
        {"", ErrorKind::Syntax, "EOF while parsing a value at line 1 column 0"},
        {"   ", ErrorKind::Syntax, "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", ErrorKind::Syntax, "byte-order mark is not allowed at line 1 column 1"},
        {"hello", ErrorKind::Syntax, "expected value at line 1 column 1"},
        {"{\"a\":1,}", ErrorKind::Syntax, "trailing comma at line 1 column 8"},
        {"[1,]", ErrorKind::Syntax, "trailing comma at line 1 column 4"},
        {"{\"a\" 1}", ErrorKind::Syntax, "expected `:` at line 1 column 6"},
        {"{a:1}", ErrorKind::Syntax, "key must be a string at line 1 column 2"},
        {"[1 2]", ErrorKind::Syntax, "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1", ErrorKind::Syntax, "EOF while parsing an object at line 1 column 6"},
        {"{\n  \"a\": x}", ErrorKind::Syntax, "expected value at line 2 column 8"},
        {"\"a\x01\"", ErrorKind::Syntax,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xC3\"", ErrorKind::Syntax, "invalid UTF-8 in string at line 1 column 2"},
        {"\"\xED\xA0\x80\"", ErrorKind::Syntax, "invalid UTF-8 in string at line 1 column 2"},
        {"\"\\ud800\"", ErrorKind::Syntax,
         "lone leading surrogate in hex escape at line 1 column 2"},
        {"\"\\udc00\"", ErrorKind::Syntax,
         "lone trailing surrogate in hex escape at line 1 column 2"},
        {"\"\\x\"", ErrorKind::Syntax, "invalid escape at line 1 column 3"},
        {"\"abc", ErrorKind::Syntax, "EOF while parsing a string at line 1 column 4"},
        {"tru", ErrorKind::Syntax, "EOF while parsing a value at line 1 column 3"},
        {"trux", ErrorKind::Syntax, "invalid literal at line 1 column 4"},
        {"nul", ErrorKind::Syntax, "EOF while parsing a value at line 1 column 3"},
        {"-", ErrorKind::Syntax, "EOF while parsing a value at line 1 column 1"},
        {"1.", ErrorKind::Syntax, "EOF while parsing a value at line 1 column 2"},
        {"1.x", ErrorKind::Syntax, "invalid number at line 1 column 3"},
        {"1e", ErrorKind::Syntax, "EOF while parsing a value at line 1 column 2"},
        {"-x", ErrorKind::Syntax, "invalid number at line 1 column 2"},
        {".5", ErrorKind::Syntax, "expected value at line 1 column 1"},
        {"+1", ErrorKind::Syntax, "expected value at line 1 column 1"},
        {"1e400", ErrorKind::Syntax, "number out of range at line 1 column 1"},
        {"01", ErrorKind::TrailingCharacters, "trailing characters at line 1 column 2"},
        {"{\"a\":1} x", ErrorKind::TrailingCharacters, "trailing characters at line 1 column 9"},
        {"{}{}", ErrorKind::TrailingCharacters, "trailing characters at line 1 column 3"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        const auto value = parse(row.text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().kind(), row.kind);
        EXPECT_EQ(value.error().display(), row.display);
    }
}

TEST(JsonRead, DecodesEscapesAndAcceptsWhiteSpaceAround) {
    const auto value =
        parse(" \t\r\n{\"\\u0074ype\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"} \r\n");
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ(value->at("type").get<std::string>(), "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    // A NUL written as an escape is kept, not cut off.
    EXPECT_EQ(parse("\"a\\u0000b\"")->get<std::string>(), std::string("a\0b", 3));
}

TEST(JsonRead, DuplicatesAreRefusedWhereTheCallerAsks) {
    // The fault is placed just behind the repeated name, ahead of its value. Here the second name
    // fills columns 8 to 10, so the column is 11; in the nested text it fills 13 to 15, which
    // gives 16.
    const std::string_view top = R"({"a":1,"a":2})";
    const std::string_view deep = R"({"o":{"a":1,"a":2}})";
    const struct {
        // RefuseAtTopLevel looks for repeats in the outermost object only. Further down the last
        // member wins, as it does everywhere under LastWins.
        Duplicates mode;
        std::string_view text;
        std::string_view outcome;
    } table[] = {
        {Duplicates::Refuse, top, "duplicate member `a` at line 1 column 11"},
        {Duplicates::Refuse, deep, "duplicate member `a` at line 1 column 16"},
        {Duplicates::RefuseAtTopLevel, top, "duplicate member `a` at line 1 column 11"},
        {Duplicates::RefuseAtTopLevel, deep, R"({"o":{"a":2}})"},
        {Duplicates::LastWins, top, R"({"a":2})"},
        {Duplicates::LastWins, deep, R"({"o":{"a":2}})"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        const auto value = parse(row.text, {.duplicates = row.mode});
        EXPECT_EQ(value ? compact(*value) : value.error().display(), row.outcome);
        if (!value) {
            EXPECT_EQ(value.error().kind(), ErrorKind::DuplicateMember);
        }
    }
}

TEST(JsonRead, NestingLimitCountsTheOutermostContainer) {
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
        SCOPED_TRACE(open);
        std::string at_limit = nested(127, open, close);
        std::string beyond = nested(128, open, close);
        if (open[0] == '{') {  // the innermost object needs a value
            // The opener is five characters long, so 127 * 5 is the offset right behind the last
            // one, where the missing value belongs. Brackets need no such step, because [] is
            // already complete.
            at_limit.insert(127 * 5, "0");
            beyond.insert(128 * 5, "0");
        }
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // good result.
        EXPECT_TRUE(parse(at_limit)) << parse(at_limit).error().display();
        const auto refused = parse(beyond);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::RecursionLimit);
    }
    // With an explicit limit the count works the same way: three containers pass under a limit of
    // 3 and a fourth is refused.
    EXPECT_TRUE(parse(nested(3, "[", "]"), {.max_depth = 3}));
    EXPECT_FALSE(parse(nested(4, "[", "]"), {.max_depth = 3}));
}

// ---- The pull interface ----

TEST(JsonReader, ShowsMembersInWrittenOrderAndJudgesTrailingTextLast) {
    // The reader hands over both members named b and leaves the repeat to its caller, where a
    // parsed object could hold only one of them.
    Reader reader(R"({"b":1,"a":[true],"b":"x"} tail)");
    ASSERT_EQ(reader.peek(), Kind::Object);
    ASSERT_TRUE(reader.begin_object());
    std::vector<Member> members;
    for (;;) {
        // There are three outcomes: an error for malformed text, an empty optional at the closing
        // brace, and otherwise a name. That is why the result is tested twice and dereferenced
        // twice.
        auto name = reader.next_member();
        ASSERT_TRUE(name) << name.error().display();
        if (!*name) break;
        auto value = reader.read_value();
        ASSERT_TRUE(value);
        members.push_back({std::move(**name), std::move(*value)});
    }
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].name, "b");
    EXPECT_EQ(members[1].name, "a");
    EXPECT_EQ(members[2].name, "b");
    // The position is that of the last byte consumed, here the closing brace in column 26. here()
    // stamps it on an error made without a place, so a missing member is reported at the end of
    // its object.
    EXPECT_EQ(reader.position(), (Position{1, 26}));
    EXPECT_EQ(reader.here(missing_member("port")).display(),
              "missing member `port` at line 1 column 26");
    // Text behind the outermost value is judged only now, after the members have been handed out.
    // A caller that skips finish would therefore accept this input. White space is passed over, so
    // the fault is at 28, where "tail" begins.
    const auto end = reader.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().display(), "trailing characters at line 1 column 28");
}

TEST(JsonReader, WalksAnArrayByPosition) {
    Reader reader(R"( ["READY",3847,null] )");
    ASSERT_TRUE(reader.begin_array());
    std::vector<std::string> seen;
    for (;;) {
        // An error means malformed text, true means that an element is waiting to be read, and
        // false means that the closing bracket was reached.
        auto more = reader.next_element();
        ASSERT_TRUE(more) << more.error().display();
        if (!*more) break;
        seen.push_back(compact(reader.read_value().value()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"\"READY\"", "3847", "null"}));
    EXPECT_TRUE(reader.finish());

    Reader empty("[]");
    ASSERT_TRUE(empty.begin_array());
    // An expected that holds an error does not compare equal to false, so this also proves that
    // the empty array was read without a fault.
    EXPECT_EQ(empty.next_element(), false);

    Reader broken("[1 2]");
    ASSERT_TRUE(broken.begin_array());
    ASSERT_EQ(broken.next_element(), true);
    ASSERT_TRUE(broken.read_value());
    // The separator is checked when the next element is asked for. Reading the 1 therefore
    // succeeds, and the missing comma shows up only here, at the 2 in column 4.
    EXPECT_EQ(broken.next_element().error().display(), "expected `,` or `]` at line 1 column 4");
}

TEST(JsonReader, ContainersItOpensCountTowardsTheLimit) {
    // The array opened by hand counts as one level and read_value adds 126, which makes the 127
    // allowed by default. The text below has one more and must fail, or a caller could get past
    // the limit by opening containers itself.
    const std::string deep = "[" + nested(126, "[", "]") + "]";
    Reader ok(deep);
    ASSERT_TRUE(ok.begin_array());
    ASSERT_EQ(ok.next_element(), true);
    EXPECT_TRUE(ok.read_value());

    const std::string too_deep = "[" + nested(127, "[", "]") + "]";
    Reader refused(too_deep);
    ASSERT_TRUE(refused.begin_array());
    ASSERT_EQ(refused.next_element(), true);
    EXPECT_EQ(refused.read_value().error().kind(), ErrorKind::RecursionLimit);

    // The object opened by hand is the top level here. The one read as the value of "o" lies
    // deeper, so its repeated member is allowed and the last value stays.
    Reader top(R"({"o":{"a":1,"a":2}})", {.duplicates = Duplicates::RefuseAtTopLevel});
    ASSERT_TRUE(top.begin_object());
    ASSERT_EQ(top.next_member().value(), "o");
    EXPECT_EQ(compact(top.read_value().value()), R"({"a":2})");
}

TEST(JsonMatchFields, RefusesARepeatBeforeItsValueAndSkipsStrangers) {
    const std::array<std::string_view, 2> fields{"port", "httpsPort"};
    // Sums up one run as port, httpsPort and the set of fields seen, or as the error's message.
    // The numbers start at 0, so only the set tells an absent field from a given zero. Its text
    // puts the highest index first: "10" means that httpsPort, field 1, was present and port was
    // not.
    const auto run = [&](std::vector<Member> members) -> std::string {
        std::uint16_t port = 0;
        std::uint16_t https = 0;
        auto seen =
            match_fields(std::span<const Member>(members), fields,
                         [&](std::size_t field, const Value& value) -> std::expected<void, Error> {
                             // The callback gets the index into fields and the value. An error
                             // returned from it ends the matching and becomes the result of
                             // match_fields.
                             auto v = to<std::uint16_t>(value);
                             if (!v) return std::unexpected(v.error());
                             (field == 0 ? port : https) = *v;
                             return {};
                         });
        if (!seen) return seen.error().message();
        return std::to_string(port) + "/" + std::to_string(https) + "/" + seen->to_string();
    };
    EXPECT_EQ(run({{"port", 3847}, {"extra", "ignored"}, {"httpsPort", 3848}}), "3847/3848/11");
    EXPECT_EQ(run({{"httpsPort", 1}}), "0/1/10");
    // The repeat is refused even though its value would also be refused.
    EXPECT_EQ(run({{"port", 1}, {"port", "x"}}), "duplicate member `port`");
    // Faults come in written order: the bad port comes before the repeated httpsPort.
    EXPECT_EQ(run({{"httpsPort", 1}, {"port", 70000}, {"httpsPort", 2}}),
              "invalid value: integer `70000`, expected u16");
    // Names are compared with regard to case, so "Port" is a stranger and its unfit value is never
    // converted.
    EXPECT_EQ(run({{"Port", "x"}}), "0/0/00");
}

// ---- Typed conversion ----

template <class T>
std::string converted(const Value& value) {
    // Turning both the value and the error into text lets one table cover targets of different
    // types.
    const auto result = to<T>(value);
    if (!result) return result.error().message();
    // The choice has to be made at compile time, because std::to_string takes no std::string. A
    // bool is handled apart as it would otherwise print as 1 or 0.
    if constexpr (std::same_as<T, std::string>) {
        return *result;
    } else if constexpr (std::same_as<T, bool>) {
        return *result ? "true" : "false";
    } else {
        // For a float this prints six decimals, which is why the table expects "1.000000".
        return std::to_string(*result);
    }
}

TEST(JsonConvert, ChecksKindAndRangeExactlyPerWidth) {
    using Convert = std::function<std::string(const Value&)>;
    const Convert u16 = converted<std::uint16_t>, u32 = converted<std::uint32_t>,
                  u64 = converted<std::uint64_t>, i32 = converted<std::int32_t>,
                  i64 = converted<std::int64_t>, f32 = converted<float>,
                  text = converted<std::string>, flag = converted<bool>;
    const struct {
        // The rows refer to the function objects above instead of copying them, so those must be
        // named variables that outlive the table.
        const Convert& convert;
        std::string_view json;
        // The kind is judged before the range. 65536 is an integer with an unfit value, but 3847.0
        // is of the wrong type even though it is whole. 18446744073709551616 also fails u64 by
        // type, because reading has already made it a float.
        std::string_view outcome;
    } table[] = {
        {u16, "0", "0"},
        {u16, "65535", "65535"},
        {u16, "65536", "invalid value: integer `65536`, expected u16"},
        {u16, "-1", "invalid value: integer `-1`, expected u16"},
        {u16, "3847.0", "invalid type: floating point `3847.0`, expected u16"},
        {u16, "1e2", "invalid type: floating point `100.0`, expected u16"},
        {u16, "\"3847\"", "invalid type: string <4 chars>, expected u16"},
        {u16, "null", "invalid type: null, expected u16"},
        {u16, "true", "invalid type: boolean `true`, expected u16"},
        {u16, "[]", "invalid type: array, expected u16"},
        {u32, "4294967295", "4294967295"},
        {u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {u64, "18446744073709551615", "18446744073709551615"},
        {u64, "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {u64, "-1", "invalid value: integer `-1`, expected u64"},
        {u64, "-0", "invalid type: floating point `-0.0`, expected u64"},
        {i32, "-2147483648", "-2147483648"},
        {i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {i32, "2147483647", "2147483647"},
        {i32, "2147483648", "invalid value: integer `2147483648`, expected i32"},
        {i64, "-9223372036854775808", "-9223372036854775808"},
        {i64, "9223372036854775807", "9223372036854775807"},
        {i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {i64, "-9223372036854775809",
         "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {f32, "1", "1.000000"},
        {f32, "0.5", "0.500000"},
        {f32, "null", "invalid type: null, expected f32"},
        {f32, "\"1\"", "invalid type: string <1 chars>, expected f32"},
        {text, "\"r1\"", "r1"},
        {text, "7", "invalid type: integer `7`, expected a string"},
        {flag, "false", "false"},
        {flag, "1", "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.json);
        const auto value = parse(row.json);
        ASSERT_TRUE(value);
        EXPECT_EQ(row.convert(*value), row.outcome);
    }
    // Unlike integers, floats are not checked for range: 1e39 fits a double but exceeds the
    // largest float, about 3.4e38, and becomes infinity. The next line checks that the sign
    // survives.
    EXPECT_TRUE(std::isinf(to<float>(parse("1e39").value()).value()));
    EXPECT_TRUE(std::signbit(to<float>(parse("-1e39").value()).value()));
}

TEST(JsonConvert, MembersOfAnObject) {
    const Value object = parse(R"({"mode":"dockedRight","x":5,"gone":null})").value();
    EXPECT_EQ(member<std::string>(object, "mode"), "dockedRight");
    // An integer is accepted where a double is wanted, although the reverse is refused.
    EXPECT_EQ(member<double>(object, "x"), 5.0);
    EXPECT_EQ(member<double>(object, "y").error().message(), "missing member `y`");
    EXPECT_EQ(member<double>(object, "gone").error().kind(), ErrorKind::InvalidType);
    // For an optional member, null and absence mean the same. A value of the wrong kind is still
    // an error, so a mistake is not taken for a missing setting.
    EXPECT_EQ(optional_member<std::string>(object, "gone"), std::nullopt);
    EXPECT_EQ(optional_member<std::string>(object, "absent"), std::nullopt);
    EXPECT_EQ(optional_member<std::string>(object, "x").error().kind(), ErrorKind::InvalidType);
    // The container itself is checked first, so asking an array for a member reports the wrong
    // type and not a missing member.
    EXPECT_EQ(member<double>(Value::array(), "x").error().message(),
              "invalid type: array, expected an object");
}

TEST(JsonErrors, WordingOfTheDecoderFaults) {
    const std::array<std::string_view, 3> modes{"floating", "dockedLeft", "dockedRight"};
    EXPECT_EQ(
        unknown_variant("docked-left", modes).message(),
        "unknown variant `docked-left`, expected one of `floating`, `dockedLeft`, `dockedRight`");
    // With a single choice the wording drops "one of".
    EXPECT_EQ(unknown_variant("b", std::span(modes).first(1)).message(),
              "unknown variant `b`, expected `floating`");
    EXPECT_EQ(invalid_length(1, "struct variant IpcEvent::Ready with 4 elements").message(),
              "invalid length 1, expected struct variant IpcEvent::Ready with 4 elements");
    // display() adds the place only where one was set, so without one it reads like message().
    EXPECT_EQ(duplicate_member("type").display(), "duplicate member `type`");
    // A position given once stays: the first place named is where the fault was found.
    const Error placed = missing_member("a").at({2, 3}).at({9, 9});
    EXPECT_EQ(placed.display(), "missing member `a` at line 2 column 3");
}

// ---- Writing ----

TEST(JsonWrite, CompactMembersInTheCallersOrderWithFixedEscapes) {
    Writer writer;
    // Members appear in the order of the calls, so z stays before a in "caps", while a Value would
    // sort them. The writer places commas and colons itself, also after the empty containers in
    // the list.
    writer.begin_object()
        .key("type")
        .string("BROWSER_TAB_CREATED")
        .key("title")
        .string("a\nb\"c\\d\xC3\xA9/\x7f\x1b\x01\b\t\f\r")
        .key("active")
        .boolean(true)
        .key("index")
        .number(std::uint64_t{0})
        .key("big")
        .number(std::numeric_limits<std::uint64_t>::max())
        .key("neg")
        .number(std::int64_t{-5})
        .key("none")
        .null()
        .key("caps")
        .begin_object()
        .key("z")
        .boolean(false)
        .key("a")
        .boolean(true)
        .end_object()
        .key("list")
        .begin_array()
        .number(1u)
        .begin_array()
        .end_array()
        .begin_object()
        .end_object()
        .end_array()
        .end_object();
    EXPECT_EQ(std::move(writer).finish().value(),
              "{\"type\":\"BROWSER_TAB_CREATED\","
              "\"title\":\"a\\nb\\\"c\\\\d\xC3\xA9/\x7f\\u001b\\u0001\\b\\t\\f\\r\","
              "\"active\":true,\"index\":0,\"big\":18446744073709551615,\"neg\":-5,\"none\":null,"
              "\"caps\":{\"z\":false,\"a\":true},\"list\":[1,[],{}]}");
}

TEST(JsonWrite, TextThatIsNotUtf8IsTheWritersError) {
    // In order: a byte that UTF-8 never uses, a character cut short, an encoded surrogate, a code
    // point just above U+10FFFF, and a slash spelled in two bytes instead of one.
    for (std::string_view bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF"}) {
        SCOPED_TRACE(bad);
        Writer writer;
        // Bad text does not break the chain of calls. The writer remembers the fault and reports
        // it from finish, so that one result has to be checked.
        writer.begin_object().key("a").string(bad).end_object();
        const auto result = std::move(writer).finish();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::InvalidText);
        std::string out = "x";
        EXPECT_FALSE(append_string(out, bad));
        // A refused string leaves the output exactly as it was, without even an opening quote, so
        // the caller need not cut anything off.
        EXPECT_EQ(out, "x");
    }
    Writer names;
    // Member names go through the same check as string values.
    names.begin_object().key("\xFF").null().end_object();
    EXPECT_FALSE(std::move(names).finish());
}

TEST(JsonWrite, PrettyGenericValueHasKeysInByteOrderAtEveryLevel) {
    // The keys are given out of order on purpose. Sorting goes by bytes, so é, which starts with
    // C3, comes after z, which is 7A.
    const Value value =
        parse(R"({"b":1,"\u00e9":"\u00e9","a":{"d":[],"c":true,"e":{}},"z":[1,2.5]})").value();
    const std::string expected =
        "{\n"
        "  \"a\": {\n"
        "    \"c\": true,\n"
        "    \"d\": [],\n"
        "    \"e\": {}\n"
        "  },\n"
        "  \"b\": 1,\n"
        "  \"z\": [\n"
        "    1,\n"
        "    2.5\n"
        "  ],\n"
        "  \"\xC3\xA9\": \"\xC3\xA9\"\n"
        "}";
    // Empty containers stay closed on one line, while others put each entry on a line of its own,
    // two spaces deeper per level.
    EXPECT_EQ(write(value, {.layout = Layout::Pretty}).value(), expected);
    EXPECT_EQ(write(value, {.layout = Layout::Pretty, .final_newline = true}).value(),
              expected + "\n");
    EXPECT_EQ(write(Value::object(), {.layout = Layout::Pretty}).value(), "{}");
    EXPECT_EQ(compact(value), R"({"a":{"c":true,"d":[],"e":{}},"b":1,"z":[1,2.5],"é":"é"})");
}

TEST(JsonWrite, PrettyRecordInFieldOrderWithWholeFloatsMarked) {
    Writer writer({.layout = Layout::Pretty});
    writer.begin_object()
        .key("mode")
        .string("dockedRight")
        .key("x")
        .number(100.0)
        .key("width")
        .number(420.5)
        .key("alwaysOnTop")
        .boolean(true)
        .end_object();
    // A Writer keeps the order of the calls in the pretty layout too. The whole number 100.0 keeps
    // its ".0", so that it is read back as a float and not as an integer.
    EXPECT_EQ(std::move(writer).finish().value(),
              "{\n  \"mode\": \"dockedRight\",\n  \"x\": 100.0,\n  \"width\": 420.5,\n"
              "  \"alwaysOnTop\": true\n}");
}

TEST(JsonWrite, FloatsInTheShortestFormThatReadsBack) {
    // Numbers from 0.0001 to 1e15 are written out in these rows, while 1e-5 and 1e16 take an
    // exponent. 0.93f is a float widened to double, so the shortest text that gives back that
    // double has more digits than 0.93. NaN and infinity have no JSON form and become null.
    const struct {
        double value;
        std::string_view text;
    } table[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {5.0, "5.0"},
        {0.1, "0.1"},
        {0.93f, "0.9300000071525574"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e-7, "1.5e-7"},
        {1e-4, "0.0001"},
        {1e-5, "1e-5"},
        {-2.5e300, "-2.5e300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& row : table) {
        std::string out;
        append_float(out, row.value);
        EXPECT_EQ(out, row.text);
    }
    // Every finite double reads back bit for bit.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        // Using random bits directly as a double spreads the samples over the whole range of
        // exponents, which drawing from an interval would not do.
        const double value = std::bit_cast<double>(random());
        // About one pattern in 2048 is infinity or NaN. Those are written as null and could not be
        // read back as a float.
        if (!std::isfinite(value)) continue;
        std::string out;
        append_float(out, value);
        const auto back = parse(out);
        ASSERT_TRUE(back) << out;
        ASSERT_TRUE(back->is_number_float()) << out;
        // The bits are compared because 0.0 == -0.0 holds, so comparing values would hide a lost
        // sign.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()),
                  std::bit_cast<std::uint64_t>(value))
            << out;
    }
}

TEST(JsonWrite, LongStringIsWrittenAndReadWhole) {
    std::string text(2 * 1024 * 1024, 'A');
    text[12345] = '\n';
    text[1'000'000] = '"';
    // The character is two bytes long and replaces two letters, so the length of the text stays at
    // 2097152.
    text.replace(2'000'000, 2, "\xC3\xA9");
    Writer writer({}, text.size() + 64);
    writer.begin_object().key("base64Image").string(text).end_object();
    const std::string line = std::move(writer).finish().value();
    // Only the line break and the quote need an escape, and each grows from one byte to two, hence
    // the 2. The frame around the text adds 18 bytes, which makes 2097172 in all.
    EXPECT_EQ(line.size(), text.size() + 2 + std::string_view("{\"base64Image\":\"\"}").size());
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(parse(line).value().at("base64Image").get<std::string>(), text);
}

// Plain runs are scanned eight bytes at a time: a byte that must be escaped, or one that makes
// the text invalid, is found at every offset within and across those words, next to wide bytes.
TEST(JsonWrite, EveryByteIsJudgedWhereverItStandsInALongRun) {
    // The escape of each byte as the writer's rules give it, one byte at a time.
    const auto reference = [](std::string_view text) {
        std::string out = "\"";
        for (const char c : text) {
            // Where char is signed, bytes from 80 upwards are negative and would pass the test for
            // values below 0x20, so the comparison needs the unsigned form.
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
                out += '\\';
                // The two strings run in parallel: a line break is found at index 2 of the second,
                // and index 2 of the first is n.
                out += "btnfr"[std::string_view("\b\t\n\f\r").find(c)];
            } else if (u < 0x20) {
                constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[u >> 4];
                out += kHex[u & 0xF];
            } else {
                out += c;
            }
        }
        return out + "\"";
    };
    // The set includes both sides of the limit, 1F as the last control character and the space as
    // the first plain one. NUL needs its length spelled out, or the view would be empty.
    const std::string_view inserts[] = {
        "\"",       "\\",          std::string_view("\0", 1), "\x1f", "\n", " ", "\x7f", "/",
        "\xC3\xA9", "\xE2\x80\xA8"};
    // Both bases are 24 bytes long, three words of eight. The second fills its first word with
    // four two-byte characters, so that wide text runs into plain text at a word's edge.
    for (const std::string_view base : {std::string_view("abcdefghijklmnopqrstuvwx"),
                                        std::string_view("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                                         "abcdefghijklmnop")}) {
        // The range includes base.size(), so the insert also stands at the very end, with nothing
        // behind it.
        for (std::size_t at = 0; at <= base.size(); ++at) {
            for (const std::string_view insert : inserts) {
                // Only whole characters are cut apart: the wide base is split between them.
                if (at < 8 && at % 2 == 1 && base[0] != 'a') continue;
                std::string text(base.substr(0, at));
                text += insert;
                text += base.substr(at);
                std::string out;
                ASSERT_TRUE(append_string(out, text)) << at;
                EXPECT_EQ(out, reference(text)) << at;
                EXPECT_EQ(parse(out).value().get<std::string>(), text) << at;
            }
            // A lone continuation byte or a cut character fails wherever it stands.
            for (const std::string_view bad : {"\x80", "\xC3", "\xE2\x80"}) {
                // At an odd offset the cut would split an é, and the text would be invalid even
                // without the insert, which would prove nothing about it.
                if (at < 8 && at % 2 == 1 && base[0] != 'a') continue;
                std::string text(base.substr(0, at));
                text += bad;
                text += base.substr(at);
                std::string out = "kept";
                EXPECT_FALSE(append_string(out, text)) << at;
                EXPECT_EQ(out, "kept");
                // The reader must refuse the same bytes as the writer, so that both agree on what
                // valid text is.
                EXPECT_FALSE(parse("\"" + text + "\"")) << at;
            }
        }
    }
}

}  // namespace
}  // namespace tovrel::json
