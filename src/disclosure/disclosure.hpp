#pragma once
// The host disclosure: what this host offers the sidecar, the side panel's page and bundle
// admission. Built once by the composition root from the compiled tables and permission
// documents and the host's versions, which hands it to the sidecar's configuration and to the
// side panel; the module itself keeps nothing.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "platform/host_info.hpp"
#include "platform/system_facts.hpp"

namespace tovrel::disclosure {

inline constexpr std::string_view kLogTarget = "tovrel_lib::disclosure";
inline constexpr std::string_view kPageGlobal = "__TovrelNativeCapabilities";

struct HostDisclosure {
    /// The platform port's operating-system word.
    std::string platform;
    /// Capability ids of this platform, ascending in byte order, without duplicates.
    std::vector<std::string> capabilities;
    /// Only "os" and "webview", each present when its version could be read and is dotted.
    std::map<std::string, std::string> versions;

    friend bool operator==(const HostDisclosure&, const HostDisclosure&) = default;
};

/// The fixed tables for one platform word, and the permissions the side panel's capability
/// resolves to.
struct CapabilityLists {
    /// Host-to-sidecar message types, `BROWSER_REGISTER` last: sent on every platform.
    std::vector<std::string_view> host_messages;
    std::vector<std::string_view> panel_commands;
    std::vector<std::string_view> sidecar_messages;
    std::vector<std::string_view> window_control_actions;
    std::vector<std::string_view> page_callbacks;
    std::vector<std::string_view> page_globals;
    /// Ascending byte order, without duplicates.
    std::vector<std::string> resolved_permissions;
};

/// The disclosure of this host: its platform word, its capability ids and its versions (each
/// version that cannot be read is left out with a warning).
HostDisclosure build_host_disclosure(const platform::SystemFacts& facts);
HostDisclosure build_host_disclosure(std::string_view platform, const platform::HostInfoPort& info);

/// The tables for `platform`, with the compiled capability resolved over the compiled
/// manifests. A failure to resolve them ends the process.
CapabilityLists capability_lists(std::string_view platform);
/// Every capability id: "<platform>:<kind>.<name>", ascending, without duplicates.
std::vector<std::string> capability_ids(std::string_view platform, const CapabilityLists& lists);

/// The permission ids that the capability text reaches through the manifests text, ascending,
/// or the sentence of the first fault.
std::expected<std::vector<std::string>, std::string> resolve_capability_permissions(
    std::string_view capability, std::string_view manifests);
/// Adds `id` and everything it stands for to `resolved`.
std::expected<void, std::string> expand_permission(const std::string& id,
                                                   const json::Value& manifests,
                                                   std::set<std::string>& resolved, int depth);

/// The versions map of this host; warns once for each version it cannot read.
std::map<std::string, std::string> read_host_versions(std::string_view platform,
                                                      const platform::HostInfoPort& info);
/// "webview" and "os", each kept when present and a dotted version.
std::map<std::string, std::string> versions_record(const std::optional<std::string>& webview,
                                                   const std::optional<std::string>& os);

/// The versions record in its debug form: {"os": "10.0.19045"}.
std::string versions_debug(const std::map<std::string, std::string>& versions);

/// `TOVREL_HOST_PLATFORM`, `TOVREL_HOST_CAPABILITIES` (a compact JSON array) and
/// `TOVREL_HOST_VERSIONS` (a compact JSON object), in that order.
std::vector<std::pair<std::string, std::string>> host_env_vars(const HostDisclosure& disclosure);

/// The page script that defines the frozen, non-enumerable global `__TovrelNativeCapabilities`
/// ({native, platform, runtime}); a second run in the same page leaves the first and is quiet.
std::string native_capabilities_script(const HostDisclosure& disclosure);

}  // namespace tovrel::disclosure
