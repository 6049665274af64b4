#pragma once
// The side panel as the rest of the program reaches it: what the composition root hands it, the
// panel the framework holds as managed state, and the entry points other modules call with the
// application handle (each finds the panel once). What the module keeps to itself, the panel's
// flags, its saved record, its geometry and its verbs, is in window/internal.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "disclosure/disclosure.hpp"
#include "framework/framework.hpp"
#include "platform/desktop.hpp"
#include "platform/window_effects.hpp"
#include "relay_session/relay_session.hpp"

namespace tovrel::platform {
class UiAutomationPort;
}  // namespace tovrel::platform

namespace tovrel::window {

// ---- what the composition root hands the side panel -----------------------------------------

struct WindowEnv {
    /// Where the state file lives.
    std::filesystem::path data_root = std::filesystem::path(".") / "tovrel";
    /// What every wait of the panel's threads and `monotonic_ms` read; must be given.
    runtime::Clock* clock = nullptr;
    /// The desktop's window effects; none does without them.
    std::shared_ptr<platform::WindowEffects> effects;
    /// Where the tracking thread makes its automation client; none does without probes.
    std::shared_ptr<platform::UiAutomationPort> automation;
    /// Whether the first creation of the panel starts the side-panel tracking thread (it needs
    /// `desktop` too). The program does; tests run its rounds themselves.
    bool tracking_thread = false;
    /// The user's preferred user-interface languages, most preferred first ("pt-BR").
    std::vector<std::string> ui_languages;
    /// What this host offers the page, once the composition root knows it; none (or nothing
    /// known yet) defines no capabilities global.
    std::function<std::optional<disclosure::HostDisclosure>(const framework::AppHandle&)>
        host_disclosure;
    /// The program's one relay session, shared with the tabs and the tray: the relay's ports
    /// and the secret its pages get (never logged). None knows no relay port and no secret.
    std::shared_ptr<const relay_session::RelaySessionRecord> relay_session;
    /// Asked before every load of a relay page in the panel, whoever starts it, before each
    /// secret delivery and before a download is saved. None trusts whoever listens.
    relay_session::PortOwnerCheck relay_port_held;
    /// Starts a short task off the calling thread (opening a link for the default browser);
    /// must be given.
    std::function<void(std::function<void()>)> spawn;
    /// Other programs' windows (push tiling, the pebble's drag); none leaves them alone.
    std::shared_ptr<platform::DesktopPort> desktop;
    /// Starts a task that may wait (the desktop's round trips, a debounce, a save after the
    /// quiet time) off the calling thread; must be given.
    std::function<void(std::function<void()>)> spawn_blocking;
};

// ---- the panel ------------------------------------------------------------------------------

class SidePanel;

/// How the framework holds the side panel as the application's managed state.
struct ManagedSidePanel {
    std::shared_ptr<SidePanel> panel;
};
/// The side panel built from `env`, for the composition root to manage. Throws
/// std::invalid_argument without a clock or without either task lane.
ManagedSidePanel make_side_panel(WindowEnv env);

// ---- the window -----------------------------------------------------------------------------

/// Makes the side panel exist and be shown: creates it from the saved state, or shows the
/// existing one again (leaving the pebble form, retrying a failed load, placing it).
void show_or_create_sidepanel(const framework::AppHandle& app, std::uint16_t relay_port);
/// As `show_or_create_sidepanel`, with the panel left on its boot page until the relay says it
/// is ready (`navigate_to_start_page`): the first showing at start-up.
void show_sidepanel_on_boot_page(const framework::AppHandle& app, std::uint16_t relay_port);
/// True when the panel was shown or created, false when it was hidden.
bool toggle_sidebar(const framework::AppHandle& app, std::uint16_t relay_port);
/// Writes a change of the saved record still waiting for its quiet time (at exit).
void flush_sidepanel_state(const framework::AppHandle& app);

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
/// The operation a WINDOW_CONTROL word names; matched byte for byte (no case folding, no
/// trimming).
std::optional<WindowControl> parse_window_control_action(std::string_view word);
/// Carries out one side-panel operation.
void apply_window_control(const framework::AppHandle& app, WindowControl control);

// ---- the relay's page -----------------------------------------------------------------------

/// Replaces the boot page by the relay page, once per panel (the first call after
/// `show_sidepanel_on_boot_page`).
void navigate_to_start_page(const framework::AppHandle& app, std::uint16_t relay_port);
/// Navigates the panel to the relay page again when its last load failed.
void recover_sidepanel_navigation(const framework::AppHandle& app, std::uint16_t relay_port);
/// Hands the relay session secret to the side panel's page; the secret is never logged.
void deliver_relay_secret(const framework::AppHandle& app, const std::string& secret);
/// Whether the sidecar holds `port` (`WindowEnv::relay_port_held`; held when none is given).
/// When it does not and the panel shows a page of that port, the panel leaves it for the boot
/// page, as a refused load does: whoever checks, the page is no longer the sidecar's.
std::expected<void, std::string> relay_port_held(const framework::AppHandle& app,
                                                 std::uint16_t port);

// ---- hub install hand-off ------------------------------------------------------------------

/// What a "tovrel://hub/install/..." link asks the side panel's page to install.
struct HubInstallRequest {
    /// The third path segment of the link, exactly as written; never empty.
    std::string package_id;
    std::optional<std::string> name;
    bool operator==(const HubInstallRequest&) const = default;
};
/// Records `request` as the pending install (a newer one replaces it) and delivers it when
/// the page is ready; otherwise it waits for the next relay-page load.
void hand_off_hub_install(const framework::AppHandle& app, HubInstallRequest request);

}  // namespace tovrel::window
