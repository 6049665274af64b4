#pragma once
// What the side-panel module shares among its own files and with its tests: the saved record,
// the panel's values and flags, the pure geometry, the scripts put into its page, and the
// panel itself with its verbs. Each verb works on the panel it is called on; only the entry
// points of window.hpp and the framework's callbacks find the panel from the application.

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
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "config/config.hpp"
#include "desktop_context/desktop_context.hpp"
#include "disclosure/disclosure.hpp"
#include "framework/framework.hpp"
#include "platform/desktop.hpp"
#include "window/window.hpp"
#include "windows_navigation/windows_navigation.hpp"

namespace tovrel::window {

inline constexpr std::string_view kLogTarget = "tovrel_lib::window";
using config::kSidepanelLabel;
/// The boot page among the embedded assets.
inline constexpr std::string_view kBootPage = "index.html";

// ---- the state file -------------------------------------------------------------------------

enum class SidepanelMode : std::uint8_t { Floating = 0, DockedLeft = 1, DockedRight = 2 };

/// The saved record; lengths in logical pixels.
struct SidepanelState {
    SidepanelMode mode = SidepanelMode::DockedRight;
    double x = 100;
    double y = 100;
    double width = 420;
    double height = 700;
    double docked_width = 420;
    bool always_on_top = true;
    bool always_on_bottom = false;
    bool push_enabled = false;
    bool operator==(const SidepanelState&) const = default;
};

inline constexpr std::string_view kStateFileName = "sidepanel-window-tauri.json";

bool is_docked(SidepanelMode mode);
/// The file's word for a mode ("dockedRight").
std::string_view mode_file_word(SidepanelMode mode);
/// Brings every length into its allowed range; mode and flags are kept.
SidepanelState sanitize_sidepanel_state(SidepanelState state);
/// The file's text for a record, exactly as written (no sanitising here).
std::string serialize_sidepanel_state(const SidepanelState& state);
/// Reads the file's text; the sentence says why a text is refused.
std::expected<SidepanelState, std::string> parse_sidepanel_state(std::string_view text);

inline constexpr std::chrono::milliseconds kQuietBeforeSave{300};

/// The saved record in its file under a data folder. Every change goes through one lock around
/// load, change and save, so that changes made at the same time from several threads are all
/// kept; `change` must not call the framework.
class SidepanelStateFile {
  public:
    /// `spawn_blocking` is where a change waits for its quiet time; none writes it at once.
    SidepanelStateFile(std::filesystem::path data_root, runtime::Clock& clock,
                       std::function<void(std::function<void()>)> spawn_blocking);

    std::filesystem::path path() const;
    /// The saved record, sanitised; the defaults when the file is missing or unreadable
    /// (silently) or corrupt (with a warning). Never fails.
    SidepanelState load() const;
    /// Writes the record whole, atomically; failures are logged.
    void save(const SidepanelState& state) const;
    /// Loads, applies `change` and saves; returns the record as saved.
    SidepanelState update(const std::function<void(SidepanelState&)>& change) const;
    /// As `update`, but the file is written once no change has come for `kQuietBeforeSave`,
    /// off the caller's thread (for the window's moves and resizes, one per pointer motion);
    /// loads see the change at once.
    SidepanelState update_later(const std::function<void(SidepanelState&)>& change) const;
    /// Writes a change still waiting for its quiet time (at exit).
    void flush() const;
    /// The `pushEnabled` of the last record loaded or saved, for readers that run too often to
    /// read the file.
    bool push_enabled() const;

    /// What the file keeps between calls; shared with the writers waiting for a quiet time.
    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

// ---- the side panel's values ----------------------------------------------------------------

struct LogicalPoint {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPoint&) const = default;
};
struct LogicalFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const LogicalFrame&) const = default;
};
/// A monitor's work area in logical pixels and its scale.
struct MonitorWorkArea {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 1;
    bool operator==(const MonitorWorkArea&) const = default;
};
/// The pebble's centre as the tracking thread hands it on: physical and logical pixels.
struct PebbleGeometry {
    std::int32_t physical_x = 0;
    std::int32_t physical_y = 0;
    std::int32_t logical_x = 0;
    std::int32_t logical_y = 0;
    bool operator==(const PebbleGeometry&) const = default;
};
struct FrameInsets {
    double horizontal = 0;
    double vertical = 0;
    bool operator==(const FrameInsets&) const = default;
};

