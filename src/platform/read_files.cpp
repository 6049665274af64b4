/*
 * Opens an existing file as a binary stream and serves reads at chosen offsets from it. Each call
 * positions the stream afresh, so none depends on where the last one stopped. The calls share that
 * one stream, so two on the same object must not overlap.
 */
#include "platform/read_files.hpp"

#include <cerrno>
#include <fstream>

namespace tovrel::platform {

namespace {

class StreamFile final : public RandomReadFile {
  public:
    explicit StreamFile(std::ifstream in) : in_(std::move(in)) {}

    std::expected<std::uint64_t, std::error_code> length() override {
        // A read that ran past the end leaves the fail bit set, which would make this seek fail
        // too.
        in_.clear();
        in_.seekg(0, std::ios::end);
        const auto end = in_.tellg();
        if (!in_ || end < 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        return static_cast<std::uint64_t>(end);
    }

    std::expected<void, std::error_code> read_exact(std::uint64_t offset,
                                                    std::span<char> into) override {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        if (!in_) return std::unexpected(std::make_error_code(std::errc::io_error));
        in_.read(into.data(), static_cast<std::streamsize>(into.size()));
        // In a 10-byte file, 4 bytes asked for at offset 8 give a count of 2, hence an error;
        // `into` may then be partly overwritten.
        if (in_.gcount() != static_cast<std::streamsize>(into.size()))
            return std::unexpected(std::make_error_code(std::errc::io_error));
        return {};
    }

  private:
    std::ifstream in_;
};

}  // namespace

std::expected<std::unique_ptr<RandomReadFile>, std::error_code> StandardReadFiles::open(
    const std::filesystem::path& path) const {
    std::error_code ec;
    // A file that is merely missing leaves `ec` clear; a check that itself failed sets it, and
    // that reason is passed on.
    if (!std::filesystem::exists(path, ec)) {
        return std::unexpected(ec ? ec
                                  : std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Cleared so that a value left by an older failure is not reported as this one's.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The library opens through the C runtime, which leaves the reason in errno.
        const int reason = errno;
        return std::unexpected(reason != 0 ? std::error_code(reason, std::generic_category())
                                           : std::make_error_code(std::errc::io_error));
    }
    return std::make_unique<StreamFile>(std::move(in));
}

}  // namespace tovrel::platform
