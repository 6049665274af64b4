#pragma once
// The sidecar host's configuration: where Node.js, the relay and its folders are, the data
// root, the sidecar's command line and environment, and the relay's unpacked packages.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "disclosure/disclosure.hpp"
#include "platform/system_facts.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"

namespace tovrel::sidecar {

inline constexpr std::string_view kLogTarget = "tovrel_lib::sidecar";
inline constexpr std::uint16_t kRelayPort = 3847;
inline constexpr std::uint16_t kRelayHttpsPort = 3848;
inline constexpr std::chrono::seconds kReadyTimeout{120};
/// How long `tar` may take to unpack the relay's packages before it is stopped.
inline constexpr std::chrono::milliseconds kTarTimeLimit = std::chrono::minutes(5);
inline constexpr std::string_view kRelayTarballName = "relay-node-modules.tar.gz";
inline constexpr std::string_view kTarballMarkerName = ".tovrel-tarball-sha256";

/// Where the sidecar's pieces are and how it is reached; resolved once at start-up.
struct SidecarConfig {
    /// Empty when no Node.js was found.
    std::filesystem::path node_path;
    /// The relay folder joined with "server-bundle.cjs".
    std::filesystem::path bundle_path;
    /// The data root joined with "relay-data".
    std::filesystem::path data_dir;
    disclosure::HostDisclosure host_disclosure;
    std::optional<std::filesystem::path> agent_bundle;
    std::optional<std::filesystem::path> ui_dist;
    std::optional<std::filesystem::path> resources_dir;
    std::optional<std::filesystem::path> models_dir;
    std::chrono::seconds ready_timeout = kReadyTimeout;
    std::uint16_t port = kRelayPort;
    std::uint16_t https_port = kRelayHttpsPort;
};

/// The error of the sidecar module. Its display text is the only text form it has.
struct SidecarError {
    enum class Kind : std::uint8_t {
        AlreadyRunning,
        NotRunning,
        NodeNotFound,    // payload: the Node.js path
        BundleNotFound,  // payload: the server script path
        SpawnFailed,     // payload: what failed
    };
    Kind kind;
    std::string payload;

    static SidecarError already_running() { return {Kind::AlreadyRunning, {}}; }
    static SidecarError not_running() { return {Kind::NotRunning, {}}; }
    static SidecarError node_not_found(std::string path) {
        return {Kind::NodeNotFound, std::move(path)};
    }
    static SidecarError bundle_not_found(std::string path) {
        return {Kind::BundleNotFound, std::move(path)};
    }
    static SidecarError spawn_failed(std::string what) {
        return {Kind::SpawnFailed, std::move(what)};
    }

    std::string display() const;
    friend std::string log_display(const SidecarError& e) { return e.display(); }
    friend bool operator==(const SidecarError&, const SidecarError&) = default;
};

/// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

/// The per-user folder of this system's settings and state: the roaming application-data
/// folder joined with "tovrel", or "./tovrel" when the platform reports none. Asks the
/// platform at every call; creates nothing.
std::filesystem::path app_data_root(const platform::SystemFacts& facts);

/// `resources`/"node"/<Node.js file name> when it exists.
std::optional<std::filesystem::path> packaged_node_path(const platform::SystemFacts& facts,
                                                        const std::filesystem::path& resources);

/// The first of the machine's usual Node.js places that exists, else the first line `where`
/// prints for "node" (trimmed, not checked for existence).
std::optional<std::filesystem::path> find_system_node(const platform::SystemFacts& facts);

/// The first line of `where`'s output: bytes decoded as UTF-8 (invalid ones become U+FFFD),
/// cut at the first LF (and a CR before it), trimmed of Unicode white space; nullopt if empty.
std::optional<std::string> first_output_line(std::string_view output);

/// The sidecar's process command with the working folder it runs in.
struct PreparedCommand {
    process::SpawnRequest command;
    std::filesystem::path working_dir;
};

/// Node.js on the packaged server script, or on the activated bundle's arguments and entry
/// script; all three streams piped; the shell's environment with `build_sidecar_env` applied
/// (and `tovrel_AGENT_BUNDLE` removed for a bundle). The creation flags are the start's.
std::expected<PreparedCommand, SidecarError> build_sidecar_command(
    const platform::SystemFacts& facts, const SidecarConfig& config,
    const std::optional<sidecar_overlay::ActivatedBundle>& bundle);

/// The variables the sidecar reads its settings from, in the order they are set.
process::EnvPairs build_sidecar_env(const platform::SystemFacts& facts, const SidecarConfig& config,
                                    const std::optional<sidecar_overlay::ActivatedBundle>& bundle);

/// `base`/uv/bin (trailing separators of `base` dropped) in front of `current`; `current`
/// alone without a base; nothing when neither gives a value.
std::optional<std::string> prepend_uv_bin_to_path(const std::optional<std::filesystem::path>& base,
                                                  const std::optional<std::string>& current,
                                                  bool on_windows);

/// The paths as text joined with ";" (":" when not on Windows); nothing for an empty list.
std::optional<std::string> join_path_list(const std::vector<std::filesystem::path>& paths,
                                          bool on_windows);

/// How the archive program runs.
struct TarRun {
    /// By absolute path; nullopt when the platform has none.
    std::optional<std::filesystem::path> program;
    std::chrono::milliseconds limit = kTarTimeLimit;
};

/// Unpacks `archive` into `dest`/node_modules unless its marker names this archive's SHA-256.
/// True when it unpacked now, false when the marker was current; otherwise the sentence of
/// the step that failed.
std::expected<bool, std::string> ensure_relay_node_modules(const std::filesystem::path& archive,
                                                           const std::filesystem::path& dest,
                                                           const TarRun& tar);

/// Creates `dest` and runs `tar xzf <archive>` in it. A `tar` that outlives its limit is
/// killed and what it unpacked is removed.
std::expected<void, std::string> extract_relay_tarball(const std::filesystem::path& archive,
                                                       const std::filesystem::path& dest,
                                                       const TarRun& tar);

}  // namespace tovrel::sidecar