enum class StashSide : std::uint8_t { NoSide = 0, Left = 1, Right = 2 };

/// The panel's flags as one value, as a reader sees them at one moment.
struct PanelState {
    platform::WindowHandle side_panel_hwnd = 0;
    std::uint32_t scale_permille = 0;
    std::uint64_t sidepanel_window_generation = 0;
    bool tracking_thread_started = false;
    SidepanelMode applied_sidepanel_mode = SidepanelMode::Floating;
    std::optional<MonitorWorkArea> monitor_work_area_cache;

    // Loading the relay page.
    bool sidepanel_boot_pending = false;
    bool sidepanel_navigation_failed = false;

    // The pebble form.
    bool pebble_gate_open = false;
    bool pebble_active = false;
    bool radial_menu_open = false;
    bool pebble_dragging = false;
    bool pebble_away_from_dock = false;
    StashSide pebble_stash_side = StashSide::NoSide;
    std::uint64_t pebble_generation = 0;
    std::uint64_t radial_opened_at_ms = 0;
    std::optional<LogicalPoint> pebble_center;
    /// The pebble geometry handed to the tracking thread: empty while nothing is pending, an
    /// empty inner value for "pending none".
    std::optional<std::optional<PebbleGeometry>> pending_pebble_geometry;
    std::uint64_t drag_started_at_ms = 0;
    std::uint64_t last_tracking_wake_ms = 0;

    // Push tiling.
    std::uint64_t push_generation = 0;
    /// The last foreground window that could be the user's work window.
    platform::WindowHandle last_external_window = 0;

    /// The outer position the program last gave the window, logical; a Moved event that only
    /// reports it back is not the user's doing.
    std::optional<LogicalPoint> own_position;
    /// A floating window was made and has not yet reported the position it was made at: what
    /// it reports before that is where it was while the window manager was still placing it.
    bool placement_pending = false;
};

/// The panel's flags, shared by the main thread, the tracking thread and a drag: one value
/// under one lock, read whole as a snapshot and changed only through the named transitions
/// below, so that no reader sees a transition half done. The lock is held for the copy or the
/// change alone, never across a call out of this class.
class PanelFlags {
  public:
    PanelState snapshot() const;

    // ---- the window and its monitor ----

    /// The panel's native window handle.
    void set_window_handle(platform::WindowHandle handle);
    void set_scale_permille(std::uint32_t permille);
    /// The work area of the panel's monitor, and its scale.
    void note_work_area(const MonitorWorkArea& area);
    /// A new window is being made; its generation (the count of windows made before it).
    std::uint64_t next_window_generation();
    /// True for the one caller that may start the tracking thread.
    bool claim_tracking_thread();
    /// The tracking thread could not be started; a later caller may try again.
    void release_tracking_thread();
    void set_applied_mode(SidepanelMode mode);
    void remember_own_position(LogicalPoint position);
    /// A floating window is being made at `position`.
    void place_new_window(LogicalPoint position);
    /// Whether a reported position is not the user's doing: the program's own, or one
    /// reported before the new window first reported its own (which ends that wait).
    bool own_move(LogicalPoint reported);
    /// The user moves the window (a drag the page asked for); the wait for the new window's
    /// first report is over.
    void user_moves_window();

    // ---- loading the relay page ----

    void set_boot_pending(bool pending);
    /// Whether the boot was pending; it no longer is.
    bool take_boot_pending();
    void set_navigation_failed(bool failed);
    /// Whether the last load had failed; the failure is forgotten.
    bool take_navigation_failed();

    // ---- the pebble; each transition that ends a drag under way moves the generation on ----

