/*
 * Turns bytes into their percent-encoded form and back. One membership test decides, for a chosen
 * set, whether a byte is written as "%XX" or copied; the string encoder applies it byte by byte.
 * No set holds '%', so escapes already in the text survive and encoding twice changes nothing
 * more. Form decoding is plain percent-decoding with one substitution done beforehand.
 */
#include "base/url/encoding.hpp"

#include "base/text.hpp"
#include "base/url.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tovrel::url::detail {
namespace {

// The sets build on one another: SpecialQuery and Path extend Query, and Userinfo extends Path.
// Fragment stands apart, since it holds '`' but not '#'.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return c == '\'' || in_set(c, EncodeSet::Query);
        case EncodeSet::Path:
            return c == '?' || c == '`' || c == '{' || c == '}' || in_set(c, EncodeSet::Query);
        case EncodeSet::Userinfo:
            return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|' || in_set(c, EncodeSet::Path);
    }
    return true;
}

}  // namespace

void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) percent_encode(out, static_cast<unsigned char>(c), set);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Decodes in a single pass: "%2541" gives "%41", not "A". A cut-off escape such as "%4" at the
    // end is copied as is.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
            is_ascii_hex(text[i + 2])) {
            out.push_back(static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 +
                                            text::hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace tovrel::url::detail

namespace tovrel::url {

std::string form_decode(std::string_view value) {
    // The replacement must come before decoding, so that a '+' written as "%2B" stays a plus sign.
    std::string spaced(value);
    std::ranges::replace(spaced, '+', ' ');
    return detail::percent_decode(spaced);
}

}  // namespace tovrel::url
