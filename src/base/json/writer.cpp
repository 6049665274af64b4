/*
 * Builds JSON text by appending to one string as the calls arrive. Opening a container pushes a
 * flag that tells whether it already holds an item, and before_value reads the innermost flag to
 * place commas and line breaks. A member name sets a second flag, so the value after it gets no
 * comma. Text that is not UTF-8 does not stop the writing: the first error is kept, and finish
 * returns it in place of the text.
 */
#include <array>
#include <charconv>
#include <cmath>

#include "base/json.hpp"
#include "base/json/scan.hpp"
#include "base/text.hpp"

namespace tovrel::json {

namespace {

template <std::integral I>
void append_integer(std::string& out, I value) {
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so the conversion cannot run out of room and its error code needs no check.
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

}  // namespace

// The text is repaired first, so append_string has nothing to refuse and its result can be
// dropped. The separators are escaped last, on the finished literal, because append_string copies
// them as they are.
std::string script_literal(std::string_view value) {
    std::string literal;
    (void)append_string(literal, text::to_valid_utf8(value));
    return escape_line_separators(literal);
}

bool append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t original = out.size();
    // Room for what usually follows a long text too (a few members, the line's end), so that
    // a screenshot is not copied again for the last bytes of its line.
    constexpr std::size_t kRoomAfter = 256;
    out.reserve(original + text.size() + 2 + kRoomAfter);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // A run that needs no escape is copied whole; only a run with non-ASCII bytes is checked.
        const auto run = detail::plain_run(text, i);
        const std::string_view plain = text.substr(i, run.end - i);
        // Checking run by run gives the same verdict as checking the whole text: a run ends at an
        // ASCII byte or at the text's end, and an ASCII byte cannot lie inside a valid multi-byte
        // sequence.
        if (run.wide && !text::is_valid_utf8(plain)) {
            out.resize(original);
            return false;
        }
        out.append(plain);
        i = run.end;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        // The characters with a short escape, each followed by its letter.
        constexpr std::string_view kShort = "\"\"\\\\\bb\tt\nn\ff\rr";
        // Steps over whole pairs, so a letter is never taken for a character to escape. A line
        // feed matches at k = 8 and its letter is at 9; no match leaves k at 14, the size.
        std::size_t k = 0;
        while (k < kShort.size() && kShort[k] != static_cast<char>(c)) k += 2;
        if (k < kShort.size()) {
            const char escaped[] = {'\\', kShort[k + 1]};
            out.append(escaped, sizeof escaped);
        } else {
            const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, sizeof escaped);
        }
        ++i;
    }
    out.push_back('"');
    return true;
}

void append_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    out.append(text::format_f64(value, {.whole_with_fraction = true, .exponent_when_far = true}));
}

Writer::Writer(WriteOptions options, std::size_t reserve) : options_(options) {
    out_.reserve(reserve);
}

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
}

// In [1,2] the opening bracket pushes false; 1 finds false, writes no comma and sets true; 2 finds
// true and writes the comma. At the top level there is no flag and nothing is written.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (options_.layout == Layout::Pretty) newline_indent();
}

Writer& Writer::close(char bracket) {
    // Read before the pop, because an empty container closes on the same line, as [] or {}.
    const bool had_items = !has_items_.empty() && has_items_.back();
    if (!has_items_.empty()) has_items_.pop_back();
    if (had_items && options_.layout == Layout::Pretty) newline_indent();
    out_.push_back(bracket);
    return *this;
}

Writer& Writer::open(char bracket) {
    // Has to run before the push: the comma and the flag belong to the enclosing container, not to
    // the new one.
    before_value();
    out_.push_back(bracket);
    has_items_.push_back(false);
    return *this;
}

Writer& Writer::begin_object() {
    return open('{');
}
Writer& Writer::end_object() {
    return close('}');
}
Writer& Writer::begin_array() {
    return open('[');
}
Writer& Writer::end_array() {
    return close(']');
}

Writer& Writer::key(std::string_view name) {
    before_value();
    if (!append_string(out_, name) && !error_) {
        error_ = Error(ErrorKind::InvalidText, "member name is not valid UTF-8");
    }
    out_.append(options_.layout == Layout::Pretty ? ": " : ":");
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_.append("null");
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
    return *this;
}

Writer& Writer::string(std::string_view value) {
    before_value();
    if (!append_string(out_, value)) {
        if (!error_) error_ = Error(ErrorKind::InvalidText, "string is not valid UTF-8");
        out_.append("null");
    }
    return *this;
}

Writer& Writer::unsigned_number(std::uint64_t value) {
    before_value();
    append_integer(out_, value);
    return *this;
}

Writer& Writer::signed_number(std::int64_t value) {
    before_value();
    append_integer(out_, value);
    return *this;
}

Writer& Writer::number(double value) {
    before_value();
    append_float(out_, value);
    return *this;
}

Writer& Writer::value(const Value& value) {
    using T = Value::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded:
            return null();
        case T::boolean:
            return boolean(value.get<bool>());
        case T::number_unsigned:
            return unsigned_number(value.get<std::uint64_t>());
        case T::number_integer:
            return signed_number(value.get<std::int64_t>());
        case T::number_float:
            return number(value.get<double>());
        case T::string:
            return string(value.get_ref<const std::string&>());
        case T::array:
            begin_array();
            for (const Value& element : value.get_ref<const Value::array_t&>())
                this->value(element);
            return end_array();
        case T::object:
            begin_object();
            for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
                key(name).value(member);
            }
            return end_object();
        case T::binary:
            if (!error_) error_ = Error(ErrorKind::InvalidValue, "binary data has no JSON form");
            return null();
    }
    return null();
}

std::expected<std::string, Error> Writer::finish() && {
    if (error_) return std::unexpected(std::move(*error_));
    if (options_.final_newline) out_.push_back('\n');
    return std::move(out_);
}

std::expected<std::string, Error> write(const Value& value, const WriteOptions& options) {
    // value returns an lvalue reference to the temporary writer, so the move is needed to call
    // finish; the temporary lives until the whole expression is done.
    return std::move(Writer(options).value(value)).finish();
}

// Works on finished JSON, where these characters can stand only inside strings, so the escape
// keeps the meaning. Each is three bytes, E2 80 and then A8 or A9: i moves on by two here and by
// one in the loop.
std::string escape_line_separators(std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size());
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        if (json_text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < json_text.size() &&
            (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9')) {
            out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(json_text[i]);
        }
    }
    return out;
}

}  // namespace tovrel::json
