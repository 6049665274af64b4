/*
 * Reads JSON text by recursive descent, either into a whole value tree or step by step through
 * Reader methods that open containers and fetch items. Both ways run through ReaderAccess, a
 * short-lived wrapper around the state held in Reader: the text, the byte offset, the nesting
 * depth and a flag for each container opened step by step. A value starts with peek, which picks
 * the function from the first byte; object and array call back into read for their contents.
 * Faults come back as std::expected errors with a position, and parse adds the check that nothing
 * follows the value.
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "base/json.hpp"
#include "base/json/scan.hpp"
#include "base/text.hpp"

namespace tovrel::json {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Lines and columns are only counted when an error needs them.
Position position_of(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    return {line + 1, offset - line_start};
}

}  // namespace

// The recursive-descent core. Every function leaves `pos_` just after what it consumed.
struct ReaderAccess {
    Reader& r;

    std::size_t size() const { return r.text_.size(); }
    bool at_end() const { return r.pos_ >= r.text_.size(); }
    // Needs at_end() to be false, as there is no bounds check here.
    char cur() const { return r.text_[r.pos_]; }

    void skip_space() {
        while (!at_end() && is_space(cur())) ++r.pos_;
    }

    Position position_of(std::size_t offset) const { return json::position_of(r.text_, offset); }

    // A fault at the byte at `offset` (or at the end of the text).
    std::unexpected<Error> fault_at(std::size_t offset, ErrorKind kind, std::string message) const {
        Position at = position_of(std::min(offset, size()));
        // The column so far counts the bytes before the offset, so a fault on a real byte moves
        // one on and the first byte of a line is column 1. At the end of the text there is no such
        // byte, and the column stays the length of the last line.
        if (offset < size()) ++at.column;
        return std::unexpected(Error(kind, std::move(message), at));
    }
    std::unexpected<Error> syntax(std::string message) const {
        return fault_at(r.pos_, ErrorKind::Syntax, std::move(message));
    }
    std::unexpected<Error> eof(std::string_view what) const {
        return fault_at(size(), ErrorKind::Syntax, "EOF while parsing " + std::string(what));
    }

    // Called while pos_ is still on the opening bracket, so the error points there. The test
    // precedes the increment: with max_depth 2, [[1]] reads, but the third bracket of [[[1]]] is
    // refused. This limit is also what bounds the recursion of read().
    std::expected<void, Error> enter() {
        if (r.depth_ >= r.options_.max_depth) {
            return fault_at(r.pos_, ErrorKind::RecursionLimit, "recursion limit exceeded");
        }
        ++r.depth_;
        return {};
    }

    // Skips white space but leaves the first byte of the value unread, so a second call gives the
    // same answer. The kind rests on that byte alone: a t gives Boolean even if the word turns out
    // not to be true.
    std::expected<Kind, Error> peek() {
        skip_space();
        if (at_end()) return eof("a value");
        switch (cur()) {
            case '{':
                return Kind::Object;
            case '[':
                return Kind::Array;
            case '"':
                return Kind::String;
            case 't':
            case 'f':
                return Kind::Boolean;
            case 'n':
                return Kind::Null;
            default:
                break;
        }
        if (cur() == '-' || is_digit(cur())) return Kind::Number;
        if (r.text_.substr(r.pos_).starts_with(kByteOrderMark)) {
            return syntax("byte-order mark is not allowed");
        }
        return syntax("expected value");
    }

    std::expected<void, Error> literal(std::string_view word) {
        if (r.text_.substr(r.pos_, word.size()) != word) {
            // Counts the leading bytes that agree, to tell a cut-off word from a wrong one.
            // Against null, a text ending in nul is an EOF, while nulx is a fault at the x.
            const std::size_t common =
                std::mismatch(word.begin(), word.end(),
                              r.text_.begin() + static_cast<std::ptrdiff_t>(r.pos_), r.text_.end())
                    .first -
                word.begin();
            if (r.pos_ + common >= size()) return eof("a value");
            return fault_at(r.pos_ + common, ErrorKind::Syntax, "invalid literal");
        }
        // The byte after the word is not looked at. In nullx the x is left for item_follows or
        // finish to refuse.
        r.pos_ += word.size();
        return {};
    }

    std::expected<std::uint32_t, Error> hex4() {
        // pos_ is at most size(), so the subtraction cannot wrap. Testing for four bytes up front
        // lets the loop call cur() without checking the end.
        if (size() - r.pos_ < 4) return eof("a string");
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = text::hex_digit_value(cur());
            // pos_ advances digit by digit, so it stands on the offending byte here.
            if (d < 0) return syntax("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++r.pos_;
        }
        return v;
    }

    std::expected<void, Error> escape(std::string& out) {
        ++r.pos_;  // the reverse solidus
        if (at_end()) return eof("a string");
        const char c = cur();
        ++r.pos_;
        if (c != 'u') {
            // The two-character escapes, as pairs of the letter and what it stands for.
            constexpr std::string_view kShort = "\"\"\\\\//b\bf\fn\nr\rt\t";
            for (std::size_t k = 0; k < kShort.size(); k += 2) {
                if (kShort[k] == c) {
                    out.push_back(kShort[k + 1]);
                    return {};
                }
            }
            // Steps back onto the letter, so that the fault points at it and not at the byte after
            // it.
            --r.pos_;
            return syntax("invalid escape");
        }
        // pos_ is just past the u, so this is the offset of the backslash. Surrogate faults point
        // at the start of the escape.
        const std::size_t start = r.pos_ - 2;
        auto first = hex4();
        if (!first) return std::unexpected(first.error());
        char32_t cp = *first;
        // Half a surrogate pair has no UTF-8 form and is refused before append_utf8. A trailing
        // half in first place fails at once; a leading half must be followed directly by a second
        // escape holding a trailing one.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fault_at(start, ErrorKind::Syntax, "lone trailing surrogate in hex escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (r.text_.substr(r.pos_, 2) != "\\u") {
                return fault_at(start, ErrorKind::Syntax, "lone leading surrogate in hex escape");
            }
            r.pos_ += 2;
            auto second = hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF) {
                return fault_at(start, ErrorKind::Syntax, "lone leading surrogate in hex escape");
            }
            // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        text::append_utf8(out, cp);
        return {};
    }

    // At the opening quotation mark. Runs of plain bytes are copied in one piece, so a long
    // string costs one scan and a few appends; only a run with non-ASCII bytes is checked.
    std::expected<void, Error> string(std::string& out) {
        ++r.pos_;
        const std::string_view t = r.text_;
        for (;;) {
            const std::size_t run = r.pos_;
            const auto plain_run = detail::plain_run(t, run);
            const std::string_view plain = t.substr(run, plain_run.end - run);
            // Checked before the append and before the end test, so a run that breaks off inside a
            // multi-byte character is refused as invalid UTF-8, not as EOF. The fault points at
            // the start of the run, not at the bad byte.
            if (plain_run.wide && !text::is_valid_utf8(plain)) {
                return fault_at(run, ErrorKind::Syntax, "invalid UTF-8 in string");
            }
            out.append(plain);
            r.pos_ = plain_run.end;
            if (at_end()) return eof("a string");
            if (cur() == '"') {
                ++r.pos_;
                return {};
            }
            // Relies on plain_run stopping at nothing but a quotation mark, a backslash, a control
            // byte or the end, since whatever else is found here is reported as a control
            // character.
            if (cur() != '\\') {
                return syntax("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (auto done = escape(out); !done) return done;
        }
    }

    std::expected<Value, Error> number() {
        const std::size_t start = r.pos_;
        const std::string_view t = r.text_;
        const bool negative = cur() == '-';
        if (negative) ++r.pos_;
        if (at_end()) return eof("a value");
        std::size_t i = r.pos_;
        std::uint64_t magnitude = 0;
        bool overflow = false;
        // A leading zero ends the integer part. In 01 the 1 stays unread, and item_follows or
        // finish then refuses it.
        if (t[i] == '0') {
            ++i;
        } else if (is_digit(t[i])) {
            while (i < t.size() && is_digit(t[i])) {
                const auto d = static_cast<std::uint64_t>(t[i] - '0');
                // Tests whether magnitude * 10 + d would pass the 64-bit maximum, without
                // computing it. After 1844674407370955161 a 5 still fits and a 6 does not. Once
                // the flag is set, magnitude may wrap, but it is no longer used.
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    overflow = true;
                magnitude = magnitude * 10 + d;
                ++i;
            }
        } else {
            return fault_at(i, ErrorKind::Syntax, "invalid number");
        }
        bool integral = true;
        if (i < t.size() && t[i] == '.') {
            integral = false;
            ++i;
            if (i >= t.size()) return eof("a value");
            if (!is_digit(t[i])) return fault_at(i, ErrorKind::Syntax, "invalid number");
            while (i < t.size() && is_digit(t[i])) ++i;
        }
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            integral = false;
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
            if (i >= t.size()) return eof("a value");
            if (!is_digit(t[i])) return fault_at(i, ErrorKind::Syntax, "invalid number");
            while (i < t.size() && is_digit(t[i])) ++i;
        }
        r.pos_ = i;
        // An integer too large for 64 bits is no error: it falls through and is read as a double,
        // which the integer conversions then refuse as the wrong kind.
        if (integral && !overflow) {
            if (!negative) return Value(static_cast<std::uint64_t>(magnitude));
            // -0 has no integer form apart from 0; it stays a float so that its sign survives.
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                // Negated in unsigned arithmetic, because the magnitude of -9223372036854775808 is
                // 2^63, which int64_t cannot hold as a positive number.
                return Value(static_cast<std::int64_t>(std::uint64_t{0} - magnitude));
            }
        }
        return to_double(t.substr(start, i - start), start);
    }

    std::expected<Value, Error> to_double(std::string_view literal, std::size_t start) {
        double value = 0;
        const auto [end, ec] =
            std::from_chars(literal.data(), literal.data() + literal.size(), value);
        // from_chars uses the same code for too large and too small and leaves value unchanged, so
        // the literal has to decide. 1e400 has magnitude 401 and is refused; 1e-400 has -399 and
        // becomes a zero that keeps its sign.
        if (ec == std::errc::result_out_of_range) {
            if (decimal_magnitude(literal) > 0) {
                return fault_at(start, ErrorKind::Syntax, "number out of range");
            }
            value = literal.starts_with('-') ? -0.0 : 0.0;
        } else if (ec != std::errc() || end != literal.data() + literal.size()) {
            return fault_at(start, ErrorKind::Syntax, "invalid number");
        }
        return Value(value);
    }

    // Roughly the decimal exponent of a literal that does not fit a double: positive when it
    // is too large, otherwise it is too small and reads as zero.
    static long long decimal_magnitude(std::string_view literal) {
        std::size_t i = literal.starts_with('-') ? 1 : 0;
        long long digits = 0;
        bool significant = false;
        for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
            if (literal[i] == '.') {
                if (!significant) digits = 0;
                // Zeros after the point count down just while no non-zero digit came before it:
                // 123.4 gives 3, and 0.00012 gives -3.
                for (++i; !significant && i < literal.size() && literal[i] == '0'; ++i) --digits;
                --i;
                break;
            }
            if (literal[i] != '0') significant = true;
            if (significant) ++digits;
        }
        const std::size_t e = literal.find_first_of("eE");
        long long exponent = 0;
        if (e != std::string_view::npos) {
            std::size_t k = e + 1;
            const bool negative = k < literal.size() && literal[k] == '-';
            if (k < literal.size() && (literal[k] == '+' || literal[k] == '-')) ++k;
            for (; k < literal.size(); ++k) {
                // The cap keeps a very long exponent from overflowing long long; its sign is
                // applied afterwards.
                exponent = std::min<long long>(exponent * 10 + (literal[k] - '0'), 1'000'000'000);
            }
            if (negative) exponent = -exponent;
        }
        return digits + exponent;
    }

    // Asked after enter(), so depth_ already includes the object in question and 1 means the
    // outermost container. Under RefuseAtTopLevel an object inside a top-level array has depth 2
    // and may repeat names.
    bool refuse_duplicates() const {
        switch (r.options_.duplicates) {
            case Duplicates::Refuse:
                return true;
            case Duplicates::RefuseAtTopLevel:
                return r.depth_ == 1;
            case Duplicates::LastWins:
                return false;
        }
        return true;
    }

    std::expected<void, Error> member_name(std::string& name) {
        // item_follows may return true with the text ending right after a comma, so the end is
        // tested again before cur().
        if (at_end()) return eof("an object");
        if (cur() != '"') return syntax("key must be a string");
        name.clear();
        if (auto done = string(name); !done) return done;
        skip_space();
        if (at_end()) return eof("an object");
        if (cur() != ':') return syntax("expected `:`");
        ++r.pos_;
        return {};
    }

    // Called after the opening bracket (`first`) or after an item: true when an item follows,
    // its separator consumed; false when `closing` ended the container.
    std::expected<bool, Error> item_follows(char closing, bool first, std::string_view what) {
        skip_space();
        if (at_end()) return eof(what);
        if (cur() == closing) {
            ++r.pos_;
            // Undoes the increment made by enter(). The depth goes down nowhere else, so a
            // container has to be closed through this function.
            --r.depth_;
            return false;
        }
        if (!first) {
            if (cur() != ',') return syntax(std::string("expected `,` or `") + closing + "`");
            ++r.pos_;
            skip_space();
            // A closing bracket after a comma gets its own message. If the text ends there
            // instead, the result is true and the caller's next step reports the EOF.
            if (!at_end() && cur() == closing) return syntax("trailing comma");
        }
        return true;
    }

    std::expected<Value, Error> object() {
        if (auto entered = enter(); !entered) return std::unexpected(entered.error());
        ++r.pos_;
        Value result(nlohmann::json::value_t::object);
        auto& members = *result.get_ptr<Value::object_t*>();
        const bool unique = refuse_duplicates();
        for (bool first = true;; first = false) {
            auto more = item_follows('}', first, "an object");
            if (!more) return std::unexpected(more.error());
            if (!*more) return result;
            std::string name;
            if (auto named = member_name(name); !named) return std::unexpected(named.error());
            // Tested before the value is read, so a repeated member is refused without parsing its
            // value. pos_ is just past the colon, and the column is the colon's own: 11 for the
            // second a in {"a":1,"a":2}.
            if (unique && members.contains(name)) {
                return std::unexpected(Error(duplicate_member(name)).at(position_of(r.pos_)));
            }
            auto value = read();
            if (!value) return value;
            // When duplicates are allowed, this replaces the earlier value, so the last one stays.
            members.insert_or_assign(std::move(name), std::move(*value));
        }
    }

    std::expected<Value, Error> array() {
        if (auto entered = enter(); !entered) return std::unexpected(entered.error());
        ++r.pos_;
        Value result(nlohmann::json::value_t::array);
        auto& elements = *result.get_ptr<Value::array_t*>();
        for (bool first = true;; first = false) {
            auto more = item_follows(']', first, "an array");
            if (!more) return std::unexpected(more.error());
            if (!*more) return result;
            auto value = read();
            if (!value) return value;
            elements.push_back(std::move(*value));
        }
    }

    // peek leaves pos_ on the first byte of the value, where the functions called below expect it.
    // Containers recurse through here for their contents.
    std::expected<Value, Error> read() {
        auto kind = peek();
        if (!kind) return std::unexpected(kind.error());
        switch (*kind) {
            case Kind::Object:
                return object();
            case Kind::Array:
                return array();
            case Kind::String: {
                std::string text;
                if (auto done = string(text); !done) return std::unexpected(done.error());
                return Value(std::move(text));
            }
            case Kind::Number:
                return number();
            case Kind::Boolean: {
                const bool value = cur() == 't';
                if (auto done = literal(value ? "true" : "false"); !done) {
                    return std::unexpected(done.error());
                }
                return Value(value);
            }
            case Kind::Null:
                if (auto done = literal("null"); !done) return std::unexpected(done.error());
                return Value(nullptr);
        }
        return syntax("expected value");
    }

    // The pull interface: one flag per container it opened, telling whether an item was read.
    std::expected<void, Error> open(char bracket) {
        skip_space();
        if (at_end()) return eof("a value");
        if (cur() != bracket) return syntax(std::string("expected `") + bracket + "`");
        if (auto entered = enter(); !entered) return entered;
        ++r.pos_;
        // Pushed after enter() has succeeded, so a refused container leaves no flag behind. False
        // makes the first next_item expect an item without a comma.
        r.started_.push_back(false);
        return {};
    }

    std::expected<bool, Error> next_item(char closing, std::string_view what) {
        // The flags do not record the bracket, so the caller must ask with the closing one that
        // matches its open call. It must also consume each item before asking for the next;
        // otherwise the unread value stands where a comma is expected.
        if (r.started_.empty()) return syntax("no open container");
        auto more = item_follows(closing, !r.started_.back(), what);
        if (more && *more) r.started_.back() = true;
        // The container has ended, so the flag of the enclosing one is on top again.
        if (more && !*more) r.started_.pop_back();
        return more;
    }
};

Reader::Reader(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

std::expected<Kind, Error> Reader::peek() {
    return ReaderAccess{*this}.peek();
}

std::expected<Value, Error> Reader::read_value() {
    return ReaderAccess{*this}.read();
}

std::expected<void, Error> Reader::begin_object() {
    return ReaderAccess{*this}.open('{');
}

// An empty optional means that the object has ended, which is distinct from a member whose name is
// the empty string.
std::expected<std::optional<std::string>, Error> Reader::next_member() {
    std::string name;
    auto more = next_member_into(name);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(name)};
}

// After true the reader stands just past the colon and the caller has to read the value next.
// After false, name is unchanged. Repeated names are not detected here, whatever the options say;
// that is left to the caller.
std::expected<bool, Error> Reader::next_member_into(std::string& name) {
    ReaderAccess access{*this};
    auto more = access.next_item('}', "an object");
    if (!more || !*more) return more;
    if (auto named = access.member_name(name); !named) return std::unexpected(named.error());
    return true;
}

std::expected<void, Error> Reader::read_string(std::string& out) {
    ReaderAccess access{*this};
    access.skip_space();
    if (access.at_end()) return access.eof("a value");
    if (access.cur() != '"') return access.syntax("expected a string");
    // Cleared just once a string is certain, so a value of another kind leaves both out and the
    // offset of that value untouched. A fault inside the string can leave out partly filled.
    out.clear();
    return access.string(out);
}

std::expected<void, Error> Reader::begin_array() {
    return ReaderAccess{*this}.open('[');
}

std::expected<bool, Error> Reader::next_element() {
    return ReaderAccess{*this}.next_item(']', "an array");
}

// White space may follow the last value; another byte is an error at its own position.
std::expected<void, Error> Reader::finish() {
    ReaderAccess access{*this};
    access.skip_space();
    if (!access.at_end()) {
        return access.fault_at(pos_, ErrorKind::TrailingCharacters, "trailing characters");
    }
    return {};
}

// Unlike fault_at, this adds nothing to the column, so between tokens it names the last byte
// consumed on the line, or 0 at the line start.
Position Reader::position() const {
    return position_of(text_, pos_);
}

// Gives a position to errors made without one, such as those of the conversions. It uses the
// current offset, so it is best called before reading on.
Error Reader::here(Error error) const {
    return error.at(position());
}

// Reads exactly one value. Without finish, a text such as 1 2 would be accepted as 1.
std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options) {
    Reader reader(text, options);
    auto value = reader.read_value();
    if (!value) return value;
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    return value;
}

}  // namespace tovrel::json
