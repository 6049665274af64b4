#include <fmt/format.h>

#include "base/log.hpp"
#include "sidecar_overlay/sidecar_overlay.hpp"

namespace tovrel::sidecar_overlay {

std::string log_debug(const InstalledVersionChoice& choice) {
    return fmt::format("InstalledVersionChoice {{ sidecar: {}, ui: {} }}",
                       log::debug_text(choice.sidecar), log::debug_text(choice.ui));
}

InstalledVersionChoice condemn_for_installed_version(const std::filesystem::path& data_root,
                                                     std::chrono::system_clock::time_point now) {
    // No over-the-air bundle can be installed yet (`activate_sidecar_bundle` refuses every
    // one), so there is never a current publish or interface bundle to set aside: the choice is
    // empty and the notice says the installed version is already in use. The admission work
    // takes this over together with the bundles.
    (void)data_root;
    (void)now;
    return {};
}

}  // namespace tovrel::sidecar_overlay
