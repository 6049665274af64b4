#pragma once
// Over-the-air sidecar bundles: the state files shared with the sidecar, which downloaded
// bundle (if any) a sidecar start runs from, and the operations that condemn bundles.
//
// Every operation on the files takes them as a `platform::Files` port: the program hands in the
// machine's files, and tests a port that fails on demand.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/admission.hpp"
#include "base/json.hpp"
#include "disclosure/disclosure.hpp"
#include "platform/files.hpp"

namespace tovrel::sidecar_overlay {

inline constexpr std::string_view kLogTarget = "tovrel_lib::sidecar_overlay";
inline constexpr std::string_view kNoBundleActivated = "no sidecar bundle activated";
inline constexpr std::string_view kInstalledVersionReason = "the user chose the installed version";
/// Starts without READY after which a publish is condemned.
inline constexpr std::int64_t kMaxBootAttempts = 3;

// ---- State files ----

/// root/sidecar-ota/state.json
std::filesystem::path ota_state_path(const std::filesystem::path& root);
/// The sidecar bundle state, or {"bad": []} when it is missing, unreadable, too large, reached
/// through a symbolic link or not an object.
json::Value load_ota_state(const platform::Files& files, const std::filesystem::path& root);
/// The largest state file or manifest read; a larger one is refused like a corrupt one.
inline constexpr std::uint64_t kMaxJsonFileBytes = 8 * 1024 * 1024;
/// The file read whole as UTF-8 and parsed as one JSON document.
std::expected<json::Value, std::string> read_json_file(const platform::Files& files,
                                                       const std::filesystem::path& path);
/// The same for a file below `base`, reached without following any symbolic link.
std::expected<json::Value, std::string> read_json_beneath(const platform::Files& files,
                                                          const std::filesystem::path& base,
                                                          std::string_view relative);
/// Writes `value` as a state file (two-space pretty JSON, members in byte order, no final
/// newline) through "<name>.json.<pid>.tmp" beside the target, replacing the target whole.
/// Serialised with every other write and read-modify-write of the same file in this process.
/// The folder must pass the private-folder check (owner, mode, not a link).
std::expected<void, std::string> write_json_atomic(const platform::Files& files,
                                                   const std::filesystem::path& path,
                                                   const json::Value& value);
/// The temporary file of a write to `target` by process `pid`.
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::uint64_t pid);
/// The `attempts` member of the state, made an empty object first when it is not one.
json::Value& attempts_object_mut(json::Value& state);
/// `root` joined with a manifest path "/a/b", or none unless every segment is a plain name.
std::optional<std::filesystem::path> safe_relative_join(const std::filesystem::path& root,
                                                        std::string_view manifest_path);

/// Milliseconds since 1970-01-01T00:00:00Z; 0 for earlier times.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);
/// "YYYY-MM-DDTHH:MM:SS.mmmZ"
std::string format_utc_millis(std::uint64_t millis);
/// The milliseconds of a stamp in exactly that form, not before 1970 and a real date.
std::optional<std::uint64_t> parse_utc_millis(std::string_view text);

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

/// JSON equality that keeps number kinds apart: an integer never equals a number written with
/// a fraction or an exponent (1 is not 1.0).
bool json_equal(const json::Value& a, const json::Value& b);

/// Holds the in-process lock of one state file for a read-modify-write.
class StateFileLock {
  public:
    explicit StateFileLock(const std::filesystem::path& path);

  private:
    std::unique_lock<std::mutex> lock_;
};

// ---- Activation ----

/// The bundle a start runs from.
struct ActivatedBundle {
    std::string publish_id;
    /// root/sidecar-ota/<publish id>/relay: the bundle's relay folder and the sidecar's working
    /// folder.
    std::filesystem::path root;
    /// The entry script, under `root`.
    std::filesystem::path entry;
    /// Arguments that come before the entry script.
    std::vector<std::string> args;

    friend bool operator==(const ActivatedBundle&, const ActivatedBundle&) = default;
};

/// The package's own bundle stamps, from the top level of its build-info.json.
struct OtaStamps {
    std::string version;
    std::string build_date;
    std::int64_t protocol;
    std::string migration_identity;
    std::string runtime_lock_hash;
};

/// Decides whether the current over-the-air bundle under `root` may run: not condemned, not
/// failed to boot three times, belonging to this package, not older than it, complete on disk
/// and with its update poller alive. Counts the boot attempt before answering. Otherwise gives
/// the refusal sentence, after which the caller starts the packaged sidecar.
std::expected<ActivatedBundle, std::string> activate_sidecar_bundle_in(
    const platform::Files& files, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& build_info, const disclosure::HostDisclosure& host,
    std::chrono::system_clock::time_point now);

/// The liveness record after one more boot of `publish_id`, or the reason to condemn it.
std::expected<json::Value, std::string> next_liveness(const json::Value& liveness,
                                                      std::string_view publish_id,
                                                      const json::Value& last_poll_attempt,
                                                      std::uint64_t now_ms);
bool is_older_than_package(std::string_view bundle_version, std::string_view created_at,
                           std::string_view package_version,
                           const std::optional<std::string>& build_date);
std::optional<std::uint32_t> channel_high_water(const json::Value& state, std::string_view channel);
std::optional<OtaStamps> read_ota_stamps(const platform::Files& files,
                                         const std::filesystem::path& build_info);
/// The facts from build-info.json and the host-facts.json beside it.
std::optional<admission::AdmissionFacts> read_admission_facts(
    const platform::Files& files, const std::filesystem::path& build_info,
    const disclosure::HostDisclosure& host);
bool files_contain_path(const json::Value& files, std::string_view path);

// ---- Quarantine and the installed-version choice ----

/// Sets the boot attempts of `publish_id` back to 0 once its sidecar reported READY; writes
/// nothing when they are not above 0.
void reset_boot_attempts(const platform::Files& files, const std::filesystem::path& root,
                         const std::string& publish_id);

/// Adds `publish_id` to `bad` once, clears `current` when it names it, and records `lastBad`.
void mark_bad(json::Value& state, std::string_view publish_id, std::string_view reason);
/// `mark_bad`, then saves the state; a failed save is logged. The caller holds the state
/// file's `StateFileLock`, as activation does.
void quarantine_publish(const platform::Files& files, const std::filesystem::path& root,
                        json::Value& state, std::string_view publish_id, std::string_view reason);

/// What choosing the installed version set aside: the over-the-air sidecar publish that was
/// condemned and the user-interface bundle that was quarantined.
struct InstalledVersionChoice {
    std::optional<std::string> sidecar;
    std::optional<std::string> ui;
    friend bool operator==(const InstalledVersionChoice&, const InstalledVersionChoice&) = default;
};
/// "InstalledVersionChoice { sidecar: .., ui: .. }".
std::string log_debug(const InstalledVersionChoice& choice);

/// Condemns the current sidecar publish and quarantines the current interface bundle under
/// `root`, so that the installed version runs. Failures are logged and leave that half absent.
InstalledVersionChoice condemn_for_installed_version(const platform::Files& files,
                                                     const std::filesystem::path& root,
                                                     std::chrono::system_clock::time_point now);

}  // namespace tovrel::sidecar_overlay
