/*
 * Finds a path's last real component and derives a media type from its extension, falling back to
 * the octet-stream type at each step that fails.
 */
#include "platform/system_facts.hpp"

#include "base/text.hpp"

namespace tovrel::platform {

std::optional<std::string> last_component(const std::filesystem::path& path) {
    // "/a/b/" has an empty file name, so one step up yields "b"; "/" has no relative part, which
    // ends the loop.
    auto p = path;
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    if (!p.has_filename()) return std::nullopt;
    auto name = p.filename().native();
    if (name == "..") return std::nullopt;
    return name;
}

std::string media_type_of(const std::filesystem::path& path, const MediaTypeTable& table) {
    const auto name = last_component(path);
    if (!name) return std::string(kOctetStream);
    const auto dot = name->rfind('.');
    // A leading dot names a hidden file; it starts no extension.
    if (dot == std::string::npos || dot == 0) return std::string(kOctetStream);
    // "a.tar.gz" gives "gz"; "a." gives an empty extension, which still goes to the table.
    const std::string_view extension = std::string_view(*name).substr(dot + 1);
    if (!text::is_valid_utf8(extension)) return std::string(kOctetStream);
    return table(text::ascii_lowercase(extension)).value_or(std::string(kOctetStream));
}

}  // namespace tovrel::platform
