#pragma once
// Bundle admission: whether a downloaded bundle's manifest fits this host, and the small
// grammars that activation applies to manifests. Pure functions; nothing here reads a file or
// logs.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tovrel::admission {

enum class RefusalReason : std::uint8_t {
    RequiresAbsent,
    ProvidesAbsent,
    Malformed,
    UnknownSet,
    Missing,
    UnknownFact,
    BelowMinimum,
    NotProvided,
    /// A spawn argument of the right shape whose option this host does not pass on.
    RefusedOption,
};

/// "requires-absent", "provides-absent", "malformed", "unknown-set", "missing",
/// "unknown-fact", "below-minimum", "not-provided", "refused-option".
std::string_view reason_text(RefusalReason reason);

struct Refusal {
    RefusalReason reason;
    /// The manifest member, set or fact concerned.
    std::string subject;
    /// The identifier or version concerned, when there is one.
    std::optional<std::string> detail;

    static Refusal make(RefusalReason reason, std::string_view subject,
                        std::optional<std::string_view> detail = std::nullopt);
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

/// The host side of admission, built for one activation.
struct AdmissionFacts {
    std::string platform;
    /// Every one must be among the migrations of a bundle that declares what it provides.
    std::vector<std::string> contract_migration_ids;
    /// "native", "migrations" and, for a known platform, "externals".
    std::map<std::string, std::vector<std::string>> sets;
    /// "<platform>:os", ":webview", ":node", ":app" to dotted versions.
    std::map<std::string, std::string> facts;
    friend bool operator==(const AdmissionFacts&, const AdmissionFacts&) = default;
};

/// Nothing when the manifest is admitted, else the first mismatch: the shape of the whole
/// manifest is judged before anything is compared with the host.
std::optional<Refusal> admit_manifest(const json::Value& manifest, const AdmissionFacts& facts);

/// "admitted", "reason (subject)" or "reason (subject: detail)".
std::string admission_result_text(const std::optional<Refusal>& refusal);

/// The facts of a package that takes part in admission (`admission` = 1 in its build record),
/// or none when it does not or its records are incomplete. `host_facts` is null when that file
/// is missing or does not parse.
std::optional<AdmissionFacts> build_admission_facts(
    std::string_view platform, const json::Value& build_record, const json::Value* host_facts,
    const std::vector<std::string>& capability_ids,
    const std::map<std::string, std::string>& versions);

/// A spawn object ({entry, args}) whose entry is listed as "/<entry>" in `files`.
bool is_valid_spawn(const json::Value& spawn, const json::Value* files);
/// The arguments when every member is a string that is a valid spawn argument.
std::optional<std::vector<std::string>> collect_spawn_args(const json::Value& members);
/// "--name" or "--name=value" of the spawn-argument grammar, and not a refused option.
bool is_valid_spawn_arg(std::string_view text);

/// Why an option of the right shape is refused: what it would add to the bundle's own checked
/// code. Whatever else Node.js and V8 accept passes, as the entry script could do as much.
enum class SpawnOptionClass : std::uint8_t {
    Inspector,        // an inspector or debugger another process can drive
    Preload,          // a module run before the entry
    Import,           // a module imported before the entry, or from the network
    Loader,           // code hooked into module loading
    Policy,           // a policy file
    Snapshot,         // a snapshot blob read or written
    EnvFile,          // variables read from a file
    ConfigFile,       // a configuration or data file read
    ReportFile,       // a diagnostic report written
    ProfileFile,      // a profile or V8 log written
    DiagnosticFile,   // heap snapshots, trace events or compiler dumps written
    WarningRedirect,  // warnings written to a file
    KeyLog,           // TLS keys written to a file
    InlineCode,       // code given in the argument or read from standard input
    BareValue,        // a value option without "=": it would take the entry as its value
};

/// "inspector", "preload", "import", "loader", "policy", "snapshot", "env-file",
/// "config-file", "report-file", "profile-file", "diagnostic-file", "warning-redirect",
/// "key-log", "inline-code", "bare-value".
std::string_view spawn_option_class_text(SpawnOptionClass option_class);
/// The class of a spawn argument that fits the grammar but is refused; none when it is
/// admitted or does not fit the grammar. Node.js and V8 read "--no-x" and "--nox" as the
/// option x, so those spellings are judged as x.
std::optional<SpawnOptionClass> refused_spawn_option(std::string_view text);
/// "/"-separated plain names: no empty, "." or ".." segment and no hidden name.
bool is_valid_entry_path(std::string_view text);

/// Numeric part-by-part comparison with missing parts as 0; none when either text is not a
/// dotted version.
std::optional<std::strong_ordering> compare_dotted_versions(std::string_view left,
                                                            std::string_view right);
bool is_dotted_version(std::string_view text);
/// The text when it is present and a dotted version.
std::optional<std::string> dotted_version(const std::optional<std::string_view>& text);
/// A finite, integral JSON number within 0..2147483647 (1.0 counts as 1).
std::optional<std::uint32_t> json_u32(const json::Value& value);
/// The member names in ascending byte order.
std::vector<std::string> object_entries(const json::Value& object);

}  // namespace tovrel::admission
