/*
 * Brings `dest`/node_modules in line with the relay archive and skips the unpacking when it
 * already matches. The archive's SHA-256 is compared with a marker kept inside node_modules; on a
 * mismatch the old tree is removed, tar runs as a child process with a time limit, and the marker
 * is written last. A run that stops partway therefore leaves no matching marker, and the next call
 * starts over. Failures come back as text naming the failed step.
 */
#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "sidecar/sidecar.hpp"

namespace tovrel::sidecar {

namespace {

// Whole seconds print as seconds, the rest as milliseconds: 300000 gives "300 s", 1500 gives "1500
// ms".
std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

}  // namespace

// Unpacks over whatever `dest` already holds; clearing an old tree first is up to the caller.
std::expected<void, std::string> extract_relay_tarball(const std::filesystem::path& archive,
                                                       const std::filesystem::path& dest,
                                                       const TarRun& tar) {
    std::error_code ec;
    std::filesystem::create_directories(dest, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("create_dir_all {}: {}", path_text(dest), fs::error_text(ec)));
    }

    if (!tar.program) {
        return std::unexpected(fmt::format(
            "spawn tar: {}",
            fs::error_text(std::make_error_code(std::errc::no_such_file_or_directory))));
    }
    // tar runs in `dest`, so a relative archive path would name a file under it.
    std::filesystem::path absolute_archive = std::filesystem::absolute(archive, ec);
    if (ec) absolute_archive = archive;

    process::SpawnRequest request;
    request.program = *tar.program;
    request.args = {"xzf", absolute_archive.native()};
    request.working_dir = dest;
    auto child = process::Child::spawn(request);
    if (!child) return std::unexpected(fmt::format("spawn tar: {}", fs::error_text(child.error())));

    auto status = child->wait_for(tar.limit);
    // Two cases share this branch: the wait itself failed, or the limit passed with no exit
    // status.
    if (!status || !*status) {
        // A tar that hangs (a stalled disk, an archive that never ends) would hold the sidecar
        // start, and with it every command sender, for ever.
        (void)child->kill();
        (void)child->wait_for(std::chrono::seconds(5));
        // Comes after the kill and the bounded wait, so that tar is not still adding files. A
        // failed removal is ignored and the wait's own error is returned.
        std::filesystem::remove_all(dest / "node_modules", ec);
        if (!status) {
            return std::unexpected(fmt::format("spawn tar: {}", fs::error_text(status.error())));
        }
        return std::unexpected(
            fmt::format("tar did not finish within {}; it was stopped", limit_text(tar.limit)));
    }
    // The partial tree stays here; without a marker, the next `ensure_relay_node_modules` removes
    // it.
    if (!(*status)->success()) {
        return std::unexpected(
            fmt::format("tar exited with status {}", process::describe(**status)));
    }
    return {};
}

std::expected<bool, std::string> ensure_relay_node_modules(const std::filesystem::path& archive,
                                                           const std::filesystem::path& dest,
                                                           const TarRun& tar) {
    auto bytes = fs::read_file(archive);
    if (!bytes) {
        return std::unexpected(
            fmt::format("read {}: {}", path_text(archive), fs::error_text(bytes.error())));
    }
    const std::string digest = crypto::hex_encode(crypto::sha256(*bytes));
    // `clear` alone keeps the capacity, and the archive's bytes are not needed while tar runs.
    bytes->clear();
    bytes->shrink_to_fit();

    const auto modules = dest / "node_modules";
    // Lives inside the tree it describes, so removing the tree removes the marker too.
    const auto marker = modules / kTarballMarkerName;
    // Byte for byte: a marker with a line end or in upper case was not written by us.
    if (auto current = fs::read_file(marker); current && *current == digest) return false;

    // tar does not delete files absent from the archive, so leftovers of an older one would
    // survive.
    if (fs::exists(modules)) {
        std::error_code ec;
        std::filesystem::remove_all(modules, ec);
        if (ec) {
            return std::unexpected(
                fmt::format("remove stale {}: {}", path_text(modules), fs::error_text(ec)));
        }
    }
    if (auto extracted = extract_relay_tarball(archive, dest, tar); !extracted) {
        return std::unexpected(extracted.error());
    }
    // If this fails, the unpacked tree stays but the call reports an error.
    if (auto written = fs::write_file(marker, digest); !written) {
        return std::unexpected(
            fmt::format("write {}: {}", path_text(marker), fs::error_text(written.error())));
    }
    return true;
}

}  // namespace tovrel::sidecar
