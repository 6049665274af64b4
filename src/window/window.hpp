#pragma once
// The side-panel window. Its layout, pebble form, navigation policy and desktop context come
// with their own work; what exists here is the boot-page flag and the creation of the panel.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.hpp"

namespace tovrel::window {

inline constexpr std::string_view kLogTarget = "tovrel_lib::window";
inline constexpr std::string_view kSidepanelLabel = "sidepanel";
/// The boot page among the embedded assets.
inline constexpr std::string_view kBootPage = "index.html";

/// True from setup until the sidecar's first READY switches the side panel from the boot page
/// to the relay page. False at process start.
std::atomic<bool>& boot_page_pending();

/// Creates the side panel on the boot page when no window labelled "sidepanel" exists (its
/// ready flag cleared first); otherwise un-minimises, shows and focuses it. A creation failure
/// is logged. The page's loads and the window's end keep the hub-install ready flag current.
void show_or_create_sidepanel(const framework::AppHandle& app, std::uint16_t relay_port);
/// Creates the side panel when absent, hides it when visible and not minimised, otherwise shows
/// it. True when the panel was shown or created, false when it was hidden.
bool toggle_sidebar(const framework::AppHandle& app, std::uint16_t relay_port);

/// The side-panel operations the sidecar asks for with WINDOW_CONTROL.
enum class WindowControl : std::uint8_t {
    Close,
    Float,
    Reset,
    Pebble,
    PinTop,
    Minimize,
    DockLeft,
    DockRight,
    HideBelow,
    StartDrag,
    PushToggle,
    PebbleRestore,
    PebbleGateOpen,
    PebbleMenuOpen,
    PebbleMenuClose,
    PebbleStashLeft,
    PebbleGateClosed,
    PebbleStashRight,
};
/// The sidecar's word for the operation.
std::string_view window_control_word(WindowControl control);
/// The operation a WINDOW_CONTROL word names; matched byte for byte (no case folding, no
/// trimming).
std::optional<WindowControl> parse_window_control_action(std::string_view word);

/// Carries out one side-panel operation. The layouts, the pebble and the stacking come with the
/// side panel's own work; until then this only logs the operation it was asked for.
void apply_window_control(const framework::AppHandle& app, WindowControl control);

/// The relay page of the side panel: "http://127.0.0.1:" + port + "/sidepanel.html".
std::string relay_page_url(std::uint16_t relay_port);
/// Replaces the boot page by the relay page, once per process (the first call after setup
/// set `boot_page_pending`). A failed navigation is logged and remembered for
/// `recover_sidepanel_navigation`.
void navigate_to_start_page(const framework::AppHandle& app, std::uint16_t relay_port);
/// After the start page was replaced: navigates the side panel to the relay page again when
/// its last navigation failed.
void recover_sidepanel_navigation(const framework::AppHandle& app, std::uint16_t relay_port);
/// Hands the relay session secret to the side panel's page; the secret is never logged.
void deliver_relay_secret(const framework::AppHandle& app, const std::string& secret);
/// Set when a navigation of the side panel to the relay page failed.
std::atomic<bool>& last_navigation_failed();

// ---- hub install hand-off ------------------------------------------------------------------

/// What a "tovrel://hub/install/..." link asks the side panel's page to install.
struct HubInstallRequest {
    /// The third path segment of the link, exactly as written; never empty.
    std::string package_id;
    std::optional<std::string> name;
    bool operator==(const HubInstallRequest&) const = default;
};

/// The pending hub install and the side panel's ready flag, behind one lock. One per process.
struct HubInstallSlot {
    std::mutex mutex;
    std::optional<HubInstallRequest> pending;
    bool sidepanel_ready = false;
};
HubInstallSlot& hub_install_slot();
/// Empties the slot and clears the flag. Tests only.
void reset_hub_install_slot_for_tests();

/// The script that hands `request` to the side panel's page. Every value is a JSON string
/// literal (U+2028 and U+2029 escaped as well, bytes that are not UTF-8 replaced), so nothing
/// of a link can end the literal or the statement.
std::string hub_install_script(const HubInstallRequest& request);
/// Records `request` as the pending install (a newer one replaces it) and delivers it when
/// the page is ready; otherwise it waits for the next relay-page load.
void hand_off_hub_install(const framework::AppHandle& app, HubInstallRequest request);
/// Evaluates the delivery script in the side panel. Success means the webview took the script.
std::expected<void, std::string> forward_hub_install(const framework::AppHandle& app,
                                                     const HubInstallRequest& request);
/// The side panel's relay page has loaded: sets the ready flag and delivers a pending request.
void set_sidepanel_ready(const framework::AppHandle& app);
/// The side panel was created anew, navigated or destroyed; a pending request is kept.
void clear_sidepanel_ready();

}  // namespace tovrel::window
