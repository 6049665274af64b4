#include "platform/files.hpp"

#include "base/fs.hpp"

namespace tovrel::platform {

namespace {

class StandardFiles final : public Files {
  public:
    std::expected<std::string, std::error_code> read_all(
        const std::filesystem::path& path) const override {
        return fs::read_file(path);
    }
    std::expected<void, std::error_code> mkdirs(const std::filesystem::path& dir) const override {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::unexpected(ec);
        return {};
    }
    std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                      const std::filesystem::path& temp,
                                                      std::string_view bytes) const override {
        return fs::replace_file(target, temp, bytes);
    }
    std::expected<void, std::error_code> append_flush(const std::filesystem::path& path,
                                                      std::string_view bytes) const override {
        return fs::append_flush(path, bytes);
    }
    std::expected<FileInfo, std::error_code> stat(
        const std::filesystem::path& path) const override {
        return file_info(fs::stat_followed(path));
    }
    std::expected<std::string, std::error_code> read_capped(
        const std::filesystem::path& path, std::uint64_t max_bytes) const override {
        return fs::read_capped(path, max_bytes);
    }
    std::expected<FileInfo, std::error_code> stat_beneath(
        const std::filesystem::path& base, std::string_view relative) const override {
        return file_info(fs::stat_beneath(base, relative));
    }
    std::expected<std::string, std::error_code> read_beneath(
        const std::filesystem::path& base, std::string_view relative,
        std::uint64_t max_bytes) const override {
        return fs::read_beneath(base, relative, max_bytes);
    }
    std::expected<void, std::string> private_dir(const std::filesystem::path& dir) const override {
        return fs::ensure_private_dir(dir, fs::OwnLinks::Refused);
    }

  private:
    static std::expected<FileInfo, std::error_code> file_info(
        const std::expected<fs::StatInfo, std::error_code>& info) {
        if (!info) return std::unexpected(info.error());
        FileInfo out;
        out.kind = info->regular     ? FileKind::Regular
                   : info->directory ? FileKind::Directory
                   : info->link      ? FileKind::Link
                                     : FileKind::Other;
        out.size = info->size;
        return out;
    }
};

}  // namespace

const Files& standard_files() {
    static const StandardFiles files;
    return files;
}

}  // namespace tovrel::platform
