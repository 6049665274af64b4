#pragma once
// The tray module: the tray icon "main", its menu and the relay status poller, as one object
// (`Tray`) that owns the cached status (tray/status/). The menu is a mirror of that status, the
// relay's session and a few facts of the host, rebuilt whole on every change; the line builders
// and the menu table are pure, so the menu is tested as data.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "framework/framework.hpp"
#include "platform/net_info.hpp"
#include "platform/power_settings.hpp"
#include "platform/read_files.hpp"
#include "platform/theme.hpp"
#include "power/power.hpp"
#include "relay_session/relay_session.hpp"
#include "tray/status/tray_status.hpp"

namespace tovrel::tray {

/// The server version the menu shows; fixed, never read from anywhere.
inline constexpr std::string_view kServerVersion = "0.1.0";
inline constexpr std::string_view kProductName = "Tovrel";
/// Threads of the lane the menu's actions run on: enough for a few slow Copy Debug Logs at once
/// without keeping Quit waiting.
inline constexpr std::size_t kUserLaneThreads = 8;

/// What the menu shows: the relay's session without its secret, and the tray's status.
struct MenuSnapshot {
    bool is_running = false;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> https_port;
    TrayStatus status;
};
MenuSnapshot menu_snapshot(const relay_session::Listening& relay, const TrayStatus& status);

/// The facts of the host a rebuild reads after the status lock is released.
struct HostFacts {
    bool sidepanel_visible = false;
    bool home_hub_enabled = false;
    bool launch_at_login = false;
    bool awake = false;
    std::string local_ipv4 = "127.0.0.1";
    std::optional<std::string> hardware_address;
    /// Milliseconds since the Unix epoch; 0 for a clock before it.
    std::uint64_t now_ms = 0;
    bool dark_theme = false;
};

// ---- line builders (pure) -------------------------------------------------------------------

std::string status_line(const MenuSnapshot& s);
std::string versions_line(std::string_view server_version, const MenuSnapshot& s);
std::string sync_line(const MenuSnapshot& s, std::uint64_t now_ms);
std::string storage_line(const MenuSnapshot& s);
std::string format_bytes(std::uint64_t bytes);
std::string certificate_line(const MenuSnapshot& s);
std::string home_hub_title(bool home_hub_enabled, bool launch_at_login, bool awake);

/// The address shown for this machine: the first IPv4 of the first listed adapter that carries
/// a default route; "127.0.0.1" when there is none or a query failed.
std::string select_local_ipv4(
    const std::expected<std::vector<std::uint32_t>, std::string>& default_routes,
    const std::expected<std::vector<platform::NetAdapter>, std::string>& adapters);
/// The first listed hardware address that is not all zero, as "AA:BB:CC:DD:EE:FF".
std::optional<std::string> select_hardware_address(
    const std::expected<std::vector<platform::NetAdapter>, std::string>& adapters);
/// The local IPv4 text, asked of the system (127.0.0.1 without a port).
std::string local_ipv4_text(const platform::NetInfoPort* net);

/// 0 connected light, 1 connected dark, 2 idle light, 3 idle dark.
int tray_icon_index(const MenuSnapshot& s, bool dark_theme);
/// The embedded icon's pixels. Fails only when the embedded image does not decode.
std::expected<framework::TrayIcon, std::string> decode_tray_icon(int index);

/// The whole menu, top to bottom.
std::vector<framework::MenuItem> build_tray_menu(const MenuSnapshot& s, const HostFacts& facts);

// ---- the tray icon --------------------------------------------------------------------------

/// The host's facts the tray asks for, chosen by the composition root. A missing port gives the
/// fallback value (light theme, 127.0.0.1, no hardware address, no log files to read); the
/// clock, the pool and the Home Hub settings must be given.
struct TrayPorts {
    std::shared_ptr<platform::ThemePort> theme;
    std::shared_ptr<platform::NetInfoPort> net_info;
    runtime::Clock* clock = nullptr;
    /// Where the program's rotating log lies, for Copy Debug Log's fallback.
    std::filesystem::path log_dir = {};
    /// Where Copy Debug Log's fallback reads the program's log; none finds no log to copy.
    const platform::ReadFiles* read_files = nullptr;
    std::string relay_token_prefix = std::string(config::relay_token_prefix());
    /// The desktop's power settings page; none makes "Open Energy Settings" fail.
    std::shared_ptr<platform::PowerSettingsPort> power_settings = {};
    /// The Home Hub settings and the sleep hold; the tray cannot do without them.
    std::shared_ptr<power::HomeHubPower> home_hub = {};
    /// Where the tray's own background work runs; required.
    runtime::TaskPool* pool = nullptr;
    /// Asked before each status request and before Copy Debug Log's signed request. None
    /// trusts whoever listens.
    relay_session::PortOwnerCheck relay_port_held = {};
    /// Where what the user picked in the menu runs: a lane of its own, so that work the sidecar
    /// queues on the shared pool never holds back Quit. None: the tray makes one.
    std::shared_ptr<runtime::TaskPool> user_lane = {};
};

/// What the menu asks of the rest of the program, which the tray cannot reach itself; a missing
/// one leaves its item doing nothing.
struct TraySinks {
    using Command = std::function<void(const framework::AppHandle&)>;
    // Each of these runs as a task of its own on the user lane.
    /// Ends the program: the sidecar stopped within bounds, then exit code 0.
    Command quit = {};
    Command restart_server = {};
    Command use_installed_version = {};
    // These run in place, on the main thread, before the menu is rebuilt.
    /// Shows or hides the side panel, whose pages are on the relay's port.
    std::function<void(const framework::AppHandle&, std::uint16_t relay_port)> toggle_sidebar = {};
    /// Starts a manual update check, which reports its own outcome.
    Command check_updates = {};
};

/// The tray icon "main", its menu and the relay status poller, with the tray's cached picture
/// of the relay. The composition root builds one and the framework holds it (`ManagedTray`);
/// the sidecar's events reach it through `apply_event`. It reads the relay's session record but
/// never writes it.
class Tray {
  public:
    /// Throws std::invalid_argument without a clock, a pool, the Home Hub settings or the
    /// session record.
    Tray(TrayPorts ports, std::shared_ptr<const relay_session::RelaySessionRecord> relay,
         TraySinks sinks);
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    const TrayPorts& ports() const { return ports_; }

