#pragma once
// The byte sink behind the log: one live file plus numbered archives, rotated between lines
// when the next line would pass the cap. A failed rotation never costs a line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fs.hpp"

namespace tovrel::log_rotation {

class RotatingLogFile {
  public:
    RotatingLogFile(RotatingLogFile&&) noexcept = default;
    RotatingLogFile& operator=(RotatingLogFile&&) noexcept = default;

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& file_name() const { return file_name_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t retry_threshold() const { return retry_threshold_; }

  private:
    friend std::expected<RotatingLogFile, std::error_code> open_rotating_log(
        std::filesystem::path directory, std::string file_name, std::uint64_t cap,
        std::size_t archives);
    friend std::expected<std::size_t, std::error_code> write_rotating(RotatingLogFile& log,
                                                                      std::string_view bytes);

    RotatingLogFile(std::filesystem::path directory, std::string file_name, std::uint64_t cap,
                    std::size_t archives, fs::AppendFile file, std::uint64_t size)
        : directory_(std::move(directory)),
          file_name_(std::move(file_name)),
          cap_(cap),
          archives_(archives),
          file_(std::move(file)),
          size_(size) {}

    std::filesystem::path live_path() const { return directory_ / file_name_; }
    std::filesystem::path archive_path(std::size_t i) const {
        return directory_ / (file_name_ + "." + std::to_string(i));
    }
    std::expected<void, std::error_code> rotate();

    std::filesystem::path directory_;
    std::string file_name_;
    std::uint64_t cap_;
    std::size_t archives_;
    fs::AppendFile file_;
    std::uint64_t size_;
    std::uint64_t retry_threshold_ = 0;
};

/// Opens (creating if missing) `directory`/`file_name` for appending. A zero cap or zero
/// archives end the program: those are programming errors, not conditions to recover from.
std::expected<RotatingLogFile, std::error_code> open_rotating_log(std::filesystem::path directory,
                                                                  std::string file_name,
                                                                  std::uint64_t cap,
                                                                  std::size_t archives);

/// Appends one whole line, rotating first when it would pass the cap. Reports the whole
/// buffer as written on success.
std::expected<std::size_t, std::error_code> write_rotating(RotatingLogFile& log,
                                                           std::string_view bytes);

/// Renames, replacing an existing destination; a missing source counts as success.
std::expected<void, std::error_code> rename_if_exists(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

/// The header line that opens a fresh live file.
std::string rotated_header(std::string_view file_name);

}  // namespace tovrel::log_rotation
