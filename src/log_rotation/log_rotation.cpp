/*
 * Appends log lines to a live file and, when the next line would pass the cap, shifts the numbered
 * archives up and starts a fresh file. The size is read from disk once at opening, then counted
 * along with each append. When a rotation fails, the line still goes to the file already held.
 */
#include "log_rotation/log_rotation.hpp"

#include <fmt/format.h>

#include "base/fatal.hpp"

namespace tovrel::log_rotation {

std::string rotated_header(std::string_view file_name) {
    return fmt::format("[LOG ROTATED \u2014 older entries in {}.1]\n", file_name);
}

std::expected<void, std::error_code> rename_if_exists(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
    return fs::rename_if_exists(from, to);
}

std::expected<RotatingLogFile, std::error_code> open_rotating_log(std::filesystem::path directory,
                                                                  std::string file_name,
                                                                  std::uint64_t cap,
                                                                  std::size_t archives) {
    if (cap == 0) fatal("log cap must be positive");
    if (archives == 0) fatal("at least one archive is required");
    auto file = fs::AppendFile::open(directory / file_name);
    if (!file) return std::unexpected(file.error());
    auto length = file->length();
    if (!length) return std::unexpected(length.error());
    return RotatingLogFile(std::move(directory), std::move(file_name), cap, archives,
                           std::move(*file), *length);
}

std::expected<void, std::error_code> RotatingLogFile::rotate() {
    std::error_code ec;
    // The oldest archive goes first, then the others move from the highest number down, so none
    // lands on one still waiting to move. With three archives, .3 is removed, .2 becomes .3, .1
    // becomes .2 and the live file becomes .1.
    std::filesystem::remove(archive_path(archives_), ec);
    if (ec) return std::unexpected(ec);
    for (std::size_t i = archives_; i >= 2; --i) {
        if (auto r = rename_if_exists(archive_path(i - 1), archive_path(i)); !r) return r;
    }
    // The live file is still open here; the held descriptor follows it to its new name.
    if (auto r = rename_if_exists(live_path(), archive_path(1)); !r) return r;

    auto fresh = fs::AppendFile::open(live_path());
    if (!fresh) return std::unexpected(fresh.error());
    auto length = fresh->length();
    if (!length) return std::unexpected(length.error());
    const std::string header = rotated_header(file_name_);
    if (auto w = fresh->write_all(header); !w) return w;

    // The members change only once the header is written; until then a failure leaves the log on
    // its old descriptor.
    file_ = std::move(*fresh);
    size_ = *length + header.size();
    retry_threshold_ = 0;
    return {};
}

std::expected<std::size_t, std::error_code> write_rotating(RotatingLogFile& log,
                                                           std::string_view bytes) {
    const std::uint64_t len = bytes.size();
    // An empty file is not rotated, even for a line longer than the cap.
    if (log.size_ > 0 && log.size_ + len > log.cap_ && log.size_ >= log.retry_threshold_) {
        if (auto rotated = log.rotate(); !rotated) {
            const bool first_failure = log.retry_threshold_ == 0;
            // The next attempt waits for an eighth of the cap: with cap 800 and size 790, a failed
            // rotation sets 890. Being nonzero, the threshold also keeps the notice below from
            // repeating until a rotation succeeds.
            log.retry_threshold_ = log.size_ + log.cap_ / 8;
            if (first_failure) {
                const std::string line =
                    fmt::format("[log rotation failed: {}; still appending to {} and retrying]\n",
                                fs::error_text(rotated.error()), log.file_name_);
                if (log.file_.write_all(line)) log.size_ += line.size();
            }
        }
    }
    if (auto w = log.file_.write_all(bytes); !w) return std::unexpected(w.error());
    log.size_ += len;
    return bytes.size();
}

}  // namespace tovrel::log_rotation
