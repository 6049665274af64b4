// Condemning bundles: the boot counter's reset at READY, marking a publish bad, and the
// user's choice of the installed version.

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sidecar_overlay/internal.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"

namespace tovrel::sidecar_overlay {

namespace {

// Condemns the publish named in `current` and returns its id. The lock is held to the end, so no
// other holder in this process can change the file between load and write. The result is empty
// both when there is nothing to condemn and when the write failed.
std::optional<std::string> condemn_sidecar(const platform::Files& files,
                                           const std::filesystem::path& root) {
    const auto path = ota_state_path(root);
    StateFileLock lock(path);
    json::Value state = load_ota_state(files, root);
    const auto current = state.find("current");
    const std::string* id = current != state.end() ? string_at(*current, "publishId") : nullptr;
    // An unreadable file loads as a state without `current`, so it is left as it is here and not
    // replaced.
    if (id == nullptr || id->empty()) return std::nullopt;
    // Copied because `mark_bad` sets `current` to null, which destroys the string `id` points at,
    // and still needs the id afterwards for `lastBad`.
    const std::string publish_id = *id;
    mark_bad(state, publish_id, kInstalledVersionReason);
    if (auto written = write_json_locked(files, path, state); !written) {
        LOG_ERROR(kLogTarget,
                  fmt::format("sidecar-ota: could not condemn {} for the installed version: {}",
                              publish_id, written.error()));
        return std::nullopt;
    }
    return publish_id;
}

// True when a line of the log names `label` by its revision, or by its version when it has
// no revision.
bool already_listed(std::string_view log, std::string_view label) {
    std::size_t start = 0;
    while (start < log.size()) {
        auto end = log.find('\n', start);
        if (end == std::string_view::npos) end = log.size();
        std::string_view line = log.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        start = end + 1;
        // A line that does not parse, such as a blank or cut one, is skipped and does not hide
        // later entries.
        auto parsed = json::parse(line, json::ReadOptions{127, json::Duplicates::LastWins});
        if (!parsed) continue;
        const std::string* key = string_at(*parsed, "revision");
        // The version counts only when the line has no revision:
        // {"revision":"abc","version":"1.2"} matches the label abc but not 1.2.
        if (key == nullptr) key = string_at(*parsed, "version");
        if (key != nullptr && *key == label) return true;
    }
    return false;
}

// Counts UTF-8 code points, not bytes, so that valid text is not cut inside a character: each step
// takes one byte and then the continuation bytes (10xxxxxx) after it. With "aéb" and a count of 2
// the cut falls after byte 3 and gives "aé".
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

// Records the current interface bundle in quarantine.log first and only then takes it out of
// state.json. If the log entry cannot be written, `current` stays and the result is empty. If only
// the state write fails, the bundle still counts as quarantined, and a later call finds the entry
// and retries the state without adding a second line.
std::optional<std::string> quarantine_interface(const platform::Files& files,
                                                const std::filesystem::path& root,
                                                std::chrono::system_clock::time_point now) {
    const auto dir = root / "ui-ota";
    const auto state_path = dir / "state.json";
    StateFileLock lock(state_path);
    // Written by the sidecar; read and appended to here without following any link in
    // ui-ota, so that nothing of this user's elsewhere is read or written through one.
    auto state = read_json_beneath(files, root, "ui-ota/state.json");
    if (!state || !state->is_object()) return std::nullopt;
    const auto current = state->find("current");
    const std::string* version_value =
        current != state->end() ? string_at(*current, "version") : nullptr;
    if (version_value == nullptr) return std::nullopt;
    const std::string version = *version_value;
    std::optional<std::string> revision;
    if (const std::string* r = string_at(*current, "revision")) revision = *r;
    // This must choose as `already_listed` does, revision before version, or the same bundle could
    // be logged again on a later call.
    const std::string& label = revision ? *revision : version;

    const auto log_path = dir / "quarantine.log";
    auto log_read = files.read_beneath(root, "ui-ota/quarantine.log", kMaxJsonFileBytes);
    // A missing log is the normal first case and reads as empty. Other errors end the call, since
    // it cannot then tell whether the bundle is listed or how the last line ends.
    if (!log_read && log_read.error() != std::errc::no_such_file_or_directory) {
        LOG_ERROR(kLogTarget,
                  fmt::format("ui-ota: could not quarantine {} for the installed version: "
                              "quarantine.log: {}",
                              version, fs::error_text(log_read.error())));
        return std::nullopt;
    }
    const std::string log = log_read.value_or(std::string());
    if (!already_listed(log, label)) {
        json::Writer line;
        line.begin_object()
            .key("at")
            .string(format_utc_millis(unix_millis(now)))
            .key("reason")
            .string(kInstalledVersionReason);
        if (revision) line.key("revision").string(*revision);
        line.key("version").string(version).end_object();
        auto text = std::move(line).finish();
        // A last line cut short (by a crash of whoever wrote it) would swallow this entry.
        std::string bytes = !log.empty() && !log.ends_with('\n') ? "\n" : "";
        // Starts as success and takes the first error of the chain below, which checks the folder
        // before it appends.
        std::expected<void, std::string> appended;
        if (!text) {
            appended = std::unexpected(text.error().display());
        } else if (auto private_dir = files.private_dir(dir); !private_dir) {
            appended = std::unexpected(private_dir.error());
        } else if (auto done = files.append_flush(log_path, bytes + *text + "\n"); !done) {
            appended = std::unexpected(fs::error_text(done.error()));
        }
        if (!appended) {
            LOG_ERROR(kLogTarget,
                      fmt::format("ui-ota: could not quarantine {} for the installed version: {}",
                                  version, appended.error()));
            return std::nullopt;
        }
    }

    state->erase("current");
    (*state)["previous"] = version;
    if (auto written = write_json_locked(files, state_path, *state); !written) {
        LOG_WARN(kLogTarget,
                 fmt::format("ui-ota: quarantined {}, but state.json could not be updated: {}",
                             version, written.error()));
    }
    // Version 1.4.0 with revision 0123456789abcdef gives "1.4.0 (0123456789ab)".
    if (revision) return fmt::format("{} ({})", version, first_characters(*revision, 12));
    return version;
}

}  // namespace

// Loads, changes and saves under one lock, so a count written by another holder in this process is
// not lost. The counts of other publishes are kept.
void reset_boot_attempts(const platform::Files& files, const std::filesystem::path& root,
                         const std::string& publish_id) {
    const auto path = ota_state_path(root);
    StateFileLock lock(path);
    json::Value state = load_ota_state(files, root);
    const auto attempts = state.find("attempts");
    const json::Value* count = nullptr;
    if (attempts != state.end() && attempts->is_object()) {
        const auto entry = attempts->find(publish_id);
        if (entry != attempts->end()) count = &*entry;
    }
    // A missing, negative or fractional count also reads as 0 here and leaves the file untouched.
    if (plain_count(count).value_or(0) == 0) return;
    attempts_object_mut(state)[publish_id] = 0;
    if (auto written = write_json_locked(files, path, state); !written) {
        LOG_WARN(kLogTarget, fmt::format("sidecar-ota: could not reset boot attempts for {}: {}",
                                         publish_id, written.error()));
    }
}

// Changes only the value in memory; saving is the caller's part. `publish_id` must not view the
// string inside the state's own `current`, because that string is destroyed when `current` is
// cleared and the id is read again for `lastBad`.
void mark_bad(json::Value& state, std::string_view publish_id, std::string_view reason) {
    auto& bad = state["bad"];
    bool listed = false;
    if (bad.is_array()) {
        for (const auto& entry : bad) {
            listed =
                listed || (entry.is_string() && entry.get_ref<const std::string&>() == publish_id);
        }
    } else {
        bad = json::Value::array();
    }
    if (!listed) bad.push_back(std::string(publish_id));
    if (const auto current = state.find("current"); current != state.end()) {
        if (const std::string* id = string_at(*current, "publishId"); id && *id == publish_id) {
            *current = nullptr;
        }
    }
    state["lastBad"] =
        json::Value{{"reason", std::string(reason)}, {"version", std::string(publish_id)}};
}

void quarantine_publish(const platform::Files& files, const std::filesystem::path& root,
                        json::Value& state, std::string_view publish_id, std::string_view reason) {
    // The mark stays in the caller's `state` even when the save below fails.
    mark_bad(state, publish_id, reason);
    // Called from activation, which holds the state file's lock.
    if (auto written = write_json_locked(files, ota_state_path(root), state); !written) {
        LOG_ERROR(kLogTarget, fmt::format("sidecar-ota: could not persist quarantine of {}: {}",
                                          publish_id, written.error()));
    }
}

std::string log_debug(const InstalledVersionChoice& choice) {
    return fmt::format("InstalledVersionChoice {{ sidecar: {}, ui: {} }}",
                       log::debug_text(choice.sidecar), log::debug_text(choice.ui));
}

InstalledVersionChoice condemn_for_installed_version(const platform::Files& files,
                                                     const std::filesystem::path& root,
                                                     std::chrono::system_clock::time_point now) {
    InstalledVersionChoice choice;
    // The halves are independent: a failure in one does not stop the other. Each releases its own
    // lock on return, so the two file locks are not held together here.
    choice.sidecar = condemn_sidecar(files, root);
    choice.ui = quarantine_interface(files, root, now);
    return choice;
}

}  // namespace tovrel::sidecar_overlay
