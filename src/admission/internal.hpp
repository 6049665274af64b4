#pragma once
// Grammar tests shared by the admission rules and the facts.

#include <optional>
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
/// Non-empty and made only of the bytes 0x21 to 0x7E.
bool is_token(std::string_view text);
/// "--" and a name of [a-z0-9][a-z0-9-]*, then nothing or "=" and a value of the bytes 0x21 to
/// 0x7E (possibly empty), whatever the option.
bool fits_spawn_grammar(std::string_view text);
/// A spawn object of the right shape, its arguments held to the grammar only.
bool is_valid_spawn_shape(const json::Value& spawn, const json::Value* files);
/// The first argument of a spawn object whose option is refused.
std::optional<std::string_view> first_refused_arg(const json::Value& spawn);

}  // namespace tovrel::admission
