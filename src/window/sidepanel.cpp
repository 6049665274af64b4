#include "base/log.hpp"
#include "window/window.hpp"

namespace tovrel::window {

std::atomic<bool>& boot_page_pending() {
    static std::atomic<bool> pending{false};
    return pending;
}

void show_or_create_sidepanel(const framework::AppHandle& app, std::uint16_t relay_port) {
    // The port is for the relay page that replaces the boot page once the sidecar is ready.
    (void)relay_port;
    const std::string label(kSidepanelLabel);
    if (auto existing = app.get_webview_window(label)) {
        (void)existing->unminimize();
        (void)existing->show();
        (void)existing->set_focus();
        return;
    }
    framework::WebviewWindowDescription description;
    description.label = label;
    description.url = framework::AppPage{std::string(kBootPage)};
    description.title = "Tovrel";
    if (auto created = app.create_webview_window(std::move(description)); !created) {
        LOG_ERROR(kLogTarget, "Failed to create sidepanel window: " + created.error());
    }
}

}  // namespace tovrel::window
