#pragma once
// What the pebble points at. One survey of the desktop's windows sorts them into candidates,
// application windows and task bars; the naming rules turn an executable and a title into the
// name a user knows; the probes find a task bar button or a browser tab under the pebble; and
// the snapshot puts it together into the context the side panel's page receives, raising the
// target during a drag and activating it at the drop.
//
// Everything here runs on the side panel's tracking thread, apart from the calls that forget
// what was raised or sent, which the drag start and the pebble's own code make.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/ui_automation.hpp"

namespace tovrel::desktop_context {

using platform::AutomationElement;
using platform::DesktopPort;
using platform::ScreenPoint;
using platform::ScreenRect;
using platform::UiAutomationClient;
using platform::WindowHandle;

// ---- Application naming ----

struct MakerApp {
    std::string_view id;
    std::string_view display_name;
};

/// The maker's application family, in the order in which it is matched.
extern const std::vector<MakerApp> kMakerApps;

/// The display name of the application of an executable name (or any name in its place) and a
/// window title; none when both are empty, or for a frame host whose title is empty.
std::optional<std::string> classify_app(std::string_view process, std::string_view title);
/// The text after the title's last separator (em dash, hyphen, en dash, tried in that order), or
/// the whole trimmed title; none for an empty title.
std::optional<std::string> title_tail_segment(std::string_view title);
/// Whether the executable name or the display name is a web browser's.
bool is_browser_app(std::string_view process, std::string_view app);

// ---- Window survey ----

struct CandidateWindow {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    WindowHandle hwnd = 0;
    std::uint32_t pid = 0;
    bool visible = true;
    bool minimized = false;
    bool has_title = false;
    bool cloaked = false;
    bool tool_like = false;
};

struct AppWindowRef {
    WindowHandle hwnd = 0;
    std::uint32_t pid = 0;
    bool minimized = false;
    friend bool operator==(const AppWindowRef&, const AppWindowRef&) = default;
};

struct TaskbarRect {
    WindowHandle hwnd = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const TaskbarRect&, const TaskbarRect&) = default;
};

struct WindowSurvey {
    std::vector<CandidateWindow> candidates;
    std::vector<AppWindowRef> app_windows;
    std::vector<TaskbarRect> taskbars;
    double scale = 1.0;
    std::uint32_t own_pid = 0;
};

struct AppWindowRecord {
    std::string process;
    std::string app;
    std::string title;
    WindowHandle hwnd = 0;
    std::uint32_t pid = 0;
    bool minimized = false;
};

/// One pass over the desktop's top-level windows, topmost first.
WindowSurvey survey_windows(DesktopPort& desktop, double scale, std::uint32_t own_pid);
/// Sorts one window into the survey's lists.
void collect_candidate_window(const platform::TopLevelWindow& window, WindowSurvey& survey);
/// Whether the pebble may point at the window and push tiling may move it.
bool is_eligible(const CandidateWindow& window, std::uint32_t own_pid);
/// round(k × s) clamped to 32 bits, with s taken as 1 when it is not a finite number above 0.
std::int32_t scaled(double k, double s);

/// The window's title, trimmed.
std::string window_title(DesktopPort& desktop, WindowHandle window);
/// The stem of the process's executable ("soffice" for soffice.bin); empty when unreadable.
std::string process_image_name(DesktopPort& desktop, std::uint32_t pid);
/// The last path component without its last extension.
std::string file_stem(std::string_view path);
std::vector<AppWindowRecord> candidate_window_records(DesktopPort& desktop,
                                                      const std::vector<AppWindowRef>& refs);

// ---- Probes ----

struct TaskbarButton {
    AutomationElement element = 0;
    ScreenRect rect;
    std::int32_t distance = 0;
};

struct BrowserTab {
    AutomationElement element = 0;
    std::string name;
};

/// The first task bar whose band the cursor, the probe point or the reach point touches.
std::optional<TaskbarRect> touched_taskbar(const std::vector<TaskbarRect>& taskbars,
                                           ScreenPoint cursor, ScreenPoint probe, ScreenPoint reach,
                                           double s);
std::optional<TaskbarButton> find_taskbar_button(UiAutomationClient& client,
                                                 const TaskbarRect& taskbar, ScreenPoint cursor,
                                                 ScreenPoint probe, ScreenPoint reach, double s);
/// A button's name without its pinned and window-count suffixes; none when empty or ignored.
std::optional<std::string> clean_taskbar_button_name(std::string_view name);
std::optional<std::string> taskbar_button_app_name(UiAutomationClient& client,
                                                   AutomationElement button);
