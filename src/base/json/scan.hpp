#pragma once
// Where the plain run of a JSON string ends, found eight bytes at a time: the reader and the
// writer copy strings in runs that need no escape, and the long ones (screenshots in Base64,
// scripts, page texts) are almost all one run.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tovrel::json::detail {

/// A byte that ends a plain run: a control character, a quotation mark or a reverse solidus.
constexpr bool special_in_string(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

struct PlainRun {
    std::size_t end;  // the offset of the first special byte, or the text's size
    bool wide;        // a byte of the run is above 0x7F, so the run must be checked as UTF-8
};

/// The run of bytes from `from` up to the first special one.
inline PlainRun plain_run(std::string_view text, std::size_t from) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    std::size_t i = from;
    std::uint64_t seen = 0;
    while (text.size() - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        // Each term sets a byte's high bit when some byte of the word is below 0x20, or equal
        // to the quotation mark or the reverse solidus (a zero byte after the exclusive or).
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t solidus = word ^ (kOnes * '\\');
        const std::uint64_t special = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                      ((solidus - kOnes) & ~solidus);
        if ((special & kHighs) != 0) break;
        seen |= word;
        i += sizeof word;
    }
    bool wide = (seen & kHighs) != 0;
    while (i < text.size() && !special_in_string(static_cast<unsigned char>(text[i]))) {
        wide |= static_cast<unsigned char>(text[i]) >= 0x80;
        ++i;
    }
    return {i, wide};
}

}  // namespace tovrel::json::detail