    void open_pebble_gate();
    /// The account's gate closes: no menu, no drag, nothing pending for the tracking thread.
    void close_pebble_gate();
    /// The pebble form begins over a panel in `applied` mode: shown, neither stashed nor with
    /// its menu open, away from the dock unless the panel was docked.
    void enter_pebble(SidepanelMode applied);
    /// The radial menu is about to open around the shown pebble.
    void begin_radial_menu();
    /// The radial menu is open, since `now_ms`.
    void radial_menu_shown(std::uint64_t now_ms);
    /// The radial menu closes; the pebble is shown again unless it is stashed. The side it is
    /// stashed at.
    StashSide end_radial_menu();
    /// The pebble becomes the tab at the `left` or right edge, away from the dock unless the
    /// panel is docked at that edge.
    void stash_pebble(bool left);
    /// The pebble form ends; true when the pebble had left the docked edge.
    bool leave_pebble();
    /// As `leave_pebble` while the pebble is shown; true when it was.
    bool leave_pebble_if_shown();
    /// A pebble drag begins at `now_ms`; the caller moves the generation on for it.
    void begin_pebble_drag(std::uint64_t now_ms);
    /// Moves the pebble's generation on (ending a drag under way); the new generation.
    std::uint64_t next_pebble_generation();
    /// The drag is over (or never started).
    void end_pebble_drag();
    /// The pebble's centre, or none to forget it.
    void set_pebble_center(std::optional<LogicalPoint> centre);
    /// The centre as a drag or a move found it and, when the work area is known, whether it
    /// left the docked edge.
    void note_pebble_center(LogicalPoint centre, const std::optional<MonitorWorkArea>& area);
    /// Hands a geometry (or none) to the tracking thread.
    void set_pending_geometry(std::optional<PebbleGeometry> geometry);
    void clear_pending_geometry();
    /// The geometry handed to the tracking thread, if any; none is pending afterwards.
    std::optional<std::optional<PebbleGeometry>> take_pending_geometry();
    /// True, noting `now_ms`, when no tracking round was asked for in the 80 ms before.
    bool claim_tracking_wake(std::uint64_t now_ms);
    /// The panel's window is gone.
    void forget_window();

    // ---- push tiling ----

    /// Moves the push generation on (a relayout waiting out its delay gives up); the new one.
    std::uint64_t next_push_generation();
    void set_last_external_window(platform::WindowHandle handle);

  private:
    mutable std::mutex mutex_;
    PanelState state_;
};
/// Wakes the tracking thread: any number of wakes before it next looks make one round.
class TrackingWakes {
  public:
    void wake();
    /// Sleeps on `clock` until `deadline`, a wake or `stop`; a wake that came since the last
    /// wait ends this one at once.
    void wait(runtime::Clock& clock, runtime::SteadyTime deadline, const std::stop_token& stop);

  private:
    std::mutex mutex_;
    bool pending_ = false;
    std::optional<std::stop_source> waiting_;
};

/// The pending hub install and the side panel's ready flag, behind one lock.
struct HubInstallSlot {
    std::mutex mutex;
    std::optional<HubInstallRequest> pending;
    bool sidepanel_ready = false;
};

// ---- geometry (pure) ------------------------------------------------------------------------

/// round(s x 1000), halves away from zero, clamped to 250..16000.
std::uint32_t scale_to_permille(double scale);
/// A monitor's work area in logical pixels, by its own scale (1 unless finite and positive).
MonitorWorkArea logical_work_area(const framework::Monitor& monitor);
/// The docked frame (position and client size) on a work area.
LogicalFrame docked_frame(SidepanelMode mode, double docked_width, const MonitorWorkArea& area,
                          FrameInsets insets);
/// Whether one work area overlaps the frame by at least 120 x 40.
bool frame_on_screen(const LogicalFrame& frame, const std::vector<MonitorWorkArea>& areas);
/// The frame's position centred on the work area, never left of or above its origin.
LogicalPoint recentred_position(const LogicalFrame& frame, const MonitorWorkArea& area);
/// The floating frame the panel takes when it leaves the pebble beside `pebble_box`.
LogicalFrame place_floating_beside_pebble(const SidepanelState& state,
                                          const LogicalFrame& pebble_box,
                                          const MonitorWorkArea& area);
/// Where a floating `frame` must go to be seen: none while a work area shows it (or none is
/// known), else its position centred on `area`.
std::optional<LogicalPoint> offscreen_recentre(const LogicalFrame& frame,
                                               const std::vector<MonitorWorkArea>& areas,
                                               const MonitorWorkArea& area);

/// What a new side-panel window is made from the saved record: its client size and where it
/// opens. A floating frame no monitor shows opens centred on the primary monitor; a floating
/// window waits for its first reported position (`PanelFlags::place_new_window`).
struct NewWindowPlacement {
    double inner_width = 0;
    double inner_height = 0;
    LogicalPoint position;
    bool floating = false;
    bool operator==(const NewWindowPlacement&) const = default;
};
NewWindowPlacement new_window_placement(const SidepanelState& state,
                                        const std::vector<MonitorWorkArea>& areas,
                                        const std::optional<MonitorWorkArea>& primary);
