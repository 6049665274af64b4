#pragma once
// The permission engine: compiles manifest tables into a manifest collection, resolves
// permission references, derives the command access record from a capability, and checks calls
// against it. The tables themselves belong to the application.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "framework/permission_tables.hpp"
#include "framework/types.hpp"

namespace tovrel::framework {

/// The manifest key of the application's own commands.
inline constexpr std::string_view kAppAclKey = "__app-acl__";

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionSet {
    std::string identifier;
    /// Empty in the compiled form.
    std::string description;
    /// References: "name" within the set's manifest, or "manifest:name".
    std::vector<std::string> permissions;
};

struct Manifest {
    std::optional<PermissionSet> default_permission;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
};

/// Manifests by key, in byte order of the keys.
using ManifestCollection = std::map<std::string, Manifest>;

/// The compiled collection of the given manifest tables: no descriptions, no scope schema.
ManifestCollection compile_manifests(std::span<const ManifestTable> tables);

/// The generated permission identifier of a command: prefix + name with "_" turned into "-".
std::string generated_identifier(std::string_view prefix, std::string_view command);

/// What a list of references grants, as invoke names ("get_app_version",
/// "plugin:window|title"), each list in the order first reached.
struct Resolved {
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
};

/// Resolves capability references. A reference is split at its last colon into manifest key
/// and name; a bare reference names something in `__app-acl__`; "default" is the default set.
/// A reference to a missing manifest, set or permission, or a chain of sets that comes back to
/// itself, is an error naming the reference.
std::expected<Resolved, std::string> resolve_references(const ManifestCollection& manifests,
                                                        std::span<const std::string_view> refs);

/// The name under which a webview invokes command `command` of manifest `key`.
std::string invoke_name(std::string_view key, std::string_view command);

/// One grant of a row of the access table.
struct Grant {
    /// Absent: local pages (the application's own assets); present: remote pages matching it.
    std::optional<url::UrlPattern> remote;
    std::vector<url::LabelGlob> windows;
    std::vector<url::LabelGlob> webviews;
    std::optional<std::uint64_t> scope_id;

    bool admits(const CommandCaller& caller) const;
};

using CommandTable = std::map<std::string, std::vector<Grant>, std::less<>>;

/// The record the framework's access check works from.
struct AccessRecord {
    /// On: the application's own commands pass the same check as plugin commands.
    bool app_acl = true;
    CommandTable allowed;
    CommandTable denied;
    std::map<std::uint64_t, std::vector<std::string>> command_scopes;
    std::vector<std::string> global_scopes;
};

/// Derives the access record from a capability and the manifests. Fails on a reference that
/// does not resolve or a pattern that does not parse, naming it.
std::expected<AccessRecord, std::string> build_access_record(const CapabilityTable& capability,
                                                             const ManifestCollection& manifests);

/// An access check backed by a compiled manifest collection and its access record.
class TableAccessCheck : public AccessCheck {
  public:
    TableAccessCheck(ManifestCollection manifests, AccessRecord record)
        : manifests_(std::move(manifests)), record_(std::move(record)) {}

    bool allows(std::string_view command, const CommandCaller& caller) const override;

    const ManifestCollection& manifests() const { return manifests_; }
    const AccessRecord& record() const { return record_; }

  private:
    ManifestCollection manifests_;
    AccessRecord record_;
};

}  // namespace tovrel::framework
