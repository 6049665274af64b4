#pragma once
// Pieces shared by the files of this module.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/files.hpp"

namespace tovrel::sidecar_overlay {

/// `write_json_atomic` for a caller that already holds the file's `StateFileLock`.
std::expected<void, std::string> write_json_locked(const platform::Files& files,
                                                   const std::filesystem::path& path,
                                                   const json::Value& value);

/// A string member, or null.
const std::string* string_at(const json::Value& object, std::string_view name);

/// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> plain_count(const json::Value* value);

/// The value as one line of JSON; a missing value is null.
std::string compact_json(const json::Value* value);

}  // namespace tovrel::sidecar_overlay
