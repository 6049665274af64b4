#include "base/log.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"

namespace tovrel::sidecar_overlay {

std::expected<ActivatedBundle, std::string> activate_sidecar_bundle(
    const std::filesystem::path& /*data_dir*/,
    const std::optional<std::filesystem::path>& /*build_info*/,
    const disclosure::HostDisclosure& /*host*/, std::chrono::system_clock::time_point /*now*/) {
    return std::unexpected(std::string(kNoBundleActivated));
}

void reset_boot_attempts(const std::filesystem::path& data_dir, const std::string& publish_id) {
    LOG_DEBUG("tovrel_lib::sidecar_overlay", "Boot attempts are not counted yet; nothing to reset",
              log::display("publish_id", publish_id), log::debug("data_dir", data_dir));
}

}  // namespace tovrel::sidecar_overlay
