#pragma once
// Start-up: the log directory, the context built on its own thread, the builder, the setup
// routine with the shared-state slot and its helpers, and the handler of run events. Each of
// lib's other folders declares in its own header what it defines.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "computer_use_overlay/computer_use_overlay.hpp"
#include "config/config.hpp"
#include "framework/framework.hpp"
#include "framework/permissions.hpp"
#include "lib/launches/launches.hpp"
#include "lib/shared_state/app_state.hpp"
#include "lib/shared_state/shared_state.hpp"
#include "platform/desktop.hpp"
#include "platform/files.hpp"
#include "platform/focus.hpp"
#include "platform/input.hpp"
#include "platform/key_hook.hpp"
#include "platform/net_info.hpp"
#include "platform/power_events.hpp"
#include "platform/power_settings.hpp"
#include "platform/random_bytes.hpp"
#include "platform/read_files.hpp"
#include "platform/screen.hpp"
#include "platform/sleep_hold.hpp"
#include "platform/socket_owners.hpp"
#include "platform/system_facts.hpp"
#include "platform/theme.hpp"
#include "sidecar/sidecar.hpp"
#include "tray/tray.hpp"
#include "window/window.hpp"

namespace tovrel::lib {

inline constexpr std::string_view kLogFileName = "desktop.log";
inline constexpr std::string_view kMarkerFileName = "debug-started.txt";
inline constexpr std::uint64_t kLogCapBytes = 50'000'000;
inline constexpr std::size_t kLogArchives = 4;
/// The environment variable that holds the log filter.
inline constexpr std::string_view kLogFilterVariable = "TOVREL_LOG";

/// The folder for the log, its archives and the marker file: the roaming application-data
/// folder plus "tovrel", else the current directory plus "tovrel", else the temporary folder
/// plus "tovrel". Creates nothing and never fails.
std::filesystem::path app_log_dir(const platform::SystemFacts& facts);

/// Start-up's logging half: creates the log directory, writes the marker file, opens the
/// rotating log and installs the process-wide logger with the filter from `TOVREL_LOG`.
/// Ends the program (exit code 101) when the log cannot be opened or a logger is already
/// installed. Returns the log directory.
std::filesystem::path start_logging(const platform::SystemFacts& facts);

/// The name under which later launches find the running program.
inline constexpr std::string_view kSingleInstanceName = "tovrel-desktop";
/// The link scheme the program answers.
inline constexpr std::string_view kDeepLinkScheme = config::kDeepLinkScheme;
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

/// The embedded assets, by page path, as stored (Brotli-compressed).
using AssetSet = framework::Assets;

/// The application context, built once on the context-creation thread and then handed whole
/// to the framework.
struct AppContext {
    framework::Context framework;
};

// The compiled configuration, in the pieces `generated_context` assembles. Each throws when
// one of its constants does not parse.
framework::AppConfig compiled_app_config();
framework::PackageInfo compiled_package_info();
/// The one embedded page, "/index.html"; `run` moves it to the context-creation thread.
AssetSet compiled_assets();
/// The default window icon and the eight global API scripts.
void add_compiled_icons_and_scripts(framework::Context& context);
/// The program's access check, from the permission tables in config/.
std::shared_ptr<const framework::TableAccessCheck> program_access_check();

/// Builds the application context from the assets. Throws when the context cannot be built.
AppContext generated_context(AssetSet assets);
/// The context-creation thread's body.
AppContext context_thread_main(AssetSet assets);
/// Runs `body` with the assets on a thread with an 8 MiB stack and waits for it. Ends the
/// program when the thread cannot be made ("unable to create thread with 8MiB stack") or when
/// the body throws (a line on the standard error stream, exit code 101).
AppContext build_context_on_thread(std::function<AppContext(AssetSet)> body, AssetSet assets);

/// What the setup routine needs from the composition root besides the application.
struct SetupInputs {
    std::shared_ptr<const platform::SystemFacts> facts = {};
    /// The process arguments, the program path first.
    std::vector<std::string> args = {};
    /// Starts a long-lived task and forgets it; by default a blocking thread of `pool`.
    std::function<void(runtime::TaskPool::Task)> spawn = {};
    /// The desktop's synthetic input for computer use; none leaves the desktop untouched.
    std::shared_ptr<platform::InputPort> input = {};
    /// The clock and the task pool everything after setup runs on: the system clock and the
    /// process pool in the program, a manual clock in tests. Both must be given.
    runtime::Clock* clock = nullptr;
    runtime::TaskPool* pool = nullptr;
    /// Starts the overlay thread at the first computer-use session; none runs sessions without
    /// an overlay.
    computer_use_overlay::OverlayThreadStarter overlay_starter = {};
    /// The primary screen computer use reads; none answers every look with "no display".
    std::shared_ptr<platform::ScreenPort> screen = {};
    /// The desktop's effects on the side panel's window; none does without them.
    std::shared_ptr<platform::WindowEffects> window_effects = {};
    /// The random source of tab script keys.
    std::shared_ptr<platform::RandomBytes> random = {};
    /// The keyboard hook and the focus that push-to-talk dictation watches; no hook leaves
    /// dictation without its key.
    std::shared_ptr<platform::KeyHookPort> voice_key_hook = {};
    std::shared_ptr<platform::FocusPort> focus = {};
    /// The tray's and the power module's view of the host; a missing one is treated as
    /// absent (no network, no sleep prevention), but for the theme, which is then the one the
    /// framework's toolkit paints with.
    std::shared_ptr<platform::ThemePort> theme = {};
    std::shared_ptr<platform::NetInfoPort> net_info = {};
    std::shared_ptr<platform::SleepHoldPort> sleep_hold = {};
    std::shared_ptr<platform::PowerEventsPort> power_events = {};
    /// The desktop's power settings page for the tray; none makes opening it fail.
    std::shared_ptr<platform::PowerSettingsPort> power_settings = {};
    /// Other programs' windows, for the side panel's push tiling and pebble; none leaves them
    /// alone.
    std::shared_ptr<platform::DesktopPort> desktop = {};
    /// Where the side panel's tracking thread makes its automation client; none does without.
    std::shared_ptr<platform::UiAutomationPort> ui_automation = {};
    /// Who holds a listening port: the side panel and the tray talk to the relay's port only
    /// while the sidecar holds it. None trusts whoever listens there.
    std::shared_ptr<platform::SocketOwnersPort> socket_owners = {};
    /// The files the tray's Copy Debug Log reads the program's log from; none finds no log.
    const platform::ReadFiles* read_files = nullptr;
    /// The files of the over-the-air state and of the Home Hub settings; must be given.
    const platform::Files* files = nullptr;
    /// The program that guards the sidecar's process group; empty: a copy of this program.
    std::filesystem::path guardian = {};
};

/// The state as what is made before it finds it: empty until setup publishes it.
class PublishedState {
  public:
    std::shared_ptr<AppState> get() const;
    void set(const std::shared_ptr<AppState>& state);

