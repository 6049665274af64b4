#include "base/log.hpp"
#include "base/url.hpp"
#include "lib/lib.hpp"
#include "window/window.hpp"

namespace tovrel::window {

namespace {

// The relay serves the side panel's page on the loopback interface only.
bool is_relay_page(const std::string& text) {
    const auto parsed = url::parse(text);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return false;
    const auto host = parsed->hostname();
    return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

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
    // A new window's page has not loaded yet; a pending hub install waits for it.
    lib::clear_sidepanel_ready();
    framework::WebviewWindowDescription description;
    description.label = label;
    description.url = framework::AppPage{std::string(kBootPage)};
    description.title = "Tovrel";
    description.on_page_load = [](const framework::WebviewWindow& window,
                                  const framework::PageLoadEvent& event) {
        if (event.phase == framework::PageLoadPhase::Started) {
            lib::clear_sidepanel_ready();
        } else if (is_relay_page(event.url)) {
            lib::set_sidepanel_ready(window.app_handle());
        }
    };
    auto created = app.create_webview_window(std::move(description));
    if (!created) {
        LOG_ERROR(kLogTarget, "Failed to create sidepanel window: " + created.error());
        return;
    }
    created->on_window_event([](framework::WindowEvent& event) {
        if (event.as<framework::WindowEvent::Destroyed>()) lib::clear_sidepanel_ready();
    });
}

bool toggle_sidebar(const framework::AppHandle& app, std::uint16_t relay_port) {
    const auto existing = app.get_webview_window(std::string(kSidepanelLabel));
    if (!existing) {
        LOG_INFO(kLogTarget, "Sidebar toggle: no window yet, creating it");
        show_or_create_sidepanel(app, relay_port);
        return true;
    }
    if (existing->is_visible().value_or(false) && !existing->is_minimized().value_or(false)) {
        LOG_INFO(kLogTarget, "Sidebar toggle: window is visible, hiding it");
        (void)existing->hide();
        return false;
    }
    LOG_INFO(kLogTarget, "Sidebar toggle: window exists but is hidden or minimized, showing it");
    show_or_create_sidepanel(app, relay_port);
    return true;
}

}  // namespace tovrel::window
