#pragma once
// Strict JSON: one reader that every decoder shares and writers whose bytes are fixed.
//
// The reader refuses what lenient parsers let through (a byte-order mark, duplicate members
// where the caller forbids them, text after the value, nesting past a limit), and keeps
// integers apart from numbers with a fraction or an exponent, so that 3847.0 is never taken
// for a port. Values are held as nlohmann::json, whose objects keep their members sorted in
// byte order of their names.

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrel::json {

using Value = nlohmann::json;

/// Line and column (both from 1; the column counts bytes) at which the reader stood.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

enum class ErrorKind : std::uint8_t {
    Syntax,              // not JSON, or a value cut short
    RecursionLimit,      // arrays and objects nested deeper than the limit
    TrailingCharacters,  // something other than white space after the value
    InvalidType,         // a value of the wrong kind
    InvalidValue,        // the right kind, out of range
    InvalidLength,       // an array with too few or too many elements
    MissingMember,
    DuplicateMember,
    UnknownVariant,
    InvalidText,  // the writer was given a text that is not UTF-8
};

class Error {
  public:
    Error(ErrorKind kind, std::string message, std::optional<Position> at = std::nullopt)
        : kind_(kind), message_(std::move(message)), at_(at) {}

    ErrorKind kind() const { return kind_; }
    /// The sentence without the position.
    const std::string& message() const { return message_; }
    const std::optional<Position>& position() const { return at_; }
    /// A copy that names `at`, unless this error already names a position.
    Error at(Position at) const;
    /// The sentence, followed by " at line L column C" when a position is known.
    std::string display() const;

    friend bool operator==(const Error&, const Error&) = default;

  private:
    ErrorKind kind_;
    std::string message_;
    std::optional<Position> at_;
};

inline std::string log_display(const Error& error) {
    return error.display();
}

// Errors of the decoders. `found` is the value met; `expected` names what was wanted.
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_member(std::string_view name);
Error duplicate_member(std::string_view name);
Error unknown_variant(std::string_view found, std::span<const std::string_view> expected);

/// What an error message shows of a value: `integer `5``, `floating point `3847.0``,
/// `string <4 chars>` (never the text itself), `boolean `true``, `null`, `array`, `object`.
std::string describe_found(const Value& value);

enum class Duplicates : std::uint8_t {
    Refuse,            // a name given twice in any object refuses the text
    RefuseAtTopLevel,  // only in the outermost object; deeper, the last one given wins
    LastWins,
};

struct ReadOptions {
    /// Levels of arrays and objects accepted; the outermost container is level 1. The reader
    /// recurses once per level, so this also bounds its stack.
    std::size_t max_depth = 127;
    Duplicates duplicates = Duplicates::Refuse;
};

enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

/// A pull reader over one JSON text. Decoders that must judge members in the order they were
/// written (and report faults in that order) walk the outermost container with `begin_object`
/// / `next_member` or `begin_array` / `next_element` and read each value with `read_value`;
/// they see every member name, duplicates included, and call `finish` last. The text must
/// outlive the reader.
class Reader {
  public:
    explicit Reader(std::string_view text, ReadOptions options = {});

    /// Skips white space and tells what kind of value comes next, without reading it.
    std::expected<Kind, Error> peek();
    /// Reads the next value whole, nesting and duplicates judged as the options ask.
    std::expected<Value, Error> read_value();

    std::expected<void, Error> begin_object();
    /// The next member's name (its value comes next), or none at the closing brace.
    std::expected<std::optional<std::string>, Error> next_member();

    /// As `next_member`, with the name written over `name`, whose room serves member after
    /// member; false at the closing brace.
    std::expected<bool, Error> next_member_into(std::string& name);
    /// Reads the next value, which `peek` called a string, over `out`.
    std::expected<void, Error> read_string(std::string& out);

    std::expected<void, Error> begin_array();
    /// True when another element follows; false at the closing bracket.
    std::expected<bool, Error> next_element();

    /// Succeeds when only JSON white space is left.
    std::expected<void, Error> finish();

    /// Where the reader stands: the last byte it consumed.
    Position position() const;
    /// `error` placed where the reader stands.
    Error here(Error error) const;

  private:
    friend struct ReaderAccess;
    std::string_view text_;
    std::size_t pos_ = 0;
    ReadOptions options_;
    std::size_t depth_ = 0;
    // Per open container of the pull interface: whether a member or element was already read.
    std::vector<bool> started_;
};

/// Parses a whole text: one value and nothing after it but white space.
std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options = {});

// Typed conversion, exact: integers only from integers written without fraction or exponent,
// within the width; floating values from any number; texts and booleans only from their kind.
// Given for the types listed below.
template <class T>
std::expected<T, Error> to(const Value& value);

