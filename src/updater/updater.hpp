#pragma once
// Updates of the program itself: the daily and the user's checks for a newer build, the
// question to the user, the download with its progress in the tray's tooltip, the signature
// check and the hand-over to the installer. What touches the network, files, processes and the
// desktop goes through the two ports of updater/ports.hpp; the composition root picks their
// adapters and registers them as an `UpdaterHost`.

#include <atomic>
#include <compare>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/semver.hpp"
#include "framework/framework.hpp"
#include "updater/ports.hpp"

namespace tovrel::updater {

inline constexpr std::string_view kLogTarget = "tovrel_lib::updater";
inline constexpr std::string_view kProductName = "Tovrel";

// ---- comparing releases --------------------------------------------------------------------

/// The release as the comparator sees it: its version and, when the description gave one that
/// reads, its publication time in Unix seconds.
struct RemoteRelease {
    semver::Version version;
    std::optional<std::int64_t> pub_date;
};

/// True when `remote` is to be offered as an update to `current`. `build_time` and
/// `build_label` describe this build (see `build_facts`).
bool compare_update_versions(semver::Version current, RemoteRelease remote,
                             std::optional<std::int64_t> build_time,
                             std::optional<std::string> build_label);

/// The decision when the two versions have equal precedence (`ordering` is remote against
/// current; any other ordering decides by itself).
bool should_update(std::strong_ordering ordering, std::string_view current_build,
                   std::string_view remote_build, std::optional<std::int64_t> remote_date,
                   std::optional<std::int64_t> build_time,
                   const std::optional<std::string>& build_label);

/// Dotted labels part by part: numbers numerically, other parts by their bytes.
std::strong_ordering compare_prerelease(std::string_view first, std::string_view second);
bool is_alphabetic_label(std::string_view label);
bool is_numeric_label(std::string_view label);

/// UTC date-times only ("2025-03-01T10:00:00Z"); nothing for anything else.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

/// The two facts of the packaged build record that the comparator uses.
struct BuildRecord {
    std::optional<std::string> build_name;
    std::optional<std::string> build_date;
};

struct BuildFacts {
    std::optional<std::int64_t> build_time;
    std::optional<std::string> build_label;
};

/// `build_label`: what follows "<version>-" in the build name; `build_time`: the build date.
BuildFacts build_facts(const semver::Version& current, const std::optional<BuildRecord>& record);

// ---- the update server ----------------------------------------------------------------------

/// Where updates may come from: https anywhere, plain http only from this machine (tests).
std::expected<void, std::string> check_update_url(std::string_view url);
/// Whether `url` names a loopback address (127.0.0.0/8 or ::1) by number.
bool is_loopback_url(std::string_view url);

/// The endpoint template with this build's target and architecture filled in.
std::string endpoint_url(std::string_view endpoint_template);

struct EndpointChoice {
    std::string endpoint_template;
    /// Set when the override was given and ignored: the sentence to log.
    std::optional<std::string> warning;
};
/// The compiled endpoint, or the override when it names a loopback address.
EndpointChoice choose_endpoint(std::string_view compiled, const std::optional<std::string>& value);
inline constexpr std::string_view kEndpointOverrideVariable = "TOVREL_UPDATE_ENDPOINT";

/// Reads a release description strictly: an object of "version", "url", "signature" and the
/// optional "notes" and "pub_date", all texts, nothing else, no member twice.
std::expected<Release, std::string> decode_release(std::string_view body);

// ---- one check -----------------------------------------------------------------------------

enum class UpdateTrigger { Manual, Scheduled };
enum class UpdateOutcome { UpToDate, UpdateAvailable, CheckFailed };

std::string log_display(UpdateTrigger trigger);
std::string log_display(UpdateOutcome outcome);

/// What the program does around the installer. Unset members do nothing.
struct InstallHandoff {
    /// Stops what must not run beside the installer (the sidecar), so that nothing starts it
    /// again. Refused, with the reason, when the program is already exiting; nothing is
    /// installed then.
    std::function<std::expected<void, std::string>()> prepare;
    /// After the installer has started: ends the program with exit code 0.
    std::function<void()> exit;
    /// After the installer could not be started: starts again what `prepare` stopped.
    std::function<void()> recover;
};

/// Everything a check needs, chosen once by the composition root.
struct UpdaterHost {
    std::shared_ptr<UpdaterPort> port;
    std::shared_ptr<UiPort> ui;
    runtime::Clock* clock = nullptr;
    /// Runs a task on the shared runtime.
    std::function<void(std::function<void()>)> spawn;
    semver::Version current_version;
    /// The packaged build record; nothing when it is missing or unreadable.
    std::function<std::optional<BuildRecord>()> read_build_record;
    InstallHandoff handoff;
    /// Set by the check that runs, cleared when it ends. Copies of the host share it, so the
    /// daily loop's copy and the tray's checks turn one another away.
    std::shared_ptr<std::atomic<bool>> check_in_flight = std::make_shared<std::atomic<bool>>(false);
};

/// One check: failures end in dialogs and log lines. A check that finds another one running
/// only says so.
void check_for_updates(const UpdaterHost& host, UpdateTrigger trigger);
/// The same for the program's registered `UpdaterHost`; without one it logs and does nothing.
void check_for_updates(framework::AppHandle app, UpdateTrigger trigger);

/// Shows the dialog for `Manual` checks and for `UpdateAvailable`; otherwise logs the text
/// (WARN for errors, INFO for the rest).
void report_outcome(const UpdaterHost& host, UpdateTrigger trigger, UpdateOutcome outcome,
                    const std::string& title, const std::string& text, DialogKind kind);

std::string update_prompt_text(std::string_view current, std::string_view version,
                               const std::optional<std::string>& notes);

/// The tooltip while `received` bytes of `total` (when known and not zero) have arrived.
std::string progress_text(std::uint64_t received, std::optional<std::uint64_t> total);

/// Text from the server as an error text shows it: cut after `max_characters`, with an
/// ellipsis, as a server may send a version or a name of any length.
std::string shown_text(std::string_view text, std::size_t max_characters = 160);

/// The exact trusted comment a package of `version` must be signed with.
std::string expected_trusted_comment(std::string_view version);

// ---- when checks run -----------------------------------------------------------------------

/// The tray's "Check for Updates…": one `Manual` check as a task; returns at once.
void spawn_manual_check(framework::AppHandle app);
void manual_check_task(framework::AppHandle app);

/// The scheduled check: 60 s after start, then 24 h after the start of the previous check, for
/// as long as the process runs. Run as a task.
void scheduled_update_loop(framework::AppHandle app);
/// The same loop on `host`, until `stop` (tests end it that way).
void scheduled_update_loop(const UpdaterHost& host, std::stop_token stop);

}  // namespace tovrel::updater
