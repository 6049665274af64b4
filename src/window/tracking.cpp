// The side-panel tracking thread: a round every 350 ms (80 ms during a drag, at once when
// woken) that notes the user's work window for push tiling, finds where the pebble is, turns
// the end of a drag into a stash or an activation, and keeps the page's desktop context
// current. The rest of the program reaches it only through the panel's flags, the geometry slot
// and the panel's wakes.

#include <pthread.h>

#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "window/pebble.hpp"

namespace tovrel::window {

namespace {

using desktop_context::PebbleProbeAction;

// The side panel as the desktop-context refresh sees it.
class WindowPebblePanel final : public desktop_context::PebblePanel {
  public:
    WindowPebblePanel(PanelFlags& flags, framework::WebviewWindow window)
        : flags_(flags), window_(std::move(window)) {}
    // Each getter takes a fresh snapshot, so two answers within one refresh can come from
    // different moments.
    platform::WindowHandle side_panel() const override { return flags_.snapshot().side_panel_hwnd; }
    std::uint32_t scale_permille() const override { return flags_.snapshot().scale_permille; }
    bool gate_open() const override { return flags_.snapshot().pebble_gate_open; }
    bool pebble_active() const override { return flags_.snapshot().pebble_active; }
    bool radial_menu_open() const override { return flags_.snapshot().radial_menu_open; }
    void clear_dragging() override { flags_.end_pebble_drag(); }
    // The result of the evaluation is dropped, so a script that fails to run is not reported from
    // here.
    void evaluate_script(const std::string& script) override { (void)window_.eval(script); }

