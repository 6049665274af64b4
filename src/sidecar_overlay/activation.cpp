#include "sidecar_overlay/sidecar_overlay.hpp"

namespace tovrel::sidecar_overlay {

std::expected<ActivatedBundle, std::string> activate_sidecar_bundle(
    const std::filesystem::path& /*data_dir*/,
    const std::optional<std::filesystem::path>& /*build_info*/,
    const disclosure::HostDisclosure& /*host*/, std::chrono::system_clock::time_point /*now*/) {
    return std::unexpected(std::string(kNoBundleActivated));
}

}  // namespace tovrel::sidecar_overlay
