/*
 * Accessors that hand out views of constants fixed at build time, putting two build-setting macros
 * and the embedded assets behind one interface; nothing is copied or decoded on the way.
 */
#include "config/config.hpp"

#include "config/embedded.hpp"

namespace tovrel::config {

namespace {
constexpr std::string_view kUpdateEndpoint =
    "https://" TOVREL_UPDATE_HOST "/updates/tovrel-desktop/{{target}}-{{arch}}.json";
// The path is spelled out again above because a string_view cannot be joined to adjacent literals;
// this stops the build if that copy and `kUpdatePath` drift apart.
static_assert(kUpdateEndpoint.ends_with(kUpdatePath));
}  // namespace

std::string_view update_endpoint() {
    return kUpdateEndpoint;
}

std::string_view updater_pubkey() {
    return TOVREL_UPDATER_PUBKEY;
}

std::string_view boot_page_compressed() {
    return embedded::boot_page_br;
}

std::span<const unsigned char> default_window_icon_rgba() {
    return {reinterpret_cast<const unsigned char*>(embedded::window_icon_rgba.data()),
            embedded::window_icon_rgba.size()};
}

std::array<std::string_view, 8> global_api_scripts() {
    return {
        embedded::script_core,   embedded::script_autostart,       embedded::script_deep_link,
        embedded::script_dialog, embedded::script_global_shortcut, embedded::script_notification,
        embedded::script_shell,  embedded::script_updater};
}

PermissionDocuments permission_documents() {
    return {embedded::capability_document, embedded::manifest_document};
}

}  // namespace tovrel::config
