#include "base/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tovrel::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t scalar;   // U+FFFD when !valid
    std::size_t size;  // bytes taken: the whole character, or the maximal ill-formed subsequence
    bool valid;
};

// One character from p (p < end). An ill-formed start takes the longest prefix that could still
// have begun a well-formed character, and never less than one byte; this is the Unicode "maximal
// subpart" rule, so decoding resynchronises at the first byte that cannot continue it.
Decoded decode_one(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80) return {c, 1, true};
    std::size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t scalar;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        scalar = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        scalar = c & 0x0F;
        if (c == 0xE0)
            lo = 0xA0;  // overlong
        else if (c == 0xED)
            hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        scalar = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;  // overlong
        else if (c == 0xF4)
            hi = 0x8F;  // past U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }
    const auto available = static_cast<std::size_t>(end - p);
    if (available < 2 || p[1] < lo || p[1] > hi) return {kReplacement, 1, false};
    scalar = (scalar << 6) | (p[1] & 0x3F);
    for (std::size_t i = 2; i <= extra; ++i) {
        if (i >= available || (p[i] & 0xC0) != 0x80) return {kReplacement, i, false};
        scalar = (scalar << 6) | (p[i] & 0x3F);
    }
    return {scalar, extra + 1, true};
}

const unsigned char* begin_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Walks the text character by character, calling f(decoded, offset) until f returns false.
// Returns the offset where the walk stopped.
template <typename F>
std::size_t walk(std::string_view s, F&& f) {
    const auto* const begin = begin_of(s);
    const auto* const end = begin + s.size();
    const auto* p = begin;
    while (p < end) {
        const Decoded d = decode_one(p, end);
        if (!f(d, static_cast<std::size_t>(p - begin))) break;
        p += d.size;
    }
    return static_cast<std::size_t>(p - begin);
}

std::string utf16_to_utf8_impl(std::u16string_view in, bool* had_unpaired) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
                ++i;
            } else {
                c = kReplacement;
                *had_unpaired = true;
            }
        }
        append_utf8(out, c);
    }
    return out;
}

std::string shortest_text(const char* first, const char* last, bool scientific,
                          bool whole_with_fraction) {
    std::string out(first, last);
    if (scientific) {
        // "1.5e-07" / "1e+21" -> "1.5e-7" / "1e21"
        const auto e = out.find('e');
        std::string exponent = out.substr(e + 1);
        out.resize(e + 1);
        std::size_t i = 0;
        if (exponent[i] == '-') out.push_back('-');
        if (exponent[i] == '+' || exponent[i] == '-') ++i;
        while (i + 1 < exponent.size() && exponent[i] == '0') ++i;
        out.append(exponent, i);
    } else if (whole_with_fraction && out.find('.') == std::string::npos) {
        out += ".0";
    }
    return out;
}

template <typename T>
std::string format_float(T value, FloatFormat format) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const T magnitude = std::fabs(value);
    const bool scientific =
        format.exponent_when_far && magnitude != 0 && (magnitude >= T(1e16) || magnitude < T(1e-4));
    // Fixed notation of 5e-324 takes about 330 characters; the largest double about 310.
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value,
                      scientific ? std::chars_format::scientific : std::chars_format::fixed);
    return shortest_text(buffer, result.ptr, scientific, format.whole_with_fraction);
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    // Most text checked is ASCII, which is passed over eight bytes at a time.
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    const auto* const end = begin_of(bytes) + bytes.size();
    const auto* p = begin_of(bytes);
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & kHighs) == 0) {
                p += sizeof word;
                continue;
            }
        }
        const Decoded d = decode_one(p, end);
        if (!d.valid) return false;
        p += d.size;
    }
    return true;
}