/// How well a record matches a button's name: 100, 95, 90, 80, 75, 60, or 0 for no match.
int taskbar_match_score(std::string_view button_name, const AppWindowRecord& record);
std::optional<AppWindowRecord> match_taskbar_button(std::string_view button_name,
                                                    const std::vector<AppWindowRecord>& records);
std::optional<BrowserTab> find_browser_tab(UiAutomationClient& client, WindowHandle browser,
                                           ScreenRect bounds, ScreenPoint cursor, ScreenPoint probe,
                                           double s);
std::optional<BrowserTab> find_automation_element(UiAutomationClient& client,
                                                  AutomationElement parent, ScreenRect bounds,
                                                  ScreenPoint cursor, ScreenPoint probe,
                                                  std::int32_t a, std::int32_t b, double s,
                                                  int depth);
/// Selects a tab through its selection-item pattern, else invokes it.
void invoke_automation_element(UiAutomationClient& client, AutomationElement element);

// ---- The side panel as the snapshot sees it ----

/// The side panel's values and flags that the snapshot reads, and the page it talks to. The
/// window module gives its own; tests give theirs.
class PebblePanel {
  public:
    virtual ~PebblePanel() = default;
    /// The side panel's window; 0 while it is not known.
    virtual WindowHandle side_panel() const = 0;
    /// The side panel's monitor scale in thousandths.
    virtual std::uint32_t scale_permille() const = 0;
    virtual bool gate_open() const = 0;
    virtual bool pebble_active() const = 0;
    virtual bool radial_menu_open() const = 0;
    virtual void clear_dragging() = 0;
    /// Evaluates a script in the side panel's page; errors are dropped.
    virtual void evaluate_script(const std::string& script) = 0;
};

/// Restores the window when minimised, activates it and keeps the pebble on top; nothing while
/// the radial menu is open.
void activate_window(DesktopPort& desktop, PebblePanel& panel, WindowHandle window);
void raise_window_without_focus(DesktopPort& desktop, PebblePanel& panel, WindowHandle window);
void keep_pebble_topmost(DesktopPort& desktop, PebblePanel& panel);

// ---- Automation client ----

/// The tracking thread's automation client; none where the desktop has none or it failed.
std::unique_ptr<UiAutomationClient> init_ui_automation(platform::UiAutomationPort& port);

// ---- Snapshot ----

enum class PebbleProbeAction : std::uint8_t { Inspect = 0, Raise = 1, Activate = 2 };
std::string_view action_text(PebbleProbeAction action);

inline constexpr std::string_view kPebbleContextEvent = "tovrel:desktop-pebble-context";

struct PebbleContextResult {
    std::string context_json;
    std::string app_name;
    std::string surface_kind;
    std::string hit_source;
    std::size_t candidates_count = 0;
};

struct ContextPorts {
    DesktopPort& desktop;
    PebblePanel& panel;
    /// None: no automation client, so no probe runs.
    UiAutomationClient* automation = nullptr;
};

std::optional<PebbleContextResult> build_desktop_context(std::string_view executable,
                                                         std::string_view title, std::uint32_t pid,
                                                         std::int32_t screen_x,
                                                         std::int32_t screen_y, ScreenRect bounds,
                                                         std::size_t candidates_count,
                                                         std::string_view hit_source);
struct PebbleContextState;

std::optional<PebbleContextResult> desktop_context_snapshot(ContextPorts ports,
                                                            PebbleContextState& state,
                                                            std::uint32_t own_pid,
                                                            std::optional<ScreenPoint> pebble,
                                                            PebbleProbeAction action);
/// Takes a snapshot and dispatches it in the page when it differs from the last one sent (or
/// when forced). Does nothing, and forgets what was sent, while the pebble is not showing.
void update_pebble_context(ContextPorts ports, PebbleContextState& state, std::uint32_t own_pid,
                           std::optional<ScreenPoint> pebble, PebbleProbeAction action, bool force);
/// The script that dispatches the context event; `detail_json` is a context's JSON or "null".
std::string pebble_context_script(std::string_view detail_json);

// ---- What the probes remember ----

/// What one pebble's probes keep between rounds: the window a drag last raised and the context
/// last sent. Its owner (the side panel) keeps it for as long as the pebble can be probed.
struct PebbleContextState {
    std::atomic<WindowHandle> last_raised_hwnd{0};
    std::mutex target_key_mutex;
    std::string last_target_key;
    std::mutex sent_mutex;
    std::string last_sent_pebble_context;
};

/// At a drag's start: the first raise of the drag always raises its target.
void forget_raised_target(PebbleContextState& state);
/// When the pebble view ends or is not showing: the next context is always sent.
void forget_sent_context(PebbleContextState& state);

}  // namespace tovrel::desktop_context