/// The description of a new side-panel window, before the framework's callbacks are attached:
/// the boot page with `init_script`, no decorations, no stacking above other windows until the
/// saved choice is applied, software painting, every frame's navigation guarded.
framework::WebviewWindowDescription new_window_description(const SidepanelState& state,
                                                           const NewWindowPlacement& placement,
                                                           const std::string& init_script);

// ---- the window's surroundings --------------------------------------------------------------

/// The window labelled `sidepanel`, when it exists.
std::optional<framework::WebviewWindow> find_panel(const framework::AppHandle& app);
/// The monitor the window is on, else the primary one; none when neither is known.
std::optional<framework::Monitor> panel_monitor(const framework::WebviewWindow& window);
/// The work areas of every monitor, logical.
std::vector<MonitorWorkArea> all_work_areas(const framework::AppHandle& app);
/// The frame's thickness in logical pixels; (0, 0), with a warning, when it cannot be read.
FrameInsets sidepanel_frame_insets(const framework::WebviewWindow& window);

enum class StackingOrder : std::uint8_t { AlwaysOnTop = 0, Normal = 1, AlwaysOnBottom = 2 };

/// The part of the work area beside the docked panel, logical pixels.
struct PushArea {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const PushArea&) const = default;
};

/// The sidecar's word for the operation.
std::string_view window_control_word(WindowControl control);
/// Tells the page that the pebble form has ended.
std::string pebble_mode_off_script();

// ---- page bridges ---------------------------------------------------------------------------

/// The host language: the first preferred UI language, "en" when there is none.
std::string host_language(const std::vector<std::string>& ui_languages);
/// The compact window-state JSON of a record, keys in alphabetical order.
std::string window_state_json(const SidepanelState& state);
std::string window_state_script(const SidepanelState& state);
/// The one script run in every document of the side panel before the page's own.
/// `relay_ports` are the ports whose pages may receive the secret; `host`, when known, comes
/// first, as the capabilities global.
std::string build_initialization_script(const SidepanelState& state,
                                        const std::optional<std::string>& secret,
                                        const std::string& language,
                                        const std::vector<std::uint16_t>& relay_ports,
                                        const std::optional<disclosure::HostDisclosure>& host);
/// Hands the secret to the page, but only to a page on one of `relay_ports`.
std::string relay_secret_script(const std::string& secret,
                                const std::vector<std::uint16_t>& relay_ports);
void broadcast_window_state(const framework::WebviewWindow& window, const SidepanelState& state);

// ---- navigation -----------------------------------------------------------------------------

/// The relay page of the side panel: "http://127.0.0.1:" + port + "/sidepanel.html".
std::string relay_page_url(std::uint16_t relay_port);
bool is_app_internal_url(std::string_view url);
bool is_external_scheme(std::string_view scheme);
bool is_sidepanel_page(std::string_view uri, std::uint16_t relay_port);
/// Whether a URL is a page of the relay: http or https, host 127.0.0.1 or localhost, no user
/// information, on one of `relay_ports`.
bool is_relay_origin(std::string_view url, const std::vector<std::uint16_t>& relay_ports);

// ---- hub install hand-off ------------------------------------------------------------------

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

// ---- the panel ------------------------------------------------------------------------------

/// The side panel: what the composition root hands it, its flags, its saved record, the hub
/// install waiting for its page and its tracking thread, and the verbs that work on them. The
/// verbs take the application handle for the framework's calls; they never look the panel up.
/// A task a verb defers (to the main thread, a blocking lane, a drag thread) holds the
/// application handle, which keeps the application and its managed panel alive: it may use the
/// panel it was made by.
class SidePanel {
  public:
    /// Throws std::invalid_argument without a clock or without either task lane.
    explicit SidePanel(WindowEnv env);
    /// Stops and joins the tracking thread.
    ~SidePanel();
    SidePanel(const SidePanel&) = delete;
    SidePanel& operator=(const SidePanel&) = delete;

    const WindowEnv& env() const { return env_; }
    runtime::Clock& clock() const { return *env_.clock; }
    PanelFlags& flags() { return flags_; }
    const SidepanelStateFile& state_file() const { return state_file_; }
    HubInstallSlot& hub_install() { return hub_install_; }
    TrackingWakes& tracking_wakes() { return wakes_; }
    /// What the pebble's probes remember between rounds.
    desktop_context::PebbleContextState& context_state() { return context_state_; }
    /// The observer of the relay page's loads, for the newest window.
    windows_navigation::NavigationObservers& navigation_observers() { return observers_; }