extern template std::expected<bool, Error> to<bool>(const Value&);
extern template std::expected<std::uint16_t, Error> to<std::uint16_t>(const Value&);
extern template std::expected<std::uint32_t, Error> to<std::uint32_t>(const Value&);
extern template std::expected<std::uint64_t, Error> to<std::uint64_t>(const Value&);
extern template std::expected<std::int32_t, Error> to<std::int32_t>(const Value&);
extern template std::expected<std::int64_t, Error> to<std::int64_t>(const Value&);
extern template std::expected<float, Error> to<float>(const Value&);
extern template std::expected<double, Error> to<double>(const Value&);
extern template std::expected<std::string, Error> to<std::string>(const Value&);
extern template std::expected<std::vector<Value>, Error> to<std::vector<Value>>(const Value&);
extern template std::expected<Value, Error> to<Value>(const Value&);

/// Null gives none; any other value is converted as T.
template <class T>
std::expected<std::optional<T>, Error> to_optional(const Value& value) {
    if (value.is_null()) return std::optional<T>{};
    auto converted = to<T>(value);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return std::optional<T>{std::move(*converted)};
}

/// A required member of an object held as a Value.
template <class T>
std::expected<T, Error> member(const Value& object, std::string_view name) {
    if (!object.is_object()) return std::unexpected(invalid_type(object, "an object"));
    const auto it = object.find(name);
    if (it == object.end()) return std::unexpected(missing_member(name));
    return to<T>(*it);
}

/// A member that may be missing or null.
template <class T>
std::expected<std::optional<T>, Error> optional_member(const Value& object, std::string_view name) {
    if (!object.is_object()) return std::unexpected(invalid_type(object, "an object"));
    const auto it = object.find(name);
    if (it == object.end()) return std::optional<T>{};
    return to_optional<T>(*it);
}

/// A member as written, in the order of the text.
struct Member {
    std::string name;
    Value value;
};

/// Matches members held in written order to the `N` field names of a record: members with
/// other names are skipped unexamined; a field met for the second time is refused as a
/// duplicate before its value is looked at; every other is handed to `convert(field, value)`
/// at once, and its error ends the walk. Gives the set of fields that occurred.
template <std::size_t N, class Convert>
requires std::invocable<Convert&, std::size_t, const Value&> std::expected<std::bitset<N>, Error>
match_fields(std::span<const Member> members, const std::array<std::string_view, N>& fields,
             Convert&& convert) {
    std::bitset<N> seen;
    for (const Member& m : members) {
        std::size_t field = 0;
        while (field < N && fields[field] != m.name) ++field;
        if (field == N) continue;
        if (seen.test(field)) return std::unexpected(duplicate_member(m.name));
        seen.set(field);
        std::expected<void, Error> done = convert(field, m.value);
        if (!done) return std::unexpected(std::move(done.error()));
    }
    return seen;
}

// ---- Writing ----

enum class Layout : std::uint8_t {
    Compact,  // no white space at all
    Pretty,   // two spaces per level, one member or element per line, ": " after a name
};

struct WriteOptions {
    Layout layout = Layout::Compact;
    /// Ends the text with one LF.
    bool final_newline = false;
};

/// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, every other control character as
/// lower-case \u00xx, everything else (the solidus, U+007F, non-ASCII) as its own bytes.
/// Gives false, with nothing appended, when `text` is not UTF-8.
bool append_string(std::string& out, std::string_view text);

/// A JSON string literal that is also safe to put into a script a page runs: line separators are
/// escaped as `escape_line_separators` does, and text that is not UTF-8 is made valid first (as
/// `text::to_valid_utf8` does), so that the literal is never cut short. Every single value the
/// program writes into a page's script goes through here.
std::string script_literal(std::string_view value);

/// Appends a floating value in the shortest form that reads back as the same value; a whole
/// number keeps a fractional part (100.0), very large or small ones take an exponent (1e16).
/// Non-finite values have no JSON form and are written as null.
void append_float(std::string& out, double value);

/// Builds one JSON text with members in the order the caller writes them. Faults of the
/// caller's data (a text that is not UTF-8) are kept and reported by `finish`.
class Writer {
  public:
    explicit Writer(WriteOptions options = {}, std::size_t reserve = 128);

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    /// A member name; its value follows.
    Writer& key(std::string_view name);

    Writer& null();
    Writer& boolean(bool value);
    Writer& string(std::string_view value);
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Writer& number(T value) { return unsigned_number(value); }
    template <std::signed_integral T>
    Writer& number(T value) {
        return signed_number(value);
    }
    Writer& number(double value);
    /// A generic value; its object members come in byte order of their names.
    Writer& value(const Value& value);

    std::expected<std::string, Error> finish() &&;

  private:
    Writer& unsigned_number(std::uint64_t value);
    Writer& signed_number(std::int64_t value);
    void before_value();
    void newline_indent();
    Writer& open(char bracket);
    Writer& close(char bracket);

    WriteOptions options_;
    std::string out_;
    std::vector<bool> has_items_;  // per open container
    bool after_key_ = false;
    std::optional<Error> error_;
};

/// JSON text made safe to place inside a page script: U+2028 and U+2029, which end a line in
/// older script engines, become the escapes "\u2028" and "\u2029". Every other byte is kept.
std::string escape_line_separators(std::string_view json_text);

/// A generic value as compact JSON (object members in byte order of their names).
std::expected<std::string, Error> write(const Value& value, const WriteOptions& options = {});

}  // namespace tovrel::json
