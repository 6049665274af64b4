#pragma once
// Files as the system uses them: append-only logs, whole-file writes, renames.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tovrel::fs {

/// The text of an I/O error as the log shows it: "No such file or directory (os error 2)".
std::string error_text(std::error_code ec);

/// Writes every byte to a file descriptor, retrying short writes and interrupted calls.
std::expected<void, std::error_code> write_all_fd(int fd, std::string_view bytes);

/// A file opened for appending: every write goes to the end. The descriptor is close-on-exec,
/// so no child process inherits it. The file is never opened through a symbolic link (another
/// user could aim one at a file of ours), and is created readable by its owner only.
class AppendFile {
  public:
    static std::expected<AppendFile, std::error_code> open(const std::filesystem::path& path);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    /// Writes every byte, retrying short writes and interrupted calls.
    std::expected<void, std::error_code> write_all(std::string_view bytes);
    /// The file's current length as the file system reports it.
    std::expected<std::uint64_t, std::error_code> length() const;

  private:
    explicit AppendFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

/// Renames `from` to `to`, replacing `to`; a missing `from` counts as success.
std::expected<void, std::error_code> rename_if_exists(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

/// An owned file descriptor, closed when its owner goes unless released first: the one owner
/// type for descriptors, so that every way out of a function that opened one closes it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    /// Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

/// Closes `fd` when it is open and marks it closed (-1).
void close_fd(int& fd);

/// True when the metadata of `path` can be read, links followed. Any error counts as absent.
bool exists(const std::filesystem::path& path);

/// The first of `start`/`relative`, its parent's, and so on up, that exists, looking at no more
/// than `max_folders` folders (`start` counts as the first). The walk is bounded so that a file
/// planted in a shared ancestor, such as a temporary folder, is never picked up.
std::optional<std::filesystem::path> find_upward(std::filesystem::path start, int max_folders,
                                                 const std::filesystem::path& relative);

/// The whole content of a file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
/// The whole content of a file of at most `max_bytes` bytes; none, after reading no more than
/// `max_bytes` and one buffer, when the file holds more.
std::expected<std::optional<std::string>, std::error_code> read_file_at_most(
    const std::filesystem::path& path, std::uint64_t max_bytes);

/// Creates or truncates `path` and writes `bytes` to it.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes);
/// As `write_file`, for a file in a private folder: never through a symbolic link, created (or
/// left) readable by its owner only.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                        std::string_view bytes);

/// Whether the private-folder check accepts a symbolic link of this user's at the folder's own
/// name: the data root may be one the user set up; a folder inside it never is.
enum class OwnLinks : std::uint8_t { Allowed, Refused };

/// Makes `dir` a folder only this user can use: missing parents are created as usual, `dir`
/// itself with mode 0700; an existing one is narrowed to 0700. Refuses, with a sentence, a
/// folder that another user owns or may write to, or a symbolic link of another user (of any
/// user when `links` is `Refused`).
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir,
                                                    OwnLinks links = OwnLinks::Allowed);

/// Creates the folder `dir` with mode 0700; fails when anything already stands there.
std::expected<void, std::error_code> create_fresh_private_dir(const std::filesystem::path& dir);
/// Creates `path`, which must not exist (not even as a link), with `mode`, writes `bytes`,
/// flushes the file and then its folder to disk. A failure removes what it created.
std::expected<void, std::error_code> create_new_file_synced(const std::filesystem::path& path,
                                                            std::string_view bytes, unsigned mode);

/// A file being written that no other program can open or run: it has no name while it is
/// written (O_TMPFILE) and is readable and writable by its owner only. Where the file system
/// cannot make a file without a name, it is a new file `temp_name` instead, mode 0600.
struct UnnamedFile {
    UniqueFd fd;
    std::optional<std::filesystem::path> temp_name;
};
/// Reads up to `buffer.size()` bytes at `offset` of `fd`; 0 at the end.
std::expected<std::size_t, std::error_code> read_at(int fd, std::span<char> buffer,
                                                    std::uint64_t offset);
/// Creates an `UnnamedFile` in the folder `dir`; `fallback` is the name of the stand-in.
std::expected<UnnamedFile, std::error_code> create_unnamed_file(const std::filesystem::path& dir,
                                                                std::string_view fallback);
/// Gives the file the name `path` (which must not exist) and `mode`, flushed to disk with its
/// folder, and closes it: a file open for writing could not be run.
std::expected<void, std::error_code> name_unnamed_file(UnnamedFile& file,
                                                       const std::filesystem::path& path,
                                                       unsigned mode);

/// Replaces `target` whole through `temp` in the same folder: writes `bytes` to `temp`, flushes
/// it to disk, renames it over `target`, then flushes the folder so that the rename survives a
/// power cut. A failure before the rename removes `temp` and leaves `target` as it was. The
/// new file is readable by its owner only; a symbolic link at `temp` is refused.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp,
                                                  std::string_view bytes);

/// Appends `bytes` to a file, creating it readable by its owner only, and flushes the file to
/// disk before closing it. Never through a symbolic link.
std::expected<void, std::error_code> append_flush(const std::filesystem::path& path,
                                                  std::string_view bytes);

struct StatInfo {
    bool regular = false;
    bool directory = false;
    bool link = false;
    std::uint64_t size = 0;
};
/// The kind and length of what `path` names, links followed.
std::expected<StatInfo, std::error_code> stat_followed(const std::filesystem::path& path);

/// Opens the folder `base` and then, one plain name at a time, the "/"-separated `relative`
/// below it, following no symbolic link on the way (at `base`'s own name neither): a linked
/// folder fails with ELOOP, a name such as "." or ".." with EINVAL. The last name is opened
/// with `flags` (plus O_NOFOLLOW and O_CLOEXEC).
std::expected<UniqueFd, std::error_code> open_beneath(const std::filesystem::path& base,
                                                      std::string_view relative, int flags);
/// What `relative` names below `base`, its last name not followed (`link` is set for a
/// link there); a linked folder on the way fails as with `open_beneath`.
std::expected<StatInfo, std::error_code> stat_beneath(const std::filesystem::path& base,
                                                      std::string_view relative);
/// What each of `relatives` names below `base`, in their order, each answered as
/// `stat_beneath` answers it alone. A folder shared by many names is opened once and held while
/// the names beneath it are looked up, so a tree of n files costs about n lookups, not n times
/// its depth.
std::vector<std::expected<StatInfo, std::error_code>> stat_all_beneath(
    const std::filesystem::path& base, std::span<const std::string> relatives);
/// The content of the regular file `relative` below `base`, reached as `open_beneath` does;
/// anything but a regular file fails (EINVAL), and one of more than `max_bytes` fails with
/// EFBIG after reading no more than `max_bytes` and one buffer.
std::expected<std::string, std::error_code> read_beneath(const std::filesystem::path& base,
                                                         std::string_view relative,
                                                         std::uint64_t max_bytes);
/// The whole content of a file of at most `max_bytes`; a larger one fails with EFBIG.
std::expected<std::string, std::error_code> read_capped(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes);

}  // namespace tovrel::fs