    /// Builds the tray icon "main", restores a saved sleep hold and attaches the first menu.
    /// Called once, on the main thread.
    void create(const framework::AppHandle& app);
    /// Rebuilds the whole menu and re-chooses the icon. Callable from any thread; of two
    /// rebuilds at once, the one that took the newer status is the one shown. Does nothing
    /// before `create`.
    void rebuild_menu(const framework::AppHandle& app);
    /// Receives every activated menu item. Ids are compared whole; an unknown id does nothing.
    void on_menu_event(const framework::AppHandle& app, const std::string& id);

    /// Takes what the tray shows, besides the session, from one sidecar event. True when
    /// something the menu shows changed; the caller rebuilds.
    bool apply_event(const ipc::IpcEvent& event);
    /// A copy of the cached status.
    TrayStatus status() const;
    /// Changes the cached status under its lock; `change` says whether the menu shows a
    /// difference, which is returned. Never rebuilds.
    bool update_status(const std::function<bool(TrayStatus&)>& change);

    /// Prevent System Sleep: with a hold, releases it and saves false; without, asks first and,
    /// on "Enable", takes the hold and saves true unless Home Hub mode went off meanwhile. The
    /// menu is rebuilt in every case, once the question is answered.
    void toggle_prevent_sleep(const framework::AppHandle& app, bool held);
    /// Home Hub mode just went on: re-applies the saved choices and welcomes the user.
    void enable_home_hub(const framework::AppHandle& app, bool launch_at_login, bool prevent_sleep);
    /// The menu's Copy Debug Log: copies the relay's unified log, or the tail of the program's
    /// own log, to the clipboard. Run as a task.
    void copy_debug_log(const framework::AppHandle& app);
    /// Keeps the status in step with the relay: every 3 s, counted from the end of the last
    /// cycle, it asks the relay for its browsers, storage and session while the sidecar runs,
    /// and rebuilds the menu when an answer or the theme changed. Runs until `stop` (never, in
    /// the program); `after_cycle` is told the number of each finished cycle.
    void poll_relay_status(const framework::AppHandle& app, std::stop_token stop = {},
                           std::function<void(std::uint64_t)> after_cycle = {});

  private:
    struct MainTray;
    struct RelayPorts {
        std::uint16_t port = 0;
        bool https_enabled = false;
        std::optional<std::uint16_t> https_port;
    };
    RelayPorts relay_ports() const;
    HostFacts read_host_facts(const framework::AppHandle& app) const;
    /// Runs on the user lane.
    void spawn(std::function<void()> task);
    void spawn(const framework::AppHandle& app, const TraySinks::Command& command);
    void copy_relay_address(const framework::AppHandle& app);
    void toggle_launch_at_login(const framework::AppHandle& app);
    void toggle_home_hub(const framework::AppHandle& app);
    void prevent_sleep_confirmed(const framework::AppHandle& app);

