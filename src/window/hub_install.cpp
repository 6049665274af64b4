// The hand-off of a hub install link to the side panel's page: the request waits in the panel
// until the relay's page has loaded, then goes to the page as one script.

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "window/internal.hpp"

namespace tovrel::window {

namespace {

// The hand-off's warnings keep the target of the link handling they finish.
constexpr std::string_view kLinkLogTarget = "tovrel_lib";

// Delivers the pending request when the page is ready; the caller holds the slot's lock.
void deliver_pending(const framework::AppHandle& app, HubInstallSlot& slot,
                     std::string_view failure_message) {
    if (!slot.sidepanel_ready || !slot.pending) return;
    if (auto delivered = forward_hub_install(app, *slot.pending); !delivered) {
        LOG_WARN(kLinkLogTarget, failure_message, log::display("error", delivered.error()));
        return;
    }
    slot.pending.reset();
}

}  // namespace

std::string hub_install_script(const HubInstallRequest& request) {
    const std::string id = json::script_literal(request.package_id);
    const std::string name = request.name ? json::script_literal(*request.name) : "null";
    return "if (typeof window.__tovrelHubInstallFromNative === 'function') { "
           "window.__tovrelHubInstallFromNative(" +
           id + ", " + name + "); } else { window.__tovrelPendingHubInstall = { packageId: " + id +
           ", packageName: " + name + " }; }";
}

std::expected<void, std::string> forward_hub_install(const framework::AppHandle& app,
                                                     const HubInstallRequest& request) {
    const auto window = find_panel(app);
    if (!window) return std::unexpected("Sidepanel window is unavailable");
    return window->eval(hub_install_script(request));
}

void SidePanel::hand_off_hub_install(const framework::AppHandle& app, HubInstallRequest request) {
    auto& slot = hub_install_;
    std::lock_guard lock(slot.mutex);
    slot.pending = std::move(request);
    deliver_pending(app, slot,
                    "Could not deliver Hub install; retaining it until a later document load");
}

void SidePanel::set_sidepanel_ready(const framework::AppHandle& app) {
    auto& slot = hub_install_;
    std::lock_guard lock(slot.mutex);
    slot.sidepanel_ready = true;
    deliver_pending(
        app, slot,
        "Could not deliver pending Hub install; retaining it until a later document load");
}

void SidePanel::clear_sidepanel_ready() {
    auto& slot = hub_install_;
    std::lock_guard lock(slot.mutex);
    slot.sidepanel_ready = false;
}

void hand_off_hub_install(const framework::AppHandle& app, HubInstallRequest request) {
    side_panel(app).hand_off_hub_install(app, std::move(request));
}

}  // namespace tovrel::window
