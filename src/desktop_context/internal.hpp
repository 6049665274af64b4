#pragma once
// Helpers shared by the files of the desktop context and not part of its interface.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"

namespace tovrel::desktop_context {

/// Unicode alphabetic or numeric (letters and digits of every script).
bool is_alphanumeric(char32_t c);
/// Lower-case of the trimmed text.
std::string lower_trimmed(std::string_view text);
/// `text` without the characters that are not alphanumeric.
std::string alphanumeric_only(std::string_view text);

/// Coordinate sums saturate at the 32-bit limits.
inline std::int32_t saturate(std::int64_t v) {
    if (v > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

/// The point lies in [left, right) × [top, bottom); callers saturate the bounds.
inline bool in_box(platform::ScreenPoint p, std::int32_t left, std::int32_t top, std::int32_t right,
                   std::int32_t bottom) {
    return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
}

}  // namespace tovrel::desktop_context
