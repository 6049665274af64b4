#pragma once
// The application shell: start-up, the log directory, the setup routine, the shared state
// helpers, message dialogs and run events.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "config/config.hpp"
#include "framework/framework.hpp"
#include "platform/system_facts.hpp"
#include "sidecar/sidecar.hpp"
#include "tray/tray.hpp"

namespace tovrel::lib {

inline constexpr std::string_view kLogTarget = "tovrel_lib";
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

/// How many folders above the executable the search for the development relay looks at (the
/// executable's own folder is the first). An unbounded walk would run a script planted in any
/// writable ancestor, such as a shared or temporary folder.
inline constexpr int kRelayWalkFolders = 6;

/// The folder that holds "server-bundle.cjs": `resources`/"relay" when it holds the script,
/// else the first "dist"/"relay" holding it in the executable's folder or one of its next
/// ancestors (within `kRelayWalkFolders`); when the executable's path is unknown, only
/// "dist"/"relay" under the current directory.
std::optional<std::filesystem::path> find_relay_dir(
    const platform::SystemFacts& facts, const std::optional<std::filesystem::path>& resources);

/// Resolves the sidecar's configuration once at start-up and stores the host disclosure for
/// the process. `resources` is the application's resource folder as the framework reports it
/// (nullopt when it reports none). A missing Node.js is logged and leaves `node_path` empty;
/// a missing relay ends the program.
sidecar::SidecarConfig resolve_sidecar_paths(const platform::SystemFacts& facts,
                                             const std::optional<std::filesystem::path>& resources);
/// The shared-state slot: empty until the setup routine fills it. Held only to copy the
/// pointer.
struct AppStateSlot {
    std::mutex mutex;
    std::optional<std::shared_ptr<tray::AppState>> state;
};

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
    std::shared_ptr<const platform::SystemFacts> facts;
    /// The process arguments, the program path first.
    std::vector<std::string> args;
    /// Starts a long-lived task and forgets it; by default a blocking thread of `pool`.
    std::function<void(runtime::TaskPool::Task)> spawn;
    /// The clock and the task pool everything after setup runs on: the system clock and the
    /// process pool in the program, a manual clock in tests. Both must be given.
    runtime::Clock* clock = nullptr;
    runtime::TaskPool* pool = nullptr;
};

/// The builder with everything start-up registers, in order: the empty state slot, the eight
/// plugins, the command handler, the setup routine (which receives `inputs`).
framework::Builder configure_builder(std::unique_ptr<framework::Backend> backend,
                                     SetupInputs inputs);

/// The program's command handler: false for a command it does not know.
bool invoke_handler(framework::Invoke& call);
/// The setup routine, called once on the main thread when the event loop is ready: resolves
/// the sidecar, honours `--use-installed-version`, builds `AppState`, publishes it in the slot
/// and starts every long-lived part in a fixed order. Every failure is logged or fatal.
std::expected<void, std::string> setup_app(framework::AppHandle& app, const SetupInputs& inputs);
inline constexpr std::string_view kUseInstalledVersionFlag = "--use-installed-version";
inline constexpr std::string_view kToggleShortcut = "CmdOrCtrl+Shift+P";
/// True when an argument after the program path is exactly "--use-installed-version".
bool has_use_installed_version_flag(const std::vector<std::string>& args);

/// The state in the slot; null before setup has stored it. Fatal when the slot was never
/// registered.
std::shared_ptr<tray::AppState> app_state(const framework::AppHandle& app);
/// A copy of the relay session secret; none before setup or before the sidecar reported one.
/// Never logged.
std::optional<std::string> relay_session_secret(const framework::AppHandle& app);
/// The relay HTTP port, then the HTTPS port when one is known.
std::vector<std::uint16_t> relay_ports(tray::AppState& state);
/// Two lowercase hexadecimal digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

/// Shows an error box with OK and returns at once; the answer is ignored.
void show_error_dialog(const framework::AppHandle& app, std::string title, std::string message);
/// Shows the installed-version notice and returns at once.
void show_installed_version_notice(const framework::AppHandle& app,
                                   const sidecar_overlay::InstalledVersionChoice& choice);
std::string installed_version_notice_text(const sidecar_overlay::InstalledVersionChoice& choice);

/// The run-event handler: the first of the two exit events sets `stop_requested` and
/// `exit_begun` and stops the sidecar, also when a restart or the tray's Quit has begun a stop;
/// a later one only ends computer use. The resumed event sends SYSTEM_WAKE. Never prevents an
/// exit.
void on_run_event(framework::AppHandle& app, framework::RunEvent& event);
/// Queues SYSTEM_WAKE for the sidecar; a failure is logged. Run as a task.
void send_system_wake(std::shared_ptr<tray::AppState> state);
/// The overlay's stop handler: ends any session and starts the task that cancels the agent's
/// run.
void on_computer_use_stop_requested(const std::shared_ptr<tray::AppState>& state,
                                    runtime::TaskPool& pool, std::optional<std::string> session_id);
/// The side-panel shortcut's handler.
void on_toggle_shortcut(const framework::AppHandle& app,
                        const std::shared_ptr<tray::AppState>& state,
                        framework::ShortcutState shortcut_state);
/// The handler of links opened through the "tovrel" scheme: the URLs of one opening. When any
/// of them is not an absolute URL the whole opening is dropped; of the others, those whose
/// serialisation begins with "tovrel://" go to `handle_deep_link`.
void on_deep_link_event(const framework::AppHandle& app, const std::vector<std::string>& urls);
/// The single-instance callback: a later launch's arguments (program path first) and folder.
void on_second_instance(framework::AppHandle& app, framework::SecondLaunch launch);

// ---- later launches -------------------------------------------------------------------------

