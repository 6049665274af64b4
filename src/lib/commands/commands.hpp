#pragma once
// The side panel's own commands (version, build, the file and folder pickers, the dictation
// status) and the message dialogs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"

namespace tovrel::lib {

/// How many folders (the start folder first) the search for a development `build-info.json`
/// looks at, as the relay walk does: a file planted in a shared ancestor is never read.
inline constexpr int kBuildInfoWalkFolders = kRelayWalkFolders;

/// The build name and date of `build-info.json`, each only when a non-empty string.
struct BuildStamp {
    std::optional<std::string> build_name;
    std::optional<std::string> build_date;
    bool operator==(const BuildStamp&) const = default;
};

/// The version of the compiled package information, as text.
std::string get_app_version(const framework::AppHandle& app);
/// `resources`/"ui-dist"/"build-info.json" when it exists, else the first "dist"/
/// "build-info.json" in `start` or one of its next ancestors (`kBuildInfoWalkFolders` in all).
std::optional<std::filesystem::path> find_build_info(
    const std::optional<std::filesystem::path>& resources, const std::filesystem::path& start);
/// The build name, or one of the four failure texts.
std::expected<std::string, std::string> read_build_name(
    const std::optional<std::filesystem::path>& resources, const std::filesystem::path& start);
std::optional<BuildStamp> read_build_stamp_from(
    const std::optional<std::filesystem::path>& resources, const std::filesystem::path& start);
/// As `read_build_name`, from the application's resources and the current directory.
std::expected<std::string, std::string> get_app_build(const framework::AppHandle& app);
std::optional<BuildStamp> read_build_stamp(const framework::AppHandle& app);
/// `{"active":..,"supported":true,"keyLabel":"Right Control"}`, members in that order.
std::string voice_hotkey_status(const framework::AppHandle& app);

/// The largest total of file contents that one `pick_files` call reads: the answer carries
/// them all at once, so an unbounded total would exhaust memory.
inline constexpr std::uint64_t kPickFilesLimitBytes = 256ull * 1024 * 1024;
inline constexpr std::string_view kPickFilesTooLarge =
    "Selected files are too large (limit 256 MiB)";
/// The media type the MIME database gives the extension of the last component (in lower case),
/// else "application/octet-stream".
std::string mime_type_for(const std::filesystem::path& path, const platform::SystemFacts& facts);
/// The answer of `pick_files` for the chosen paths, as JSON text: an array of {name, mimeType,
/// data, path}, read one file after the other. Fails on the first file that cannot be read, and
/// with `kPickFilesTooLarge` once the contents together pass `limit_bytes`.
std::expected<std::string, std::string> picked_files(
    const std::vector<std::filesystem::path>& paths, const platform::SystemFacts& facts,
    std::uint64_t limit_bytes = kPickFilesLimitBytes);
/// The answer of `pick_folder` for a chosen folder, as JSON text: {path, name}.
std::string picked_folder(const std::filesystem::path& path);
/// Run as tasks: open the dialog, wait, and answer the call.
void pick_files(framework::Invoke call);
void pick_folder(framework::Invoke call);

/// The program's command handler: false for a command it does not know.
bool invoke_handler(framework::Invoke& call);

// Message dialogs.

/// Shows an error box with OK and returns at once; the answer is ignored.
void show_error_dialog(const framework::AppHandle& app, std::string title, std::string message);
/// Shows the installed-version notice and returns at once.
void show_installed_version_notice(const framework::AppHandle& app,
                                   const sidecar_overlay::InstalledVersionChoice& choice);
std::string installed_version_notice_text(const sidecar_overlay::InstalledVersionChoice& choice);

}  // namespace tovrel::lib