  private:
    PanelFlags& flags_;
    framework::WebviewWindow window_;
};

// The edge a drop tucks the pebble into, if any.
StashSide drop_side(LogicalPoint centre, const MonitorWorkArea& area,
                    std::optional<platform::ScreenPoint> cursor, double scale) {
    // The bands reach 24 logical units inward from the work area's edges: with x 0 and width 1920
    // they end at 24 and begin at 1896.
    const double left_band = area.x + 24;
    const double right_band = area.x + area.width - 24;
    if (cursor) {
        // The cursor comes in physical pixels and is divided down to the logical units of the
        // centre. Either point in a band is enough: a cursor at 30 with scale 1.5 gives 20, a left
        // drop even when the centre is at 60.
        const double kx = cursor->x / scale;
        if (centre.x <= left_band || kx <= left_band) return StashSide::Left;
        if (centre.x >= right_band || kx >= right_band) return StashSide::Right;
        return StashSide::NoSide;
    }
    if (centre.x <= left_band) return StashSide::Left;
    if (centre.x >= right_band) return StashSide::Right;
    // Without a cursor the reach is wider, measured 40 units out from the centre with 4 units of
    // slack: with the area at 0, a centre at 44 still counts as left.
    if (centre.x - 40 <= area.x + 4) return StashSide::Left;
    if (centre.x + 40 >= area.x + area.width - 4) return StashSide::Right;
    return StashSide::NoSide;
}

}  // namespace

// Anything under 250 permille, zero included, counts as a scale of 1.0, so callers can divide by
// the result; 1500 gives 1.5.
double thread_scale(const PanelFlags& flags) {
    const std::uint32_t permille = flags.snapshot().scale_permille;
    return permille < 250 ? 1.0 : permille / 1000.0;
}

void SidePanel::request_tracking_round(std::uint64_t now_ms) {
    if (flags_.claim_tracking_wake(now_ms)) wakes_.wake();
}

// The geometry is stored before the wake so that the woken round finds it. An empty geometry still
// counts as pending: it forces a refresh at the sampled position.
void SidePanel::set_pebble_geometry(std::optional<PebbleGeometry> geometry) {
    flags_.set_pending_geometry(geometry);
    wakes_.wake();
}

// Prefers the live window rectangle and falls back to the stored centre when the radial menu is
// open, there is no handle, or the rectangle is implausible. Returns nothing when no centre is
// stored either.
std::optional<PebbleGeometry> sample_pebble_position(PanelFlags& g,
                                                     platform::DesktopPort& desktop) {
    const double scale = thread_scale(g);
    const platform::WindowHandle handle = g.snapshot().side_panel_hwnd;
    if (!g.snapshot().radial_menu_open && handle != 0) {
        // The size limit is in logical units: at scale 1.5 a side of 144 pixels gives 96 and
        // passes, while a larger window is not taken for the pebble.
        if (const auto r = desktop.window_rect(handle);
            r && r->left > -30000 && r->top > -30000 && r->width > 0 && r->height > 0 &&
            r->width / scale <= 96 && r->height / scale <= 96) {
            const LogicalPoint c{(r->width / 2.0 + r->left) / scale,
                                 (r->height / 2.0 + r->top) / scale};
            if (c.x > -15000 && c.y > -15000) {
                // Only a drag updates the noted centre from the live window; sampling at rest
                // leaves it alone.
                if (g.snapshot().pebble_dragging) note_pebble_center(g, c, cached_work_area(g));
                // Widened to 64 bits before the addition, so a large left edge plus half the width
                // cannot overflow.
                const std::int64_t px = std::int64_t{r->left} + r->width / 2;
                const std::int64_t py = std::int64_t{r->top} + r->height / 2;
                return PebbleGeometry{saturate_round(static_cast<double>(px)),
                                      saturate_round(static_cast<double>(py)), saturate_round(c.x),
                                      saturate_round(c.y)};
            }
        }
    }
    if (const auto c = stored_pebble_center(g)) return pebble_geometry_at(*c, scale);
    return std::nullopt;
}

PebbleTracker::PebbleTracker(SidePanel& panel, framework::AppHandle app,
                             platform::DesktopPort& desktop, Refresh refresh, std::uint32_t own_pid)
    : panel_(panel),
      app_(std::move(app)),
      desktop_(desktop),
      refresh_(std::move(refresh)),
      own_pid_(own_pid) {}

void PebbleTracker::round() {
    SidePanel& side = panel_;
    auto& g = side.flags();
    // Push tiling follows the user's work window whatever form the panel has, so this comes
    // before the pebble's own checks.
    side.track_foreground_window(app_, own_pid_, last_seen_foreground_, last_tracked_foreground_);
    // With the gate closed or the pebble inactive, leftover drag and geometry are dropped, so they
    // cannot act on a later round.
    if (const PanelState now = g.snapshot(); !now.pebble_gate_open || !now.pebble_active) {
        desktop_context::forget_sent_context(side.context_state());
        g.clear_pending_geometry();
        g.end_pebble_drag();
        return;
    }
    const auto window = find_panel(app_);
    if (!window) return;
    const platform::WindowHandle handle = g.snapshot().side_panel_hwnd;
    const bool shown = handle != 0 && desktop_.is_visible(handle) && !desktop_.is_minimized(handle);
    // The flags are read again because other threads may have changed them since the first check.
    // A pending geometry stays in its slot here, for a round that finds the window shown.
    if (const PanelState now = g.snapshot();
        !shown || !now.pebble_gate_open || !now.pebble_active) {
        desktop_context::forget_sent_context(side.context_state());
        g.end_pebble_drag();
        return;
    }
    std::optional<PebbleGeometry> geometry = sample_pebble_position(g, desktop_);
    const auto pending = g.take_pending_geometry();

    // The drag and its start time as one value: a drag begun meanwhile comes with its own.
    const PanelState drag = g.snapshot();
    if (!drag.pebble_dragging) {
        if (!pending) {
            refresh_(*window, geometry, PebbleProbeAction::Inspect, false);
        } else {
            // A pending entry without a position keeps the sampled one; either way the refresh is
            // forced.
            if (*pending) geometry = *pending;
            refresh_(*window, geometry, PebbleProbeAction::Inspect, true);
        }
        return;
    }

    const std::uint64_t now = side.monotonic_ms();
    const std::uint64_t started = drag.drag_started_at_ms;
    // Clamped to zero, since the unsigned subtraction would wrap to a huge value if the start were
    // later than now.
    const std::uint64_t elapsed = now > started ? now - started : 0;
    // For the first 40 ms the drag goes on whatever the button says: started at 1000 and seen at
    // 1030, it is only raised.
    if (elapsed < 40 || desktop_.primary_button_down()) {
        refresh_(*window, geometry, PebbleProbeAction::Raise, false);
        return;
    }
    // The button is up: the drag has ended here.
    g.end_pebble_drag();
    const auto area = cached_work_area(g);
    const auto centre = stored_pebble_center(g);
    if (area && centre) {
        const StashSide drop =
            drop_side(*centre, *area, desktop_.cursor_position(), thread_scale(g));
        if (drop != StashSide::NoSide) {
            side.post_pebble_stash_task(app_, drop == StashSide::Left);
            return;
        }
    }
    // Reached when the drop is away from the edges, or when the work area or centre is unknown. An
    // open radial menu suppresses the activation.
    if (!g.snapshot().radial_menu_open)
        refresh_(*window, geometry, PebbleProbeAction::Activate, true);
}

PebbleTracker::Refresh context_refresh(SidePanel& side, platform::DesktopPort& desktop,
                                       platform::UiAutomationClient* automation,
                                       std::uint32_t own_pid) {
    // The closure holds references and a raw automation pointer, so the panel, the desktop and the
    // client must outlive it.
    return [&side, &desktop, automation, own_pid](const framework::WebviewWindow& window,
                                                  const std::optional<PebbleGeometry>& geometry,
                                                  PebbleProbeAction action, bool force) {
        WindowPebblePanel panel(side.flags(), window);
        std::optional<platform::ScreenPoint> point;
        if (geometry) point = platform::ScreenPoint{geometry->physical_x, geometry->physical_y};
        desktop_context::update_pebble_context({desktop, panel, automation}, side.context_state(),
                                               own_pid, point, action, force);
    };
}

// The period is chosen anew before each wait, and the stop is checked again after it, so a stop
// that ends the wait starts no further round.
void run_pebble_tracking_loop(SidePanel& panel, PebbleTracker& tracker, std::stop_token stop) {
    while (!stop.stop_requested()) {
        const auto period =
            panel.flags().snapshot().pebble_dragging ? kDraggingTrackingPeriod : kTrackingPeriod;
        panel.tracking_wakes().wait(panel.clock(), panel.clock().now() + period, stop);
        if (stop.stop_requested()) return;
        tracker.round();
    }
}

void SidePanel::start_tracking(const framework::AppHandle& app) {
    const std::shared_ptr<platform::DesktopPort> desktop = env_.desktop;
    // Checked before the claim, so a call that cannot start a thread does not use it up.
    if (!env_.tracking_thread || !desktop) return;
    if (!flags_.claim_tracking_thread()) return;
    const std::shared_ptr<platform::UiAutomationPort> automation = env_.automation;
    std::lock_guard lock(tracking_mutex_);
    try {
        // The lambda shares ownership of the desktop and automation ports but holds the panel by
        // plain pointer, so the thread must be joined before the panel goes.
        tracking_thread_.emplace([this, app, desktop, automation](std::stop_token stop) {
            // Thread names are cut to 15 bytes.
            ::pthread_setname_np(::pthread_self(), "sidepanel-track");
            // Declared before the tracker, whose refresh keeps a raw pointer to it, so it is
            // destroyed after the tracker.
            std::unique_ptr<platform::UiAutomationClient> client;
            if (automation) client = desktop_context::init_ui_automation(*automation);
            const std::uint32_t pid = process::current_process_id();
            PebbleTracker tracker(*this, app, *desktop,
                                  context_refresh(*this, *desktop, client.get(), pid), pid);
            run_pebble_tracking_loop(*this, tracker, stop);
        });
    } catch (const std::system_error& e) {
        // Gives the claim back so that a later call can try again.
        flags_.release_tracking_thread();
        LOG_ERROR(kLogTarget, "Could not start the side-panel tracking thread",
                  log::display("error", e.what()));
    }
}

// The thread is moved out under the lock and joined after it is released, so the join blocks
// nobody waiting for the mutex. Must not be called from the tracking thread, which cannot join
// itself.
void SidePanel::stop_tracking() {
    std::optional<std::jthread> thread;
    {
        std::lock_guard lock(tracking_mutex_);
        thread = std::move(tracking_thread_);
        // Moving from an optional leaves it engaged, so it is emptied explicitly.
        tracking_thread_.reset();
    }
    thread.reset();  // requests the stop and joins
}

}  // namespace tovrel::window
