/*
 * Implements the file port on the real file system, mostly by passing each call to the matching
 * helper in `base/fs`. The stat calls also convert the helper's flags into the port's own file
 * kinds, and creating folders goes straight to the standard library. Errors come back as values,
 * and no state is kept between calls.
 */
#include "platform/files.hpp"

#include "base/fs.hpp"

namespace tovrel::platform {

namespace {

// Shared by the three stat methods, so that they classify entries alike; an error passes through
// unchanged.
std::expected<FileInfo, std::error_code> file_info(
    const std::expected<fs::StatInfo, std::error_code>& info) {
    if (!info) return std::unexpected(info.error());
    FileInfo out;
    // The first flag that is set decides, and an entry with none of the three becomes Other. The
    // size is copied whatever the kind, so check the kind before taking it as a length of content.
    out.kind = info->regular     ? FileKind::Regular
               : info->directory ? FileKind::Directory
               : info->link      ? FileKind::Link
                                 : FileKind::Other;
    out.size = info->size;
    return out;
}

}  // namespace

std::expected<std::string, std::error_code> StandardFiles::read_all(
    const std::filesystem::path& path) const {
    return fs::read_file(path);
}

std::expected<void, std::error_code> StandardFiles::mkdirs(const std::filesystem::path& dir) const {
    std::error_code ec;
    // The returned bool is ignored because it is false for a folder that already exists, which
    // counts as success here; only the error code tells a failure.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

std::expected<void, std::error_code> StandardFiles::replace_file(
    const std::filesystem::path& target, const std::filesystem::path& temp,
    std::string_view bytes) const {
    return fs::replace_file(target, temp, bytes);
}

std::expected<void, std::error_code> StandardFiles::append_flush(const std::filesystem::path& path,
                                                                 std::string_view bytes) const {
    return fs::append_flush(path, bytes);
}

std::expected<FileInfo, std::error_code> StandardFiles::stat(
    const std::filesystem::path& path) const {
    return file_info(fs::stat_followed(path));
}

std::expected<std::string, std::error_code> StandardFiles::read_capped(
    const std::filesystem::path& path, std::uint64_t max_bytes) const {
    return fs::read_capped(path, max_bytes);
}

std::expected<FileInfo, std::error_code> StandardFiles::stat_beneath(
    const std::filesystem::path& base, std::string_view relative) const {
    return file_info(fs::stat_beneath(base, relative));
}

std::vector<std::expected<FileInfo, std::error_code>> StandardFiles::stat_all_beneath(
    const std::filesystem::path& base, std::span<const std::string> relatives) const {
    const auto found = fs::stat_all_beneath(base, relatives);
    std::vector<std::expected<FileInfo, std::error_code>> out;
    out.reserve(found.size());
    // A failed entry keeps its place as an error, so result i still answers for relatives[i] and
    // one missing file does not spoil the others.
    for (const auto& info : found) out.push_back(file_info(info));
    return out;
}

std::expected<std::string, std::error_code> StandardFiles::read_beneath(
    const std::filesystem::path& base, std::string_view relative, std::uint64_t max_bytes) const {
    return fs::read_beneath(base, relative, max_bytes);
}

std::expected<void, std::string> StandardFiles::private_dir(
    const std::filesystem::path& dir) const {
    // The link policy is fixed here because the port promises a folder that is not a symbolic
    // link.
    return fs::ensure_private_dir(dir, fs::OwnLinks::Refused);
}

}  // namespace tovrel::platform
