/*
 * Wraps POSIX file calls so that a failure comes back as an error code or, from
 * `ensure_private_dir`, as a text. Writers share `write_all_fd`, and the durable ones call
 * `fsync_checked` before they report success. Checks on owner, mode and kind are made on an open
 * descriptor where the answer decides what happens next, so a name swapped meanwhile does not
 * matter. The beneath functions walk a relative path folder by folder from a base through
 * `open_base` and `open_folder_at`, and refuse a link on the way.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace tovrel::fs {

// The system and generic categories both carry errno values here, so both go through `strerror`:
// ENOENT reads "No such file or directory (os error 2)". Other categories number their errors in
// their own way and supply their own text.
std::string error_text(std::error_code ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
    }
    return ec.message();
}

namespace {
// Reads errno as it stands, so it has to run before another call that may overwrite it, a clean-up
// `close` or `unlink` included.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// A file written by an earlier version may still be readable by others.
void narrow_to_owner(int fd) {
    struct stat st {};
    // Keeps only the owner's bits: 0644 becomes 0600. A file of another user is left as it is, and
    // a failed change is passed over, so callers cannot take the narrowing as a guarantee.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        (void)::fchmod(fd, st.st_mode & 0700);
    }
}
}  // namespace

// O_APPEND puts each write at the current end of the file, even with several writers. The mode
// 0600 counts only when the file is created here, which is why an existing one is narrowed
// afterwards.
std::expected<AppendFile, std::error_code> AppendFile::open(const std::filesystem::path& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_error());
    narrow_to_owner(fd);
    return AppendFile(fd);
}

// The value -1 means that no descriptor is held. The source must give up its number, or both
// destructors would close it and the second could hit a file opened since.
AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then overwrite it with
    // -1.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

// `write` may take fewer bytes than offered, so the rest is offered again: if 4 of 10 bytes go
// out, the next round starts at the fifth. Empty input makes no call and succeeds. After an error,
// part of the bytes may already be in the file.
std::expected<void, std::error_code> write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> AppendFile::write_all(std::string_view bytes) {
    return write_all_fd(fd_, bytes);
}

std::expected<std::uint64_t, std::error_code> AppendFile::length() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::error_code> rename_if_exists(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    // ENOENT can mean a missing source or a missing folder on the target's side. Only the first
    // counts as success, so the source is looked up again. If it does exist, the successful
    // `access` leaves errno alone and the ENOENT of the rename is returned.
    if (errno == ENOENT && ::access(from.c_str(), F_OK) != 0 && errno == ENOENT) return {};
    return std::unexpected(last_error());
}

// Truncates the target in place, so an error can leave it cut short. `replace_file` is the one
// that keeps the old content until the new is complete.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    if (auto written = write_all_fd(fd, bytes); !written) {
        ::close(fd);
        return written;
    }
    // Some file systems report a delayed write error only at close, so the result counts as part
    // of the write.
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

// Resetting the caller's variable to -1 makes a second call harmless.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Closes what was held before and takes over ownership of `fd`; passing -1 just closes.
void UniqueFd::reset(int fd) {
    close_fd(fd_);
    fd_ = fd;
}

// Differs from `write_file` in refusing a symbolic link as the last name and in keeping the file
// to its owner. It also truncates in place.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                        std::string_view bytes) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_error());
    // Done before the first byte is written, so that new content does not go into a file still
    // open to others by its old mode.
    narrow_to_owner(fd);
    if (auto written = write_all_fd(fd, bytes); !written) {
        ::close(fd);
        return written;
    }
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

// Creates the folder if needed, looks at the name itself for links, then opens it and judges owner
// and mode on the open descriptor. Missing parents get the default mode; only the last folder is
// made 0700.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir,
                                                    OwnLinks links) {
    const uid_t me = ::geteuid();
    // A failure to create the parents needs no report of its own: `mkdir` below then fails and
    // gives the reason.
    std::error_code ignored;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ignored);
    // EEXIST also comes back for a plain file or a link at that name. The link tests and
    // O_DIRECTORY below sort those out.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(
            fmt::format("cannot create {}: {}", dir.string(), error_text(last_error())));
    }
    // `lstat` describes the link, where `stat` would describe the folder it leads to and hide that
    // there is a link at all.
    struct stat link {};
    if (::lstat(dir.c_str(), &link) != 0) {
        return std::unexpected(
            fmt::format("cannot read {}: {}", dir.string(), error_text(last_error())));
    }
    // A link of our own may lead to a folder of our own; one made by someone else is theirs
    // to re-aim at any time.
    if (S_ISLNK(link.st_mode) && links == OwnLinks::Refused) {
        return std::unexpected(
            fmt::format("{} is a symbolic link; refusing to use it", dir.string()));
    }
    if (S_ISLNK(link.st_mode) && link.st_uid != me) {
        return std::unexpected(
            fmt::format("{} is a symbolic link made by another user (uid {}); refusing to use it",
                        dir.string(), link.st_uid));
    }
    // Opened without following when links are refused, so that one put there after the look
    // above is not gone through either.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                           (links == OwnLinks::Refused ? O_NOFOLLOW : 0));
    if (fd < 0) {
        return std::unexpected(
            fmt::format("cannot open {}: {}", dir.string(), error_text(last_error())));
    }
    // From here on the open folder is examined, not the name, so the folder that passes the tests
    // is the same one whose mode is changed.
    struct stat st {};
    const bool read = ::fstat(fd, &st) == 0;
    std::string refused;
    if (!read) {
        refused = fmt::format("cannot read {}: {}", dir.string(), error_text(last_error()));
    } else if (st.st_uid != me) {
        refused =
            fmt::format("{} belongs to another user (uid {}, this user is {}); refusing to use it",
                        dir.string(), st.st_uid, me);
    } else if ((st.st_mode & 022) != 0) {
        // Write access for others is refused, not repaired, since they may already have put
        // something inside. Mere read or search access is taken away below: 0775 is refused here,
        // while 0755 passes this test and becomes 0700.
        refused = fmt::format("{} can be written by other users (mode {:04o}); refusing to use it",
                              dir.string(), st.st_mode & 07777);
    } else if ((st.st_mode & 077) != 0) {
        (void)::fchmod(fd, st.st_mode & 07700);
    }
    ::close(fd);
    if (!refused.empty()) return std::unexpected(std::move(refused));
    return {};
}

// Follows links, so a link to nothing counts as absent. So does a path that cannot be examined,
// for instance for lack of permission.
bool exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The starting folder counts towards `max_folders`: from /a/b with a limit of 2, the search looks
// in /a/b and /a but not in the root. A limit of zero finds nothing.
std::optional<std::filesystem::path> find_upward(std::filesystem::path start, int max_folders,
                                                 const std::filesystem::path& relative) {
    for (int i = 0; i < max_folders; ++i) {
        auto candidate = start / relative;
        if (fs::exists(candidate)) return candidate;
        auto parent = start.parent_path();
        // The root is its own parent, and so is the empty path where a relative start ends up;
        // without this test the same folder would be tried until the limit.
        if (parent == start) break;
        start = std::move(parent);
    }
    return std::nullopt;
}

namespace {

// Reads `fd` to its end into `out`; false as soon as more than `max_bytes` would be held.
std::expected<bool, std::error_code> read_to_end(int fd, std::uint64_t max_bytes,
                                                 std::string& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // Written as a subtraction because adding to the size could overflow when `max_bytes` is
        // the largest 64-bit value. It cannot wrap, since `out` starts empty in the callers and
        // this test keeps it within the limit. With a limit of 10 and 6 bytes held, 4 more are
        // taken and 5 more give false.
        if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

// There are three outcomes: an error code, an empty optional when the file holds more than
// `max_bytes`, or the whole content. A file of exactly `max_bytes` is still returned.
std::expected<std::optional<std::string>, std::error_code> read_file_at_most(
    const std::filesystem::path& path, std::uint64_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::string out;
    struct stat st {};
    // The size is only a hint for the reservation. Files under /proc report zero and are still
    // read to their end, and the cap keeps a huge file from reserving more than could be returned.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        out.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
    }
    const auto whole = read_to_end(fd, max_bytes, out);
    ::close(fd);
    if (!whole) return std::unexpected(whole.error());
    if (!*whole) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out));
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    auto read = read_file_at_most(path, std::numeric_limits<std::uint64_t>::max());
    if (!read) return std::unexpected(read.error());
    // The inner optional always has a value here, because no string in memory can exceed the limit
    // passed above.
    return std::move(**read);
}

namespace {

// Not tried again after a failure: on Linux the descriptor is released even then, and its number
// may already belong to another file.
std::expected<void, std::error_code> close_checked(int fd) {
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> fsync_checked(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
}

// The new name is durable only once its folder is synced too; a failure there is not the
// caller's to handle, since the file itself is whole.
void sync_folder_of(const std::filesystem::path& path) {
    // A bare file name has an empty parent path, which `open` would refuse, so the current folder
    // is named explicitly.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync_checked(dir);
        ::close(dir);
    }
}

}  // namespace

// Writes the new content to `temp`, flushes it and renames it over `target`, so a reader finds
// either the old file or the new one, whole. Both paths must be on the same file system, or the
// rename fails. On an error after the open, `temp` is removed and `target` keeps its old content.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp,
                                                  std::string_view bytes) {
    // The files replaced this way live in private folders: owner-only, like every file there,
    // and never written through a symbolic link left at the temporary name.
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_error());
    narrow_to_owner(fd);  // a temporary left by an older run keeps its mode otherwise
    auto done = write_all_fd(fd, bytes);
    // Flushed before the rename; otherwise a crash could leave the new name in place with its
    // content missing. `done` keeps the first error, and later steps run only while there is none.
    if (done) done = fsync_checked(fd);
    if (done) {
        done = close_checked(fd);
    } else {
        ::close(fd);
    }
    if (done && ::rename(temp.c_str(), target.c_str()) != 0) done = std::unexpected(last_error());
    if (!done) {
        ::unlink(temp.c_str());
        return done;
    }
    // The new content is in place; a folder that cannot be flushed (some file systems refuse
    // fsync on a directory) only weakens durability, so it does not undo the success.
    const auto folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync_checked(dir);
        ::close(dir);
    }
    return {};
}

// Unlike `ensure_private_dir`, an existing name is an error here, so success means that this call
// made the folder.
std::expected<void, std::error_code> create_fresh_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(last_error());
    // The mask may have taken bits away; it never adds any, so 0700 is at most narrowed.
    return {};
}

std::expected<void, std::error_code> create_new_file_synced(const std::filesystem::path& path,
                                                            std::string_view bytes, unsigned mode) {
    // O_EXCL fails if anything has the name already, a dangling link included. The removal on
    // failure below therefore concerns a file that this call created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(last_error());
    // The mask must not take away what the caller asked for (an installer's execute bit).
    auto done = ::fchmod(fd, static_cast<mode_t>(mode)) == 0
                    ? std::expected<void, std::error_code>{}
                    : std::expected<void, std::error_code>(std::unexpected(last_error()));
    if (done) done = write_all_fd(fd, bytes);
    if (done) done = fsync_checked(fd);
    if (done) {
        done = close_checked(fd);
    } else {
        ::close(fd);
    }
    if (!done) {
        ::unlink(path.c_str());
        return done;
    }
    sync_folder_of(path);
    return {};
}

// Reads at `offset` without moving the descriptor's own position. The count may be smaller than
// the buffer, and zero means the end of the file, so a caller that needs a full buffer has to ask
// again.
std::expected<std::size_t, std::error_code> read_at(int fd, std::span<char> buffer,
                                                    std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<UnnamedFile, std::error_code> create_unnamed_file(const std::filesystem::path& dir,
                                                                std::string_view fallback) {
    UnnamedFile file;
    // O_TMPFILE makes a file without a name, which disappears on close unless it is linked
    // somewhere. EISDIR is tested below because a kernel that does not know the flag sees an
    // attempt to open a folder for writing.
    file.fd.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file.fd.get() >= 0) return file;
    // Only a file system without unnamed files falls back; any other failure is an answer.
    if (errno != EOPNOTSUPP && errno != EISDIR) return std::unexpected(last_error());
    const auto path = dir / std::filesystem::path(std::string(fallback));
    file.fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd.get() < 0) return std::unexpected(last_error());
    // Set only once the named file exists; `name_unnamed_file` picks its way of linking by whether
    // this is present.
    file.temp_name = path;
    return file;
}

// Gives the finished file its final name by a hard link, which fails if `path` already exists, so
// nothing is replaced. `path` must be on the same file system as the file.
std::expected<void, std::error_code> name_unnamed_file(UnnamedFile& file,
                                                       const std::filesystem::path& path,
                                                       unsigned mode) {
    // The mask must not take away what the caller asked for (an installer's execute bit).
    if (::fchmod(file.fd.get(), static_cast<mode_t>(mode)) != 0)
        return std::unexpected(last_error());
    // The content is flushed before the name appears, so that `path` does not come to stand for
    // bytes that a crash could still lose.
    if (auto synced = fsync_checked(file.fd.get()); !synced) return synced;
    if (file.temp_name) {
        // The folder is fresh and private: nothing else can have put a name there.
        if (::link(file.temp_name->c_str(), path.c_str()) != 0)
            return std::unexpected(last_error());
        ::unlink(file.temp_name->c_str());
        file.temp_name.reset();
    } else {
        // The entry under /proc/self/fd leads to the open file. AT_SYMLINK_FOLLOW makes `linkat`
        // link that file; without it the call would try to link the /proc entry itself.
        const auto self = fmt::format("/proc/self/fd/{}", file.fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            return std::unexpected(last_error());
        }
    }
    // The name is in place by now, so an error from this close does not mean that `path` is
    // absent.
    if (::close(file.fd.release()) != 0) return std::unexpected(last_error());
    sync_folder_of(path);
    return {};
}

// Opens, appends, flushes and closes on each call, so success means that the bytes were handed to
// the disk. After an error some of them may still have been appended.
std::expected<void, std::error_code> append_flush(const std::filesystem::path& path,
                                                  std::string_view bytes) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_error());
    narrow_to_owner(fd);
    auto done = write_all_fd(fd, bytes);
    if (done) done = fsync_checked(fd);
    if (!done) {
        ::close(fd);
        return done;
    }
    return close_checked(fd);
}

namespace {

// The link flag can be true only for data from a call that does not follow links, as in `stat_at`;
// `stat_followed` never yields it.
StatInfo stat_info(const struct stat& st) {
    return StatInfo{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode),
                    static_cast<std::uint64_t>(st.st_size)};
}

// O_DIRECTORY may answer ENOTDIR for a link: a link on the way is named as such.
std::error_code link_error(int at, const char* name, std::error_code error) {
    // This second look only chooses which error to report; access has already been refused. The
    // first error comes in as a parameter because `fstatat` may overwrite errno.
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    return error;
}

// Refusing ".." keeps a walk from climbing out of its base. The empty name stands for a leading,
// doubled or trailing slash: "/a", "a//b" and "a/" are all refused for it, as is an empty path.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != "..";
}

// O_NOFOLLOW concerns only the last part of `base`; links earlier in it are followed. On failure
// the result holds a negative number and errno is still set for the caller.
UniqueFd open_base(const std::filesystem::path& base) {
    return UniqueFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder `name` within the open folder `at`, never through a link.
std::expected<UniqueFd, std::error_code> open_folder_at(int at, const std::string& name) {
    // Opened relative to the parent's descriptor, so renaming or swapping a folder higher up
    // cannot lead the walk elsewhere.
    UniqueFd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(link_error(at, name.c_str(), last_error()));
    return next;
}

std::expected<StatInfo, std::error_code> stat_at(int at, const std::string& name) {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_error());
    }
    return stat_info(st);
}

// The folder holding the last name of `relative` below `base`, and that name; no link is
// followed on the way.
std::expected<std::pair<UniqueFd, std::string>, std::error_code> parent_beneath(
    const std::filesystem::path& base, std::string_view relative) {
    // For "a/b/c" this opens a, then b within it, and returns b with the name "c". A single name
    // returns the base folder itself. The last name is only checked for its form, so it need not
    // exist.
    UniqueFd dir = open_base(base);
    if (dir.get() < 0) return std::unexpected(link_error(AT_FDCWD, base.c_str(), last_error()));
    for (;;) {
        const auto slash = relative.find('/');
        std::string name(relative.substr(0, slash));
        if (!is_plain_name(name)) {
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        }
        if (slash == std::string_view::npos) return std::pair{std::move(dir), std::move(name)};
        auto next = open_folder_at(dir.get(), name);
        if (!next) return std::unexpected(next.error());
        dir = std::move(*next);
        relative.remove_prefix(slash + 1);
    }
}

}  // namespace

std::expected<StatInfo, std::error_code> stat_followed(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return stat_info(st);
}

// The last name is opened without following a link as well. `flags` must not ask for creation,
// since no mode is passed on.
std::expected<UniqueFd, std::error_code> open_beneath(const std::filesystem::path& base,
                                                      std::string_view relative, int flags) {
    auto parent = parent_beneath(base, relative);
    if (!parent) return std::unexpected(parent.error());
    UniqueFd fd(
        ::openat(parent->first.get(), parent->second.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(last_error());
    return fd;
}

// A link as the last name is a valid answer and is reported as a link; a link on the way there is
// an error.
std::expected<StatInfo, std::error_code> stat_beneath(const std::filesystem::path& base,
                                                      std::string_view relative) {
    auto parent = parent_beneath(base, relative);
    if (!parent) return std::unexpected(parent.error());
    return stat_at(parent->first.get(), parent->second);
}

// Gives the answers of `stat_beneath` for many paths while sharing the open folders between them.
// Results stand in the order of `relatives`, each with its own error; if the base cannot be
// opened, they all carry that error.
std::vector<std::expected<StatInfo, std::error_code>> stat_all_beneath(
    const std::filesystem::path& base, std::span<const std::string> relatives) {
    std::vector<std::expected<StatInfo, std::error_code>> out(relatives.size());
    UniqueFd root = open_base(base);
    if (root.get() < 0) {
        const auto error = link_error(AT_FDCWD, base.c_str(), last_error());
        for (auto& result : out) result = std::unexpected(error);
        return out;
    }
    // In byte order the names below one folder stand together, so each folder is opened once
    // and closed when the walk leaves it; no more than one path's depth is open at a time.
    std::vector<std::size_t> order(relatives.size());
    // Positions are sorted, not the paths, so each result can go back to its caller's index.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return relatives[a] < relatives[b]; });
    struct Held {
        std::string name;
        UniqueFd fd;
    };
    std::vector<Held> held;  // the open folders of the path last walked, outermost first
    std::string name;
    for (const std::size_t i : order) {
        std::string_view rest = relatives[i];
        int at = root.get();
        for (std::size_t depth = 0;; ++depth) {
            const auto slash = rest.find('/');
            name.assign(rest.substr(0, slash));
            if (!is_plain_name(name)) {
                out[i] = std::unexpected(std::make_error_code(std::errc::invalid_argument));
                break;
            }
            if (slash == std::string_view::npos) {
                out[i] = stat_at(at, name);
                break;
            }
            // Comparing one name is enough, because the folders above this depth have already
            // matched. After "a/b/x", the path "a/b/y" opens nothing new, while "a/c/z" keeps a,
            // closes b and opens c.
            if (depth >= held.size() || held[depth].name != name) {
                // Closes this folder and those below it. `at` belongs to the level above or to the
                // root, so it stays open for the next call.
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(std::min(depth, held.size())),
                           held.end());
                auto next = open_folder_at(at, name);
                if (!next) {
                    // What remains in `held` is the part that matched, so the next path can start
                    // from it without repair.
                    out[i] = std::unexpected(next.error());
                    break;
                }
                held.push_back(Held{name, std::move(*next)});
            }
            at = held[depth].fd.get();
            rest.remove_prefix(slash + 1);
        }
    }
    return out;
}

namespace {

// Accepts only regular files and reports one that is too large as an error, where
// `read_file_at_most` returns an empty optional. With a limit of 100, a size of 100 is read and
// 101 is refused before any reading.
std::expected<std::string, std::error_code> read_fd_capped(int fd, std::uint64_t max_bytes) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
    const auto whole = read_to_end(fd, max_bytes, out);
    if (!whole) return std::unexpected(whole.error());
    // The file may grow while it is read.
    if (!*whole) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    return out;
}

}  // namespace

std::expected<std::string, std::error_code> read_beneath(const std::filesystem::path& base,
                                                         std::string_view relative,
                                                         std::uint64_t max_bytes) {
    // Non-blocking, so that a pipe planted at the name cannot hold the open.
    auto fd = open_beneath(base, relative, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    return read_fd_capped(fd->get(), max_bytes);
}

// Follows links, unlike `read_beneath`. The open is non-blocking because a pipe without a writer
// would otherwise hold it; the pipe is then refused as not being a regular file.
std::expected<std::string, std::error_code> read_capped(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(last_error());
    return read_fd_capped(fd.get(), max_bytes);
}

}  // namespace tovrel::fs
