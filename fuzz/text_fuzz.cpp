// Any bytes: lossy decoding yields well-formed UTF-8, and counting, cutting, trimming and the
// UTF-16 conversions agree with one another.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace text = tovrel::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string valid = text::to_valid_utf8(in);
    if (!text::is_valid_utf8(valid)) __builtin_trap();
    // Checks both directions: well-formed input must come back unchanged, and ill-formed input
    // must not.
    if (text::is_valid_utf8(in) != (valid == in)) __builtin_trap();

    const std::u16string units = text::utf8_to_utf16(in);
    if (units.size() != text::count_utf16_units(in)) __builtin_trap();
    // The way back gives the repaired text, not the input, so both conversions must replace bad
    // bytes alike.
    if (text::utf16_to_utf8(units) != valid) __builtin_trap();
    if (text::count_scalars(in) != text::count_scalars(valid)) __builtin_trap();

    // The limit is 0 to 15, from a byte that also stays in the text: 'A' is 65 and gives 1.
    const std::size_t n = size == 0 ? 0 : data[0] % 16;
    const std::string_view by_bytes = text::truncate_bytes(in, n);
    if (by_bytes.size() > n || in.substr(0, by_bytes.size()) != by_bytes) __builtin_trap();
    if (text::count_scalars(text::truncate_scalars(in, n)) != std::min(n, text::count_scalars(in)))
        __builtin_trap();
    // Only an upper bound: at n = 1, a leading character that needs a surrogate pair cannot be
    // kept whole, which leaves 0 units.
    if (text::count_utf16_units(text::truncate_utf16(in, n)) > n) __builtin_trap();

    const std::string_view trimmed = text::trim(in);
    if (text::trim(trimmed) != trimmed) __builtin_trap();
    if (!text::is_valid_utf8(text::to_lowercase(in))) __builtin_trap();
    return 0;
}
