#pragma once
// Grammar tests shared by the admission rules and the facts.

#include <string_view>

#include "base/json.hpp"

namespace tovrel::admission {

/// [a-z][a-z0-9-]*
bool is_name_word(std::string_view text);
/// [a-z][a-z0-9]*
bool is_platform_word(std::string_view text);
/// A JSON array of non-empty strings of the bytes 0x21 to 0x7E.
bool is_token_list(const json::Value& value);
/// "<platform word>:<anything non-empty>"
bool is_platform_qualified_id(std::string_view text);

}  // namespace tovrel::admission
