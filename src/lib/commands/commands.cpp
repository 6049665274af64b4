/*
 * Answers the side panel's commands by name: invoke_handler matches the name, computes the text
 * answers in place and sends the two pickers to the sidecar host's pool. The build answers share
 * one path: find_build_info chooses a file, read_build_info reads and parses it, and
 * read_build_name or read_build_stamp_from takes members out of the result. The variants that take
 * an application handle only supply the resource folder and the current directory. A failure stays
 * a text for the build name but becomes an empty optional for the stamp.
 */
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/semver.hpp"
#include "lib/lib.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "voice_hotkey/voice_hotkey.hpp"

namespace tovrel::lib {

namespace {

// Having no resource folder is not an error here: the bundled candidate is skipped and the lookup
// goes on with the walk from the start folder.
std::optional<std::filesystem::path> resource_dir_of(const framework::AppHandle& app) {
    auto dir = app.resource_dir();
    if (!dir) return std::nullopt;
    return std::move(*dir);
}

std::filesystem::path current_dir_or_empty() {
    // The error-code overload reports a missing or unreadable current directory without throwing;
    // the caller then gets an empty path.
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : dir;
}

// Yields three of the failure texts: no file, an unreadable file, invalid JSON. The fourth, a
// missing name, is added by read_build_name, because the stamp accepts a file without one.
std::expected<json::Value, std::string> read_build_info(
    const std::optional<std::filesystem::path>& resources, const std::filesystem::path& start) {
    const auto path = find_build_info(resources, start);
    if (!path)
        return std::unexpected(
            "build-info.json not found (neither bundled resource nor project dist/)");
    const auto bytes = fs::read_file(*path);
    if (!bytes) {
        return std::unexpected("Failed to read " + path->string() + ": " +
                               fs::error_text(bytes.error()));
    }
    // The strict reader refuses a byte-order mark and bytes that are not UTF-8.
    auto value = json::parse(*bytes);
    if (!value)
        return std::unexpected("build-info.json is not valid JSON: " + value.error().display());
    // Moves the parsed tree out of its wrapper, whose error type differs from this function's,
    // instead of copying it.
    return std::move(*value);
}

std::optional<std::string> non_empty_string_member(const json::Value& value, const char* name) {
    // A document whose top level is an array or a number gives none, just as a missing, non-string
    // or empty member does.
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    auto text = it->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::string get_app_version(const framework::AppHandle& app) {
    return semver::to_string(app.context().package.version);
}

std::optional<std::filesystem::path> find_build_info(
    const std::optional<std::filesystem::path>& resources, const std::filesystem::path& start) {
    if (resources) {
        auto candidate = *resources / "ui-dist" / "build-info.json";
        // Only existence decides. A bundled file that exists but cannot be read or parsed makes
        // the caller fail; the walk is not tried as a second source.
        if (fs::exists(candidate)) return candidate;
    }
    // A development tree keeps it in "dist" near where the program was started; the climb is
    // bounded so that a file planted in a shared ancestor folder is never read.
    return fs::find_upward(start, kBuildInfoWalkFolders,
                           std::filesystem::path("dist") / "build-info.json");
}

std::expected<std::string, std::string> read_build_name(
    const std::optional<std::filesystem::path>& resources, const std::filesystem::path& start) {
    auto value = read_build_info(resources, start);
    if (!value) return std::unexpected(value.error());
    if (auto name = non_empty_string_member(*value, "buildName")) return std::move(*name);
    return std::unexpected("build-info.json is missing a non-empty \"buildName\" field");
}

// Empty only when the file is not found, read or parsed. A file holding just {} still gives a
// stamp, with both of its members empty, so callers must check each one.
std::optional<BuildStamp> read_build_stamp_from(
    const std::optional<std::filesystem::path>& resources, const std::filesystem::path& start) {
    const auto value = read_build_info(resources, start);
    if (!value) return std::nullopt;
    return BuildStamp{non_empty_string_member(*value, "buildName"),
                      non_empty_string_member(*value, "buildDate")};
}

std::expected<std::string, std::string> get_app_build(const framework::AppHandle& app) {
    return read_build_name(resource_dir_of(app), current_dir_or_empty());
}

std::optional<BuildStamp> read_build_stamp(const framework::AppHandle& app) {
    return read_build_stamp_from(resource_dir_of(app), current_dir_or_empty());
}

std::string voice_hotkey_status(const framework::AppHandle& app) {
    // The lookup gives null when no such state is registered, which is reported as inactive rather
    // than as a failure.
    const auto* dictation = app.try_state<voice_hotkey::VoiceHotkey>();
    json::Writer out;
    out.begin_object()
        .key("active")
        .boolean(dictation != nullptr && dictation->hook_installed())
        .key("supported")
        .boolean(true)
        .key("keyLabel")
        .string("Right Control")
        .end_object();
    // Every text above is constant ASCII, so the writer has nothing to refuse.
    return *std::move(out).finish();
}

// True means that the command was taken, not that it succeeded: errors go through the resolver,
// and the pickers may answer after this has returned.
bool invoke_handler(framework::Invoke& call) {
    const std::string& name = call.command;
    if (name == "get_app_version") {
        call.resolver.respond(get_app_version(call.app));
    } else if (name == "get_app_build") {
        call.resolver.respond(get_app_build(call.app));
    } else if (name == "voice_hotkey_status") {
        call.resolver.resolve_json_text(voice_hotkey_status(call.app));
    } else if (name == "pick_files") {
        // The dialog and the reads wait, so they run on a blocking thread of their own. The
        // side panel that calls exists only once setup has registered the host.
        call.app.state<SidecarHost>().pool->spawn_blocking([call] { pick_files(call); });
    } else if (name == "pick_folder") {
        // The task captures its own copy of the call, since the reference belongs to the caller
        // and may be gone before the task runs.
        call.app.state<SidecarHost>().pool->spawn_blocking([call] { pick_folder(call); });
    } else {
        // The resolver has not been touched on this path, so answering an unknown command is left
        // to the caller.
        return false;
    }
    return true;
}

}  // namespace tovrel::lib