    /// Milliseconds since the first call, on the panel's clock.
    std::uint64_t monotonic_ms();

    /// Starts the tracking thread once, when the environment asks for it and gives a desktop.
    void start_tracking(const framework::AppHandle& app);
    /// Stops and joins the tracking thread, if one runs; its owner does so before the clock it
    /// sleeps on goes away.
    void stop_tracking();

    // ---- the window (sidepanel.cpp) ----

    /// As the public `show_or_create_sidepanel`.
    void show_or_create_sidepanel(const framework::AppHandle& app, std::uint16_t relay_port);
    /// As the public `toggle_sidebar`.
    bool toggle_sidebar(const framework::AppHandle& app, std::uint16_t relay_port);
    void hide_sidepanel(const framework::AppHandle& app);
    void minimize_sidepanel(const framework::AppHandle& app);
    bool is_sidepanel_visible(const framework::AppHandle& app);
    /// Puts the window where the state says: the docked frame on its monitor, or, for a
    /// floating frame that no monitor shows, the centre of its monitor (logged when
    /// `log_offscreen`). The recentred position is not saved.
    void place_sidepanel(const framework::AppHandle& app, const framework::WebviewWindow& window,
                         const SidepanelState& state, bool log_offscreen);
    /// The window-event handler of the window labelled `label`, made as the `generation`th.
    void on_sidepanel_window_event(const framework::AppHandle& app, const std::string& label,
                                   std::uint64_t generation, framework::WindowEvent& event);

    // ---- modes, docking and stacking (modes.cpp) ----

    void apply_sidepanel_mode(const framework::AppHandle& app, SidepanelMode mode);
    /// Applies the record's mode as `apply_sidepanel_mode` does, saving this record instead of
    /// the one in the file.
    void apply_sidepanel_state(const framework::AppHandle& app, const SidepanelState& state);
    void set_stacking_order(const framework::AppHandle& app, StackingOrder order);
    void reset_sidepanel(const framework::AppHandle& app);
    void apply_window_control(const framework::AppHandle& app, WindowControl control);
    /// The work area and scale of the panel's monitor; also updates `scale_permille` and the
    /// cache.
    std::optional<MonitorWorkArea> monitor_work_area(const framework::WebviewWindow& window);
    /// The pebble look (on) or the normal look (off).
    void set_pebble_backdrop(const framework::WebviewWindow& window, bool on);
    /// Notes the window's native handle, when it has one.
    void store_handle(const framework::WebviewWindow& window);

    // ---- push tiling (push.cpp) ----

    /// Saves the setting; on, tiles at once; off, cancels a pending relayout (the pushed
    /// window stays where it is).
    void set_push_enabled(const framework::AppHandle& app, bool enabled);
    /// Tiles the user's work window beside the docked panel when push is on. Asked on the main
    /// thread, it runs on a blocking thread instead.
    void relayout_push(const framework::AppHandle& app);
    /// A relayout 250 ms from now, unless another request or push going off comes first.
    void schedule_push_relayout(const framework::AppHandle& app);
    /// Chooses the window to tile (the foreground one, the last one tracked, the topmost) and
    /// puts its visible frame on the area beside the panel.
    void push_tile_windows(const framework::WebviewWindow& window, SidepanelMode mode,
                           PushArea area, double scale);
    /// One round of the foreground tracking: remembers the user's work window and schedules a
    /// relayout when it changed. The two handles belong to the caller's loop (0 at its start).
    void track_foreground_window(const framework::AppHandle& app, std::uint32_t own_pid,
                                 platform::WindowHandle& last_seen,
                                 platform::WindowHandle& last_tracked);

    // ---- the pebble (pebble.cpp, drag.cpp, tracking.cpp) ----

    /// Whether the account may use the pebble; a refusal is logged and ends a shown pebble.
    bool allow_pebble_action(const framework::AppHandle& app, std::string_view action);
    void set_pebble_gate(const framework::AppHandle& app, bool open);
    void enter_pebble_mode(const framework::AppHandle& app);
    void open_radial_menu(const framework::AppHandle& app);
    void close_radial_menu(const framework::AppHandle& app);
    void stash_pebble(const framework::AppHandle& app, bool left);
    void restore_from_pebble(const framework::AppHandle& app);
    /// Queues the stash at a drop for the main thread; it happens only if the pebble is still
    /// shown without its menu by then.
    void post_pebble_stash_task(const framework::AppHandle& app, bool left);
    /// The window-event handler's part for a move of the pebble window during a drag.
    void follow_pebble_move(const framework::WebviewWindow& window,
                            framework::PhysicalPosition position);
    /// Hands a geometry (or none) to the tracking thread and wakes it.
    void set_pebble_geometry(std::optional<PebbleGeometry> geometry);
    /// Wakes the tracking thread, at most once per 80 ms.
    void request_tracking_round(std::uint64_t now_ms);
    /// "start_drag": a pebble drag on its own thread, or the framework's window drag.
    void start_drag(const framework::AppHandle& app);