  private:
    mutable std::mutex mutex_;
    std::weak_ptr<AppState> state_;
};

/// The program's one relay session and the one check of who holds its ports, made before the
/// side panel and handed to the panel, the tabs (through the state) and the tray.
struct RelayWiring {
    std::shared_ptr<relay_session::RelaySessionRecord> session;
    /// Where the check finds the sidecar's process group; setup fills it.
    std::shared_ptr<PublishedState> published;
    /// Whether the sidecar's process group holds the socket listening on the port; refused
    /// with "the program is ending" while there is no state. Empty without `socket_owners`.
    relay_session::PortOwnerCheck port_held;
};
RelayWiring relay_wiring(const SetupInputs& inputs);

/// The side panel's ports and sinks as the setup inputs and the relay's wiring give them.
window::WindowEnv side_panel_env(const SetupInputs& inputs, const RelayWiring& relay);

/// The builder with everything start-up registers, in order: the empty state slot, the side
/// panel, the eight plugins, the command handler, the setup routine (which receives `inputs`).
framework::Builder configure_builder(std::unique_ptr<framework::Backend> backend,
                                     SetupInputs inputs);

/// The setup routine, called once on the main thread when the event loop is ready: resolves
/// the sidecar, honours `--use-installed-version`, builds `AppState`, publishes it in the slot
/// and starts every long-lived part in a fixed order. Every failure is logged or fatal.
std::expected<void, std::string> setup_app(framework::AppHandle& app, const SetupInputs& inputs,
                                           const RelayWiring& relay);
struct SidecarHost;
/// Registers the updater's ports and its hand-over around the installer; setup calls it before
/// it starts the scheduled update checks.
void register_updater(framework::AppHandle& app, const SetupInputs& inputs,
                      std::shared_ptr<AppState> state, const SidecarHost& host);
inline constexpr std::string_view kToggleShortcut = "CmdOrCtrl+Shift+P";

/// The run-event handler: the first of the two exit events sets `stop_requested` and
/// `exit_begun` and stops the sidecar, also when a restart or the tray's Quit has begun a stop;
/// a later one only ends computer use. Never prevents an exit. (A wake from sleep reaches the
/// sidecar through the power monitor.)
void on_run_event(framework::AppHandle& app, framework::RunEvent& event);

/// The process entry's only call. Never returns.
[[noreturn]] void run();

}  // namespace tovrel::lib