Utf8Char decode_utf8_at(std::string_view bytes, std::size_t offset) {
    const auto* const begin = begin_of(bytes);
    const Decoded d = decode_one(begin + offset, begin + bytes.size());
    return {d.scalar, d.size, d.valid};
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t clean_from = 0;  // start of the well-formed run not yet copied
    walk(bytes, [&](const Decoded& d, std::size_t at) {
        if (!d.valid) {
            out.append(bytes.substr(clean_from, at - clean_from));
            append_utf8(out, kReplacement);
            clean_from = at + d.size;
        }
        return true;
    });
    out.append(bytes.substr(clean_from));
    return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    walk(utf8, [&](const Decoded& d, std::size_t) {
        if (d.scalar >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((d.scalar - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((d.scalar - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(d.scalar));
        }
        return true;
    });
    return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
    bool unpaired = false;
    return utf16_to_utf8_impl(utf16, &unpaired);
}

std::expected<std::string, std::string> utf16_to_utf8_strict(std::u16string_view utf16) {
    bool unpaired = false;
    std::string out = utf16_to_utf8_impl(utf16, &unpaired);
    if (unpaired) return std::unexpected("text holds an unpaired UTF-16 surrogate");
    return out;
}

std::size_t count_scalars(std::string_view utf8) {
    std::size_t n = 0;
    walk(utf8, [&](const Decoded&, std::size_t) {
        ++n;
        return true;
    });
    return n;
}

std::size_t count_utf16_units(std::string_view utf8) {
    std::size_t n = 0;
    walk(utf8, [&](const Decoded& d, std::size_t) {
        n += d.scalar >= 0x10000 ? 2 : 1;
        return true;
    });
    return n;
}

std::string_view truncate_bytes(std::string_view utf8, std::size_t max_bytes) {
    if (utf8.size() <= max_bytes) return utf8;
    return utf8.substr(
        0, walk(utf8, [&](const Decoded& d, std::size_t at) { return at + d.size <= max_bytes; }));
}

std::string_view truncate_scalars(std::string_view utf8, std::size_t max_scalars) {
    std::size_t n = 0;
    return utf8.substr(0,
                       walk(utf8, [&](const Decoded&, std::size_t) { return n++ < max_scalars; }));
}

std::string_view truncate_utf16(std::string_view utf8, std::size_t max_units) {
    std::size_t units = 0;
    return utf8.substr(0, walk(utf8, [&](const Decoded& d, std::size_t) {
                           units += d.scalar >= 0x10000 ? 2 : 1;
                           return units <= max_units;
                       }));
}

bool is_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view utf8) {
    return utf8.substr(walk(
        utf8, [](const Decoded& d, std::size_t) { return d.valid && is_white_space(d.scalar); }));
}

std::string_view trim_end(std::string_view utf8) {
    const auto* const begin = begin_of(utf8);
    std::size_t end = utf8.size();
    while (end > 0) {
        // Every byte that is not a continuation byte starts a character, so the last character
        // starts at the last such byte within reach.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (begin[start] & 0xC0) == 0x80) --start;
        const Decoded d = decode_one(begin + start, begin + end);
        if (!d.valid || start + d.size != end || !is_white_space(d.scalar)) break;
        end = start;
    }
    return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) {
    return trim_end(trim_start(utf8));
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Lower-cases text that is well-formed UTF-8 and small enough for ICU's 32-bit lengths.
static std::string lowercase_piece(const UCaseMap* map, std::string_view utf8) {
    std::string out(utf8.size() + utf8.size() / 2 + 16, '\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n =
            ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        // Lower-casing well-formed text fails only when ICU cannot allocate; the text then stays
        // as it was rather than being lost.
        if (U_FAILURE(status)) return std::string(utf8);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
}

std::string to_lowercase(std::string_view utf8) {
    // "" is ICU's root locale: no Turkish or Lithuanian special cases, whatever the machine's
    // locale. The map is only read after creation, so threads can share it.
    static const UCaseMap* const root = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* map = ucasemap_open("", 0, &status);
        return U_SUCCESS(status) ? map : nullptr;
    }();
    std::string valid;
    if (!is_valid_utf8(utf8)) {
        valid = to_valid_utf8(utf8);
        utf8 = valid;
    }
    if (root == nullptr) return std::string(utf8);
    // ICU takes 32-bit lengths; huge texts go through in pieces cut at character boundaries.
    constexpr std::size_t kPiece = std::size_t{1} << 28;
    if (utf8.size() <= kPiece) return lowercase_piece(root, utf8);
    std::string out;
    while (!utf8.empty()) {
        const std::string_view piece = truncate_bytes(utf8, kPiece);
        out += lowercase_piece(root, piece);
        utf8.remove_prefix(piece.size());
    }
    return out;
}

std::string format_f64(double value, FloatFormat format) {
    return format_float(value, format);
}

std::string format_f32(float value, FloatFormat format) {
    return format_float(value, format);
}

}  // namespace tovrel::text
