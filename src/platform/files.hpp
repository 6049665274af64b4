#pragma once
// Whole-file operations on the over-the-air state files, as a port so that tests can make any
// one of them fail.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovrel::platform {

enum class FileKind : std::uint8_t { Regular, Directory, Link, Other };

struct FileInfo {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;
};

class Files {
  public:
    virtual ~Files() = default;

    /// The whole content of a file.
    virtual std::expected<std::string, std::error_code> read_all(
        const std::filesystem::path& path) const = 0;
    /// Creates the folder and every missing ancestor; an existing folder is success.
    virtual std::expected<void, std::error_code> mkdirs(const std::filesystem::path& dir) const = 0;
    /// Replaces `target` whole: writes `bytes` to `temp` (truncating it), flushes it to disk,
    /// renames it over `target` and flushes the folder. `target` holds the old or the new
    /// bytes at every moment; a failure removes `temp`.
    virtual std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                              const std::filesystem::path& temp,
                                                              std::string_view bytes) const = 0;
    /// Appends `bytes` to the file, creating it, and flushes it to disk.
    virtual std::expected<void, std::error_code> append_flush(const std::filesystem::path& path,
                                                              std::string_view bytes) const = 0;
    /// What the path names, links followed.
    virtual std::expected<FileInfo, std::error_code> stat(
        const std::filesystem::path& path) const = 0;

    /// The whole content of a file of at most `max_bytes`; a larger one fails with EFBIG.
    virtual std::expected<std::string, std::error_code> read_capped(
        const std::filesystem::path& path, std::uint64_t max_bytes) const = 0;
    /// What the "/"-separated plain names `relative` name below the folder `base`, following
    /// no symbolic link on the way: a link at the last name is reported as `Link`; one at
    /// `base` or a folder on the way fails (ELOOP or ENOTDIR).
    virtual std::expected<FileInfo, std::error_code> stat_beneath(
        const std::filesystem::path& base, std::string_view relative) const = 0;
    /// What each of `relatives` names below `base`, in their order, each answered as
    /// `stat_beneath` answers it; the folders on the way are walked once for all of them.
    virtual std::vector<std::expected<FileInfo, std::error_code>> stat_all_beneath(
        const std::filesystem::path& base, std::span<const std::string> relatives) const = 0;
    /// The content of the regular file reached as `stat_beneath` does, of at most `max_bytes`
    /// (EFBIG otherwise); a link at the last name fails too.
    virtual std::expected<std::string, std::error_code> read_beneath(
        const std::filesystem::path& base, std::string_view relative,
        std::uint64_t max_bytes) const = 0;
    /// Makes `dir` (its parents as usual) a folder of this user's that no one else may use and
    /// that is not a symbolic link; the sentence says why one is refused.
    virtual std::expected<void, std::string> private_dir(
        const std::filesystem::path& dir) const = 0;
};

/// The files of this machine, through `base/fs`. It has no state: the composition root makes
/// the one the program uses, and a test that wants real files makes its own.
class StandardFiles final : public Files {
  public:
    std::expected<std::string, std::error_code> read_all(
        const std::filesystem::path& path) const override;
    std::expected<void, std::error_code> mkdirs(const std::filesystem::path& dir) const override;
    std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                      const std::filesystem::path& temp,
                                                      std::string_view bytes) const override;
    std::expected<void, std::error_code> append_flush(const std::filesystem::path& path,
                                                      std::string_view bytes) const override;
    std::expected<FileInfo, std::error_code> stat(const std::filesystem::path& path) const override;
    std::expected<std::string, std::error_code> read_capped(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes) const override;
    std::expected<FileInfo, std::error_code> stat_beneath(const std::filesystem::path& base,
                                                          std::string_view relative) const override;
    std::vector<std::expected<FileInfo, std::error_code>> stat_all_beneath(
        const std::filesystem::path& base, std::span<const std::string> relatives) const override;
    std::expected<std::string, std::error_code> read_beneath(
        const std::filesystem::path& base, std::string_view relative,
        std::uint64_t max_bytes) const override;
    std::expected<void, std::string> private_dir(const std::filesystem::path& dir) const override;
};

}  // namespace tovrel::platform
