#pragma once
// Text helpers shared by every module: UTF-8 checks and conversions.

#include <string_view>

namespace tovrel::text {

/// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace tovrel::text
