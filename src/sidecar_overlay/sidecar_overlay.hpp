#pragma once
// Over-the-air sidecar bundles: which downloaded bundle, if any, a sidecar start runs from.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disclosure/disclosure.hpp"

namespace tovrel::sidecar_overlay {

inline constexpr std::string_view kLogTarget = "tovrel_lib::sidecar_overlay";
inline constexpr std::string_view kNoBundleActivated = "no sidecar bundle activated";

/// The bundle a start runs from.
struct ActivatedBundle {
    std::string publish_id;
    /// `data_dir`/"sidecar-ota"/<publish id>; the sidecar's working folder.
    std::filesystem::path root;
    /// The entry script, under the bundle's "relay" folder.
    std::filesystem::path entry;
    /// Arguments that come before the entry script.
    std::vector<std::string> args;

    friend bool operator==(const ActivatedBundle&, const ActivatedBundle&) = default;
};

/// Decides whether the current over-the-air bundle under `data_dir` may run; otherwise gives
/// the refusal sentence, after which the caller starts the packaged sidecar. No bundle can be
/// installed yet, so every call refuses with "no sidecar bundle activated"; the admission
/// checks take this function over when bundles can be downloaded.
std::expected<ActivatedBundle, std::string> activate_sidecar_bundle(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& build_info,
    const disclosure::HostDisclosure& host, std::chrono::system_clock::time_point now);

/// Sets the boot attempts of `publish_id` in the over-the-air state under `data_dir` back to 0
/// once its sidecar reported READY. Activation counts no attempts yet, so there is nothing to
/// reset: the call only logs at DEBUG that it was asked.
void reset_boot_attempts(const std::filesystem::path& data_dir, const std::string& publish_id);

/// What choosing the installed version set aside: the over-the-air sidecar publish that was
/// condemned and the user-interface bundle that was quarantined.
struct InstalledVersionChoice {
    std::optional<std::string> sidecar;
    std::optional<std::string> ui;
    friend bool operator==(const InstalledVersionChoice&, const InstalledVersionChoice&) = default;
};
/// "InstalledVersionChoice { sidecar: .., ui: .. }".
std::string log_debug(const InstalledVersionChoice& choice);

/// Sets the current over-the-air sidecar publish and user-interface bundle under `data_root`
/// aside so that the installed version runs. Failures are logged and leave that half absent.
InstalledVersionChoice condemn_for_installed_version(const std::filesystem::path& data_root,
                                                     std::chrono::system_clock::time_point now);

}  // namespace tovrel::sidecar_overlay
