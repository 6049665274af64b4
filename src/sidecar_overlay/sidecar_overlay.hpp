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

}  // namespace tovrel::sidecar_overlay
