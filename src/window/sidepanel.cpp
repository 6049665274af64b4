#include <array>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "disclosure/disclosure.hpp"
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
    clear_sidepanel_ready();
    framework::WebviewWindowDescription description;
    description.label = label;
    description.url = framework::AppPage{std::string(kBootPage)};
    description.title = "Tovrel";
    // The host's capabilities come first, so that every later script of the page can read
    // them; without a stored disclosure that place holds an empty script.
    const auto host = disclosure::host_disclosure();
    description.initialization_scripts.push_back(
        {host ? disclosure::native_capabilities_script(*host) : std::string(), true});
    description.on_page_load = [](const framework::WebviewWindow& window,
                                  const framework::PageLoadEvent& event) {
        if (event.phase == framework::PageLoadPhase::Started) {
            clear_sidepanel_ready();
        } else if (is_relay_page(event.url)) {
            set_sidepanel_ready(window.app_handle());
        }
    };
    auto created = app.create_webview_window(std::move(description));
    if (!created) {
        LOG_ERROR(kLogTarget, "Failed to create sidepanel window: " + created.error());
        return;
    }
    created->on_window_event([](framework::WindowEvent& event) {
        if (event.as<framework::WindowEvent::Destroyed>()) clear_sidepanel_ready();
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

namespace tovrel::window {

namespace {

// Each operation beside the sidecar's word for it, so that the word for an operation and the
// operation for a word are read from one table.
struct WindowControlWord {
    WindowControl control;
    std::string_view word;
};
constexpr std::array<WindowControlWord, 18> kWindowControlWords{{
    {WindowControl::Close, "close"},
    {WindowControl::Float, "float"},
    {WindowControl::Reset, "reset"},
    {WindowControl::Pebble, "pebble"},
    {WindowControl::PinTop, "pin_top"},
    {WindowControl::Minimize, "minimize"},
    {WindowControl::DockLeft, "dock_left"},
    {WindowControl::DockRight, "dock_right"},
    {WindowControl::HideBelow, "hide_below"},
    {WindowControl::StartDrag, "start_drag"},
    {WindowControl::PushToggle, "push_toggle"},
    {WindowControl::PebbleRestore, "pebble_restore"},
    {WindowControl::PebbleGateOpen, "pebble_gate_open"},
    {WindowControl::PebbleMenuOpen, "pebble_menu_open"},
    {WindowControl::PebbleMenuClose, "pebble_menu_close"},
    {WindowControl::PebbleStashLeft, "pebble_stash_left"},
    {WindowControl::PebbleGateClosed, "pebble_gate_closed"},
    {WindowControl::PebbleStashRight, "pebble_stash_right"},
}};

void navigate_sidepanel(const framework::AppHandle& app, std::uint16_t relay_port) {
    auto panel = app.get_webview_window(std::string(kSidepanelLabel));
    if (!panel) return;
    if (auto navigated = panel->navigate(relay_page_url(relay_port)); !navigated) {
        last_navigation_failed().store(true);
        LOG_WARN(kLogTarget, "Could not navigate the starting page to Tovrel",
                 log::display("error", navigated.error()));
    }
}

}  // namespace

std::string_view window_control_word(WindowControl control) {
    for (const auto& entry : kWindowControlWords) {
        if (entry.control == control) return entry.word;
    }
    return {};
}

std::optional<WindowControl> parse_window_control_action(std::string_view word) {
    for (const auto& entry : kWindowControlWords) {
        if (entry.word == word) return entry.control;
    }
    return std::nullopt;
}

void apply_window_control(const framework::AppHandle& app, WindowControl control) {
    (void)app;
    LOG_INFO(kLogTarget, "Window control not built yet; the side panel is left as it is",
             log::display("action", window_control_word(control)));
}

std::string relay_page_url(std::uint16_t relay_port) {
    return fmt::format("http://127.0.0.1:{}/sidepanel.html", relay_port);
}

std::atomic<bool>& last_navigation_failed() {
    static std::atomic<bool> failed{false};
    return failed;
}

void navigate_to_start_page(const framework::AppHandle& app, std::uint16_t relay_port) {
    if (!boot_page_pending().exchange(false)) return;
    navigate_sidepanel(app, relay_port);
}

void recover_sidepanel_navigation(const framework::AppHandle& app, std::uint16_t relay_port) {
    if (boot_page_pending().load() || !last_navigation_failed().exchange(false)) return;
    LOG_INFO(kLogTarget, fmt::format("Sidepanel's last navigation failed; navigating it to {}",
                                     relay_page_url(relay_port)));
    navigate_sidepanel(app, relay_port);
}

void deliver_relay_secret(const framework::AppHandle& app, const std::string& secret) {
    auto panel = app.get_webview_window(std::string(kSidepanelLabel));
    if (!panel) return;
    const auto script =
        fmt::format("window.__TovrelSetRelaySessionSecret?.({});", json::script_literal(secret));
    if (auto done = panel->eval(script); !done) {
        LOG_WARN(kLogTarget,
                 fmt::format("Failed to deliver relay session secret to the sidepanel: {}",
                             done.error()));
    }
}

}  // namespace tovrel::window
