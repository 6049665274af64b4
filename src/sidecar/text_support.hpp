#pragma once
// Text and digest pieces this module needs before the shared text and crypto helpers exist.

#include <string>
#include <string_view>

namespace tovrel::sidecar::detail {

/// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
/// `text` (valid UTF-8) without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);
/// SHA-256 of `bytes` as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace tovrel::sidecar::detail
