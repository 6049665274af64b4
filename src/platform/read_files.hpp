#pragma once
// Reading parts of a file that another writer may still be appending to (the program's own
// rotating log), without reading the whole file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

namespace tovrel::platform {

class RandomReadFile {
  public:
    virtual ~RandomReadFile() = default;
    /// The length now.
    virtual std::expected<std::uint64_t, std::error_code> length() = 0;
    /// Fills `into` whole from `offset`; a file that ends first is an error.
    virtual std::expected<void, std::error_code> read_exact(std::uint64_t offset,
                                                            std::span<char> into) = 0;
};

class ReadFiles {
  public:
    virtual ~ReadFiles() = default;
    /// Opens for reading only; others may go on writing, renaming or removing the file.
    virtual std::expected<std::unique_ptr<RandomReadFile>, std::error_code> open(
        const std::filesystem::path& path) const = 0;
};

/// The files of this machine. It has no state: the composition root makes the one the
/// program uses.
class StandardReadFiles final : public ReadFiles {
  public:
    std::expected<std::unique_ptr<RandomReadFile>, std::error_code> open(
        const std::filesystem::path& path) const override;
};

}  // namespace tovrel::platform
