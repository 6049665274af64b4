#pragma once
// The Desktop Pebble: the side panel shrunk to a small disc that the user drags over other
// programs, with its radial menu and its edge stash; the drag that moves it; and the tracking
// thread that watches where it is, recognises the drop and keeps the page's desktop context
// current. The forms are announced to the page, which draws them.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "desktop_context/desktop_context.hpp"
#include "window/internal.hpp"

namespace tovrel::window {

// ---- the forms and what the page is told ---------------------------------------------------

enum class PebbleMode : std::uint8_t {
    Off,
    Pebble,
    Radial,
    RadialStashedLeft,
    RadialStashedRight,
    StashedLeft,
    StashedRight,
};
/// The page's word for a form ("radial-stashed-left").
std::string_view pebble_mode_word(PebbleMode mode);

/// Where the page should draw the disc, in logical pixels.
struct PebbleModeDetail {
    double pebble_x = 0;
    double pebble_y = 0;
    double viewport_width = 0;
    double viewport_height = 0;
    double local_center_x = 0;
    double local_center_y = 0;
    bool is_docked_at_nearest_edge = false;
    bool operator==(const PebbleModeDetail&) const = default;
};

/// One digit after the point; a negative zero is written "0.0".
std::string pebble_number_text(double value);
std::string pebble_mode_script(PebbleMode mode, const std::optional<PebbleModeDetail>& detail);
/// Evaluates the form's script in the panel's page; failures are dropped.
void set_pebble_mode_attr(const framework::WebviewWindow& window, PebbleMode mode,
                          const std::optional<PebbleModeDetail>& detail);

// ---- geometry (pure, logical pixels) --------------------------------------------------------

/// round(v), saturated to 32 bits; NaN gives 0.
std::int32_t saturate_round(double value);
/// The centre as the tracking thread hands it on: physical round(s x c), logical round(c).
PebbleGeometry pebble_geometry_at(LogicalPoint centre, double scale);
/// The pebble window's top-left corner for a centre, kept 4 from every edge of the work area;
/// without a centre, 24 from the right edge and 48 below the top.
LogicalPoint pebble_top_left(const MonitorWorkArea& area, std::optional<LogicalPoint> centre);
/// The radial menu window's top-left corner around the centre, or at the stash's edge.
LogicalPoint radial_menu_position(LogicalPoint centre, const MonitorWorkArea& area,
                                  StashSide stash);
/// The stash tab's top-left corner at a side, its middle as near `centre_y` as the band allows.
LogicalPoint stash_tab_position(double centre_y, const MonitorWorkArea& area, bool left);
/// The centre of a pebble-sized window from its physical rectangle; none for a window larger
/// than the pebble or one parked off-screen.
std::optional<LogicalPoint> pebble_logical_center(std::int32_t left, std::int32_t top,
                                                  std::uint32_t width, std::uint32_t height,
                                                  double scale);
/// Whether a pebble at `centre_x` has left the panel's docked edge.
bool pebble_away_from_dock(double centre_x, double area_x, double area_width,
                           SidepanelMode applied);
/// The side the panel is docked at; none while it floats.
StashSide docked_side(SidepanelMode applied);

// ---- the drag and the tracking thread -------------------------------------------------------

inline constexpr std::chrono::milliseconds kDragStep{8};
inline constexpr std::chrono::milliseconds kTrackingPeriod{350};
inline constexpr std::chrono::milliseconds kDraggingTrackingPeriod{80};

/// The scale the drag and tracking threads use: `scale_permille` / 1000, 1 below 250.
double thread_scale(const PanelFlags& flags);
/// The pebble's centre as last stored (none: forgotten), and storing it.
std::optional<LogicalPoint> stored_pebble_center(const PanelFlags& flags);
void store_pebble_center(PanelFlags& flags, std::optional<LogicalPoint> centre);
/// The work area the panel's monitor last had (`monitor_work_area_cache`).
std::optional<MonitorWorkArea> cached_work_area(const PanelFlags& flags);
/// Stores the centre and, when the work area is known, whether it left the docked edge.
void note_pebble_center(PanelFlags& flags, LogicalPoint centre,
                        const std::optional<MonitorWorkArea>& area);

/// One drag of the pebble window: set up with `begin`, then one `round` per 8 ms until it says
/// the drag is over. Only the desktop port is used, never the framework.
class PebbleDrag {
  public:
    PebbleDrag(SidePanel& panel, platform::DesktopPort& desktop, platform::WindowHandle handle,
               std::uint64_t generation);
    /// False when the button is already up or the window cannot be read: the drag ended.
    bool begin();
    /// False when the drag has ended.
    bool round();

  private:
    bool still_ours() const;
    void end() const;

    SidePanel& panel_;
    platform::DesktopPort& desktop_;
    platform::WindowHandle handle_;
    std::uint64_t generation_;
    std::uint32_t scale_seen_ = 0;
    std::int32_t width_ = 1;
    std::int32_t height_ = 1;
    std::int32_t offset_x_ = 0;
    std::int32_t offset_y_ = 0;
    std::optional<platform::ScreenPoint> last_target_;
};
/// The drag thread's body: rounds 8 ms apart on the panel's clock.
void run_pebble_drag_loop(SidePanel& panel, platform::DesktopPort& desktop,
                          platform::WindowHandle handle, std::uint64_t generation);

/// Where the pebble is: the window itself when it is pebble-sized, else the stored centre.
std::optional<PebbleGeometry> sample_pebble_position(PanelFlags& flags,
                                                     platform::DesktopPort& desktop);

/// The side-panel tracking thread's state and one round of its work.
class PebbleTracker {
  public:
    /// Asks the desktop context to describe (and raise or activate) what lies under the
    /// pebble; `force` sends it even when unchanged.
    using Refresh = std::function<void(const framework::WebviewWindow& window,
                                       const std::optional<PebbleGeometry>& geometry,
                                       desktop_context::PebbleProbeAction action, bool force)>;

    /// `panel` is the tracking thread's own panel; `app` its application.
    PebbleTracker(SidePanel& panel, framework::AppHandle app, platform::DesktopPort& desktop,
                  Refresh refresh, std::uint32_t own_pid);
    void round();

  private:
    SidePanel& panel_;
    framework::AppHandle app_;
    platform::DesktopPort& desktop_;
    Refresh refresh_;
    std::uint32_t own_pid_;
    platform::WindowHandle last_seen_foreground_ = 0;
    platform::WindowHandle last_tracked_foreground_ = 0;
};
/// The program's refresh: the page's desktop context through the desktop-context module.
PebbleTracker::Refresh context_refresh(SidePanel& panel, platform::DesktopPort& desktop,
                                       platform::UiAutomationClient* automation,
                                       std::uint32_t own_pid);

/// The tracking thread's body: a round every 350 ms, every 80 ms while dragging, and at once
/// when woken, on the panel's clock. Runs until `stop`.
void run_pebble_tracking_loop(SidePanel& panel, PebbleTracker& tracker, std::stop_token stop = {});

}  // namespace tovrel::window
