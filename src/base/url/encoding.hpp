#pragma once
// Byte-level helpers shared by the URL parser's parts: percent-encode sets and decoding.

#include <string>
#include <string_view>

namespace tovrel::url::detail {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

/// Appends `c` to `out`, as "%XX" when the set holds it. Bytes of UTF-8 sequences are always
/// in every set, so encoding a UTF-8 string byte by byte equals encoding it code point by point.
void percent_encode(std::string& out, unsigned char c, EncodeSet set);
std::string percent_encode(std::string_view text, EncodeSet set);

/// "%XX" with two hex digits becomes that byte; every other byte stays as it is.
std::string percent_decode(std::string_view text);

inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool is_ascii_alpha(char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

}  // namespace tovrel::url::detail
