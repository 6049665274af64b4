#pragma once
// The host disclosure: what this host offers the sidecar, built once and kept for the process.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_facts.hpp"

namespace tovrel::disclosure {

inline constexpr std::string_view kLogTarget = "tovrel_lib::disclosure";

struct HostDisclosure {
    /// The platform port's operating-system word.
    std::string platform;
    /// Capability ids of this platform, ascending in byte order, without duplicates.
    std::vector<std::string> capabilities;
    /// Only "os" and "webview", each present when its version could be read.
    std::map<std::string, std::string> versions;

    friend bool operator==(const HostDisclosure&, const HostDisclosure&) = default;
};

/// The versions record in its debug form: {"os": "10.0.19045"}.
std::string versions_debug(const std::map<std::string, std::string>& versions);

/// The disclosure of this host. Until the compiled capability manifests exist it names the
/// platform only, with no capabilities and no versions.
HostDisclosure build_host_disclosure(const platform::SystemFacts& facts);

/// Keeps the first disclosure for the process; a later one is dropped with a warning.
void set_host_disclosure(HostDisclosure disclosure);
/// The disclosure stored for the process, if any.
std::optional<HostDisclosure> host_disclosure();

/// `TOVREL_HOST_PLATFORM`, `TOVREL_HOST_CAPABILITIES` (a compact JSON array) and
/// `TOVREL_HOST_VERSIONS` (a compact JSON object), in that order.
std::vector<std::pair<std::string, std::string>> host_env_vars(const HostDisclosure& disclosure);

/// The module's process-wide values.
struct Globals {
    std::mutex mutex;
    std::optional<HostDisclosure> host;
};
Globals& globals();
/// Empties the set-once cell. Tests only.
void reset_globals_for_tests();

}  // namespace tovrel::disclosure