/// One thing a later launch asks for.
struct ShowWindow {
    bool operator==(const ShowWindow&) const = default;
};
struct ForwardHubLink {
    /// One whole argument that begins with "tovrel://".
    std::string link;
    bool operator==(const ForwardHubLink&) const = default;
};
struct UseInstalledVersion {
    bool operator==(const UseInstalledVersion&) const = default;
};
using LaunchAction = std::variant<ShowWindow, ForwardHubLink, UseInstalledVersion>;
/// "ShowWindow", "ForwardHubLink(\"...\")", "UseInstalledVersion".
std::string log_debug(const LaunchAction& action);
/// The actions between square brackets, separated by ", ".
std::string launch_actions_debug(const std::vector<LaunchAction>& actions);

/// `ShowWindow`, then one `ForwardHubLink` per argument after the program path whose first nine
/// bytes are "tovrel://", in order, then one `UseInstalledVersion` when any such argument is
/// exactly "--use-installed-version". Everything else is ignored.
std::vector<LaunchAction> launch_actions_from_args(const std::vector<std::string>& args);
/// Carries one action out; what goes wrong is logged.
void perform_launch_action(const framework::AppHandle& app, const LaunchAction& action);

// ---- hub install links ----------------------------------------------------------------------

inline constexpr std::string_view kLinkPrefix = "tovrel://";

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

/// The value of the first "name=" piece of a query, "+" and "%XX" decoded; the raw value when
/// the decoded bytes are not UTF-8.
std::optional<std::string> parse_hub_install_name(std::string_view query);
/// The request a link asks for, or none when it is not "tovrel://hub/install/<id>[...]".
std::optional<HubInstallRequest> parse_hub_install_link(std::string_view link);
/// The script that hands `request` to the side panel's page. Every value is a JSON string
/// literal (U+2028 and U+2029 escaped as well, bytes that are not UTF-8 replaced), so nothing
/// of a link can end the literal or the statement.
std::string hub_install_script(const HubInstallRequest& request);
/// Checks a link, brings the side panel up, records the request and delivers it when the page
/// is ready. Nothing is installed here: the page decides.
void handle_deep_link(const framework::AppHandle& app, std::string_view link);
/// Evaluates the delivery script in the side panel. Success means the webview took the script.
std::expected<void, std::string> forward_hub_install(const framework::AppHandle& app,
                                                     const HubInstallRequest& request);
/// The side panel's relay page has loaded: sets the ready flag and delivers a pending request.
void set_sidepanel_ready(const framework::AppHandle& app);
/// The side panel was created anew, navigated or destroyed; a pending request is kept.
void clear_sidepanel_ready();

// ---- the side panel's own commands ----------------------------------------------------------

/// How many folders (the start folder first) the search for a development `build-info.json`
/// looks at, as the relay walk does: a file planted in a shared ancestor is never read.
inline constexpr int kBuildInfoWalkFolders = kRelayWalkFolders;

/// The build name and date of `build-info.json`, each only when a non-empty string.
struct BuildStamp {
    std::optional<std::string> build_name;
    std::optional<std::string> build_date;
    bool operator==(const BuildStamp&) const = default;
};

/// The version of the compiled package information, as text.
std::string get_app_version(const framework::AppHandle& app);
/// `resources`/"ui-dist"/"build-info.json" when it exists, else the first "dist"/
/// "build-info.json" in `start` or one of its next ancestors (`kBuildInfoWalkFolders` in all).
std::optional<std::filesystem::path> find_build_info(
    const std::optional<std::filesystem::path>& resources, const std::filesystem::path& start);
/// The build name, or one of the four failure texts.
std::expected<std::string, std::string> read_build_name(
    const std::optional<std::filesystem::path>& resources, const std::filesystem::path& start);
std::optional<BuildStamp> read_build_stamp_from(
    const std::optional<std::filesystem::path>& resources, const std::filesystem::path& start);
/// As `read_build_name`, from the application's resources and the current directory.
std::expected<std::string, std::string> get_app_build(const framework::AppHandle& app);
std::optional<BuildStamp> read_build_stamp(const framework::AppHandle& app);
/// `{"active":..,"supported":true,"keyLabel":"Right Control"}`, members in that order.
std::string voice_hotkey_status();

/// The largest total of file contents that one `pick_files` call reads: the answer carries
/// them all at once, so an unbounded total would exhaust memory.
inline constexpr std::uint64_t kPickFilesLimitBytes = 256ull * 1024 * 1024;
inline constexpr std::string_view kPickFilesTooLarge =
    "Selected files are too large (limit 256 MiB)";
/// The first media type for an extension (any letter case), else "application/octet-stream".
std::string mime_type_for(const std::filesystem::path& path);
/// The answer of `pick_files` for the chosen paths, as JSON text: an array of {name, mimeType,
/// data, path}, read one file after the other. Fails on the first file that cannot be read, and
/// with `kPickFilesTooLarge` once the contents together pass `limit_bytes`.
std::expected<std::string, std::string> picked_files(
    const std::vector<std::filesystem::path>& paths,
    std::uint64_t limit_bytes = kPickFilesLimitBytes);
/// The answer of `pick_folder` for a chosen folder, as JSON text: {path, name}.
std::string picked_folder(const std::filesystem::path& path);
/// Run as tasks: open the dialog, wait, and answer the call.
void pick_files(framework::Invoke call);
void pick_folder(framework::Invoke call);

/// The process entry's only call. Never returns.
[[noreturn]] void run();

/// The common send: takes the `sidecar_state` lock (waiting as long as needed), queues
/// `command` and logs a failure, which goes no further.
void send_ipc_command(sidecar::SidecarStateLock& sidecar_state, ipc::IpcCommand command);

}  // namespace tovrel::lib