    // ---- navigation and the page (navigation.cpp, bridges.cpp) ----

    /// As the public `relay_port_held`.
    std::expected<void, std::string> relay_port_held(const framework::AppHandle& app,
                                                     std::uint16_t port);
    /// The navigation guard: true allows.
    bool on_sidepanel_navigation(const framework::AppHandle& app, const std::string& url);
    framework::NewWindowResponse on_sidepanel_new_window(const framework::AppHandle& app,
                                                         const std::string& url);
    /// The download handler: only a file of the relay's own origin, asked for by the relay's
    /// page whose load passed the owner check, while the sidecar still holds the port, is
    /// saved; every other download is refused and logged.
    bool on_sidepanel_download(const framework::AppHandle& app,
                               const framework::WebviewWindow& window,
                               const framework::DownloadEvent& event);
    void open_in_system_browser(const framework::AppHandle& app, std::string url);
    /// Installs the load observer of a new window and, once the boot is over, loads the relay
    /// page.
    void start_observed_sidepanel_navigation(const framework::AppHandle& app,
                                             std::uint64_t generation, std::uint16_t relay_port);
    /// The outcome of a load of the relay page.
    void on_sidepanel_navigation_result(const framework::AppHandle& app, bool failed, int status);
    /// As the public `navigate_to_start_page`.
    void navigate_to_start_page(const framework::AppHandle& app, std::uint16_t relay_port);
    /// As the public `recover_sidepanel_navigation`.
    void recover_sidepanel_navigation(const framework::AppHandle& app, std::uint16_t relay_port);
    /// As the public `deliver_relay_secret`.
    void deliver_relay_secret(const framework::AppHandle& app, const std::string& secret);

    // ---- hub install hand-off (hub_install.cpp) ----

    /// As the public `hand_off_hub_install`.
    void hand_off_hub_install(const framework::AppHandle& app, HubInstallRequest request);
    /// The side panel's relay page has loaded: sets the ready flag and delivers a pending
    /// request.
    void set_sidepanel_ready(const framework::AppHandle& app);
    /// The side panel was created anew, navigated or destroyed; a pending request is kept.
    void clear_sidepanel_ready();

  private:
    void create_sidepanel(const framework::AppHandle& app, std::uint16_t relay_port);
    void show_existing(const framework::AppHandle& app, const framework::WebviewWindow& window,
                       std::uint16_t relay_port);
    // `given`: the record to apply and save in place of the one in the file.
    void apply_mode(const framework::AppHandle& app, SidepanelMode mode,
                    const SidepanelState* given);
    void relayout_push_here(const framework::AppHandle& app);
    /// The relay's ports as its session says now: HTTP, then HTTPS when known.
    std::vector<std::uint16_t> current_relay_ports() const;
    std::optional<std::uint16_t> relay_page_port(std::string_view target) const;
    std::expected<void, std::string> owner_check(std::uint16_t port) const;
    void show_boot_page(const framework::AppHandle& app);
    void refuse_relay_page(const framework::AppHandle& app, const std::string& why);
    void navigate_panel(const framework::AppHandle& app, const framework::WebviewWindow& window,
                        std::uint16_t relay_port,
                        const std::function<void(const std::string&)>& on_failure);

    WindowEnv env_;
    PanelFlags flags_;
    SidepanelStateFile state_file_;
    HubInstallSlot hub_install_;
    TrackingWakes wakes_;
    desktop_context::PebbleContextState context_state_;
    windows_navigation::NavigationObservers observers_;
    std::mutex start_mutex_;
    std::optional<runtime::SteadyTime> started_at_;
    std::mutex tracking_mutex_;
    std::optional<std::jthread> tracking_thread_;
};

/// The application's side panel, for the entry points and the framework's callbacks. Ends the
/// program when none was managed.
SidePanel& side_panel(const framework::AppHandle& app);

}  // namespace tovrel::window
