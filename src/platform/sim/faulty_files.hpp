/*
 * Wraps another `Files` and decides before handing a result back whether a call should fail
 * instead. The overrides ask `fault`, which counts the call and looks up the error set for that
 * operation; without one, the inner port's answer is returned unchanged. Faults and counts sit
 * behind one mutex, so a test may set them while other threads use the port. The mutex is not held
 * while the inner port works, so slow file calls do not block each other here.
 */
#pragma once
// A file port that passes every call to real files, except the ones a test asks to fail.

#include <map>
#include <mutex>
#include <optional>

#include "platform/files.hpp"

namespace tovrel::platform::sim {

// The key of both the faults and the counts: one value for each overridden method, so faults on
// different operations are independent.
enum class FileOp : std::uint8_t {
    ReadAll,
    Mkdirs,
    ReplaceFile,
    AppendFlush,
    Stat,
    ReadCapped,
    StatBeneath,
    StatAllBeneath,
    ReadBeneath,
    PrivateDir
};

class FaultyFiles final : public Files {
  public:
    // Keeps a reference only: `inner` must outlive this object.
    explicit FaultyFiles(const Files& inner) : inner_(inner) {}

    /// Every later call of `op` whose path ends with `suffix` (the empty suffix matches all)
    /// fails with `error`.
    void fail(FileOp op, std::string suffix = {},
              std::error_code error = std::make_error_code(std::errc::io_error)) {
        std::lock_guard lock(mutex_);
        // One fault per operation: a second `fail` for the same `op` replaces the first, suffix
        // and error together, so two suffixes cannot fail at once.
        faults_[op] = Fault{std::move(suffix), error};
    }
    // Removes the faults of every operation but leaves the counts, which go on from where they
    // were.
    void heal() {
        std::lock_guard lock(mutex_);
        faults_.clear();
    }
    /// How many calls of `op` were made, failed ones included.
    int calls(FileOp op) const {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(op);
        return it == calls_.end() ? 0 : it->second;
    }

    std::expected<std::string, std::error_code> read_all(
        const std::filesystem::path& path) const override {
        // The fault is checked first, so a call made to fail never reaches the real files and
        // leaves no effect there.
        if (auto ec = fault(FileOp::ReadAll, path)) return std::unexpected(*ec);
        return inner_.read_all(path);
    }
    std::expected<void, std::error_code> mkdirs(const std::filesystem::path& dir) const override {
        if (auto ec = fault(FileOp::Mkdirs, dir)) return std::unexpected(*ec);
        return inner_.mkdirs(dir);
    }
    std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                      const std::filesystem::path& temp,
                                                      std::string_view bytes) const override {
        // Matched on `target`: a suffix that fits only the temporary file's name does not trigger
        // the fault.
        if (auto ec = fault(FileOp::ReplaceFile, target)) return std::unexpected(*ec);
        return inner_.replace_file(target, temp, bytes);
    }
    std::expected<void, std::error_code> append_flush(const std::filesystem::path& path,
                                                      std::string_view bytes) const override {
        if (auto ec = fault(FileOp::AppendFlush, path)) return std::unexpected(*ec);
        return inner_.append_flush(path, bytes);
    }
    std::expected<FileInfo, std::error_code> stat(
        const std::filesystem::path& path) const override {
        if (auto ec = fault(FileOp::Stat, path)) return std::unexpected(*ec);
        return inner_.stat(path);
    }

    std::expected<std::string, std::error_code> read_capped(
        const std::filesystem::path& path, std::uint64_t max_bytes) const override {
        if (auto ec = fault(FileOp::ReadCapped, path)) return std::unexpected(*ec);
        return inner_.read_capped(path, max_bytes);
    }
    std::expected<FileInfo, std::error_code> stat_beneath(
        const std::filesystem::path& base, std::string_view relative) const override {
        if (auto ec = fault(FileOp::StatBeneath, base / relative)) return std::unexpected(*ec);
        return inner_.stat_beneath(base, relative);
    }
    /// Each name counts as one call of `StatAllBeneath` and fails as its fault asks.
    std::vector<std::expected<FileInfo, std::error_code>> stat_all_beneath(
        const std::filesystem::path& base, std::span<const std::string> relatives) const override {
        // The inner port is asked about all names first, then single results are overwritten; it
        // must give one result per name, in order. With the names a, b and c and a fault on the
        // suffix "b", the count rises by 3 and only `out[1]` becomes an error.
        auto out = inner_.stat_all_beneath(base, relatives);
        for (std::size_t i = 0; i < relatives.size(); ++i) {
            if (auto ec = fault(FileOp::StatAllBeneath, base / relatives[i])) {
                out[i] = std::unexpected(*ec);
            }
        }
        return out;
    }
    std::expected<std::string, std::error_code> read_beneath(
        const std::filesystem::path& base, std::string_view relative,
        std::uint64_t max_bytes) const override {
        if (auto ec = fault(FileOp::ReadBeneath, base / relative)) return std::unexpected(*ec);
        return inner_.read_beneath(base, relative, max_bytes);
    }
    std::expected<void, std::string> private_dir(const std::filesystem::path& dir) const override {
        if (auto ec = fault(FileOp::PrivateDir, dir)) {
            // This operation reports text rather than an error code, so the fault's code is turned
            // into a sentence naming the directory.
            return std::unexpected("cannot use " + dir.string() + ": " + ec->message());
        }
        return inner_.private_dir(dir);
    }

  private:
    struct Fault {
        std::string suffix;
        std::error_code error;
    };
    // Counts the call, then gives the error it must fail with, or nothing. The suffix is compared
    // as plain characters, not as whole path components: "log.txt" also matches
    // "/tmp/old-log.txt".
    std::optional<std::error_code> fault(FileOp op, const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        // Counted before the lookup, so failed calls and calls whose path does not match are
        // included.
        ++calls_[op];
        auto it = faults_.find(op);
        if (it == faults_.end() || !path.native().ends_with(it->second.suffix)) return {};
        return it->second.error;
    }

    const Files& inner_;
    // Mutable, like the counts, because the overrides are const and still have to lock and count.
    mutable std::mutex mutex_;
    std::map<FileOp, Fault> faults_;
    mutable std::map<FileOp, int> calls_;
};

}  // namespace tovrel::platform::sim