    TrayPorts ports_;
    std::shared_ptr<const relay_session::RelaySessionRecord> relay_;
    TraySinks sinks_;
    /// Held only for short reads and updates, never across a wait; a rebuild reads the session
    /// record while holding it, never the other way round.
    mutable std::mutex status_mutex_;
    TrayStatus status_;
    /// Each rebuild takes the next number with its copy of the status, so that a rebuild
    /// holding an older copy never replaces a newer menu.
    std::uint64_t menu_sequence_ = 0;
    /// Set once by `create`; guarded by `status_mutex_`.
    std::shared_ptr<MainTray> main_;
};

/// How the framework holds the tray as the application's managed state.
struct ManagedTray {
    std::shared_ptr<Tray> tray;
};
/// The application's tray; null while none was managed (before setup built it).
std::shared_ptr<Tray> find_tray(const framework::AppHandle& app);

/// Shows an information box with one OK button and returns at once.
void show_tray_dialog(const framework::AppHandle& app, std::string title, std::string text);

inline constexpr std::string_view kSleepConfirmTitle = "Prevent System Sleep";
inline constexpr std::string_view kSleepConfirmText =
    "This will prevent your computer from sleeping while Tovrel is running.\n\nThe display may "
    "still turn off, but the system will stay awake to keep the server available.\n\nNote: "
    "this increases power consumption.";
inline constexpr std::string_view kWelcomeTitle = "Home Hub Mode Enabled";
inline constexpr std::string_view kWelcomeText =
    "Tovrel will now run as a home hub server.\n\nEnable \"Launch at Login\" to start "
    "automatically.\nEnable \"Prevent System Sleep\" to keep the server always available.\n\n"
    "For Wake-on-LAN support, enable wake-for-network-access in your system's power settings.";

// ---- the relay status poller ----------------------------------------------------------------

/// The relay's answer to /api/browsers. "activeBrowserId" and "count" are read (a fault in them
/// refuses the answer) and not used.
struct BrowserListResponse {
    std::vector<ConnectedBrowser> browsers;
    std::optional<std::string> active_browser_id;
    std::uint32_t count = 0;
};
/// The four figures of /api/storage-stats, 0 for each record the relay left out.
struct StorageFigures {
    std::uint64_t total_bytes = 0;
    std::uint32_t threads = 0;
    std::uint32_t attachments = 0;
    std::uint32_t skills = 0;
    bool operator==(const StorageFigures&) const = default;
};
/// /api/local-session.
struct LocalSessionResponse {
    bool authenticated = false;
    std::optional<std::string> tier;
};

// Strict: a duplicate member, a value of another type or width, or text after the value
// refuses the whole answer. Unknown members are ignored, null is absent, and each record may
// also come as an array of exactly its members in order.
std::expected<BrowserListResponse, std::string> decode_browser_list(std::string_view body);
std::expected<StorageFigures, std::string> decode_storage_stats(std::string_view body);
std::expected<LocalSessionResponse, std::string> decode_local_session(std::string_view body);

/// Replaces the list when it differs in length or in any element, in order; true when it did.
bool replace_browsers_if_changed(std::vector<ConnectedBrowser>& browsers,
                                 BrowserListResponse response);

inline constexpr std::chrono::seconds kPollPeriod{3};
inline constexpr std::chrono::seconds kRelayRequestTimeout{3};

// ---- Copy Debug Log --------------------------------------------------------------------------

inline constexpr std::size_t kTailLines = 200;
inline constexpr std::uint64_t kTailBlock = 8192;
inline constexpr std::chrono::seconds kDebugLogTimeout{5};

/// "YYYY-MM-DDTHH:MM:SSZ" of a moment in milliseconds since the Unix epoch.
std::string utc_stamp(std::uint64_t ms);
/// The relay's "x-relay-auth" token: the prefix, Base64 of the label, ":", Base64 of the second
/// part, "_" and the first 32 hexadecimal digits of HMAC-SHA256(secret, label ":" second).
std::string relay_request_token(std::string_view prefix, std::string_view secret,
                                std::string_view label, std::string_view second);
/// The relay's log as text; members of the wrong type are taken as absent.
std::string unified_debug_log_text(const json::Value& value, std::uint64_t now_ms);
/// The text of the file's last 200 lines, read backwards in blocks of 8192 bytes; an error for
/// text that is not UTF-8 (illegal_byte_sequence) and for failed reads.
std::expected<std::string, std::error_code> tail_lines(platform::RandomReadFile& file);
struct FallbackSection {
    std::string file_name;
    std::string tail;
    bool operator==(const FallbackSection&) const = default;
};
/// The tails of "desktop.log" and then "desktop.log.1", each when it could be read; a missing
/// archive is passed over silently, any other failure is logged.
std::vector<FallbackSection> read_fallback_logs(const std::filesystem::path& log_dir,
                                                const platform::ReadFiles& files);
std::string fallback_debug_log_text(const std::vector<FallbackSection>& sections,
                                    std::uint64_t now_ms);
/// Replaces each of `secrets` wherever it appears, the values of the auth and cookie headers,
/// the JSON members that hold secrets and the secret query values with "<redacted>".
std::string redact_debug_log(std::string text, const std::vector<std::string>& secrets);

}  // namespace tovrel::tray
