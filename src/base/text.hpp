#pragma once
// Text helpers shared by every module: UTF-8 checks and conversions, counting and cutting by
// characters, Unicode trimming and lower-casing, and the printed form of floating-point numbers.
//
// Functions that take possibly ill-formed UTF-8 treat it the way lossy decoding does: each maximal
// ill-formed subsequence counts as one character (the U+FFFD it would become), so counts, cuts and
// conversions always agree with `to_valid_utf8`.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tovrel::text {

/// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The character that starts at byte `offset` (< size) of `bytes`: its scalar and its length.
/// An ill-formed start gives U+FFFD and the length of its maximal ill-formed subsequence, so a
/// loop that steps by `size` agrees with `to_valid_utf8`.
struct Utf8Char {
    char32_t scalar;
    std::size_t size;
    bool valid;
};
Utf8Char decode_utf8_at(std::string_view bytes, std::size_t offset);

/// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t scalar);

/// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD (the substitution that
/// browsers and Node use); well-formed input comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

/// UTF-16 code units of the text; characters above U+FFFF become surrogate pairs.
std::u16string utf8_to_utf16(std::string_view utf8);
/// UTF-8 of UTF-16 units; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view utf16);
/// UTF-8 of UTF-16 units, refusing text that holds an unpaired surrogate.
std::expected<std::string, std::string> utf16_to_utf8_strict(std::u16string_view utf16);

/// Number of Unicode scalar values ("characters").
std::size_t count_scalars(std::string_view utf8);
/// Number of UTF-16 code units the text takes.
std::size_t count_utf16_units(std::string_view utf8);

/// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view utf8, std::size_t max_bytes);
/// The first `max_scalars` characters (all of the text when it has no more).
std::string_view truncate_scalars(std::string_view utf8, std::size_t max_scalars);
/// The longest prefix taking at most `max_units` UTF-16 units, never splitting a surrogate pair.
std::string_view truncate_utf16(std::string_view utf8, std::size_t max_units);

/// True for the characters of the Unicode White_Space property (U+0085, U+00A0, U+3000 and
/// friends, but not U+200B or U+FEFF).
bool is_white_space(char32_t c);
/// The text without leading and trailing White_Space characters.
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

/// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Only 'A'..'Z' change; every other byte is kept.
std::string ascii_lowercase(std::string_view text);
/// Full Unicode lower-casing, the same in every locale (final sigma included). Ill-formed input
/// is first made valid as `to_valid_utf8` does.
std::string to_lowercase(std::string_view utf8);

/// How a floating-point number is printed. Digits are always the shortest that read back as the
/// same value; non-finite values print as "NaN", "inf" and "-inf".
struct FloatFormat {
    /// Whole numbers keep a fractional part: "100.0" rather than "100".
    bool whole_with_fraction = true;
    /// Magnitudes of 1e16 and above or below 1e-4 (zero aside) use an exponent, as in "1e21" and
    /// "1.5e-7"; otherwise every digit is written out.
    bool exponent_when_far = false;
};

std::string format_f64(double value, FloatFormat format = {});
std::string format_f32(float value, FloatFormat format = {});

}  // namespace tovrel::text
