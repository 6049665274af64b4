// The side-panel tracking thread: a round every 350 ms (80 ms during a drag, at once when
// woken) that notes the user's work window for push tiling, finds where the pebble is, turns
// the end of a drag into a stash or an activation, and keeps the page's desktop context
// current. The rest of the program reaches it only through the shared flags, the geometry slot
// and the wake-up channel.

#include <pthread.h>

#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "window/pebble.hpp"

namespace tovrel::window {

namespace {

using desktop_context::PebbleProbeAction;

struct TrackingSlot {
    std::mutex mutex;
    std::optional<runtime::BoundedSender<std::monostate>> sender;
    // Kept so that tests can stop the thread before their clock goes away; the program never
    // stops it.
    std::optional<std::jthread> thread;
};

TrackingSlot& tracking_slot() {
    static auto* slot = new TrackingSlot();
    return *slot;
}

runtime::Clock& configured_clock() {
    const auto configured = env();
    return configured->clock != nullptr ? *configured->clock : runtime::SystemClock::instance();
}

// The side panel as the desktop-context refresh sees it.
class WindowPebblePanel final : public desktop_context::PebblePanel {
  public:
    explicit WindowPebblePanel(framework::WebviewWindow window) : window_(std::move(window)) {}
    platform::WindowHandle side_panel() const override { return globals().side_panel_hwnd; }
    std::uint32_t scale_permille() const override { return globals().scale_permille; }
    bool gate_open() const override { return globals().pebble_gate_open; }
    bool pebble_active() const override { return globals().pebble_active; }
    bool radial_menu_open() const override { return globals().radial_menu_open; }
    void clear_dragging() override { globals().pebble_dragging = false; }
    void evaluate_script(const std::string& script) override { (void)window_.eval(script); }

  private:
    framework::WebviewWindow window_;
};

void clear_pending_geometry() {
    auto& g = globals();
    std::lock_guard lock(g.pebble_geometry_mutex);
    g.pending_pebble_geometry.reset();
}

std::optional<std::optional<PebbleGeometry>> take_pending_geometry() {
    auto& g = globals();
    std::lock_guard lock(g.pebble_geometry_mutex);
    return std::exchange(g.pending_pebble_geometry, std::nullopt);
}

// The edge a drop tucks the pebble into, if any.
StashSide drop_side(LogicalPoint centre, const MonitorWorkArea& area,
                    std::optional<platform::ScreenPoint> cursor, double scale) {
    const double left_band = area.x + 24;
    const double right_band = area.x + area.width - 24;
    if (cursor) {
        const double kx = cursor->x / scale;
        if (centre.x <= left_band || kx <= left_band) return StashSide::Left;
        if (centre.x >= right_band || kx >= right_band) return StashSide::Right;
        return StashSide::NoSide;
    }
    if (centre.x <= left_band) return StashSide::Left;
    if (centre.x >= right_band) return StashSide::Right;
    if (centre.x - 40 <= area.x + 4) return StashSide::Left;
    if (centre.x + 40 >= area.x + area.width - 4) return StashSide::Right;
    return StashSide::NoSide;
}

}  // namespace

double thread_scale() {
    const std::uint32_t permille = globals().scale_permille;
    return permille < 250 ? 1.0 : permille / 1000.0;
}

void wake_tracking_thread() {
    std::optional<runtime::BoundedSender<std::monostate>> sender;
    {
        auto& slot = tracking_slot();
        std::lock_guard lock(slot.mutex);
        sender = slot.sender;
    }
    // A full channel already holds a wake: any number of wakes make one round.
    if (sender) (void)sender->try_send(std::monostate{});
}

void request_tracking_round(std::uint64_t now_ms) {
    auto& g = globals();
    const std::uint64_t last = g.last_tracking_wake_ms;
    if (last != 0 && (now_ms > last ? now_ms - last : 0) < 80) return;
    g.last_tracking_wake_ms = now_ms;
    wake_tracking_thread();
}

void set_pebble_geometry(std::optional<PebbleGeometry> geometry) {
    auto& g = globals();
    {
        std::lock_guard lock(g.pebble_geometry_mutex);
        g.pending_pebble_geometry = geometry;
    }
    wake_tracking_thread();
}

std::optional<PebbleGeometry> sample_pebble_position(platform::DesktopPort& desktop) {
    auto& g = globals();
    const double scale = thread_scale();
    const platform::WindowHandle handle = g.side_panel_hwnd;
    if (!g.radial_menu_open && handle != 0) {
        if (const auto r = desktop.window_rect(handle);
            r && r->left > -30000 && r->top > -30000 && r->width > 0 && r->height > 0 &&
            r->width / scale <= 96 && r->height / scale <= 96) {
            const LogicalPoint c{(r->width / 2.0 + r->left) / scale,
                                 (r->height / 2.0 + r->top) / scale};
            if (c.x > -15000 && c.y > -15000) {
                if (g.pebble_dragging) note_pebble_center(c, cached_work_area());
                const std::int64_t px = std::int64_t{r->left} + r->width / 2;
                const std::int64_t py = std::int64_t{r->top} + r->height / 2;
                return PebbleGeometry{saturate_round(static_cast<double>(px)),
                                      saturate_round(static_cast<double>(py)), saturate_round(c.x),
                                      saturate_round(c.y)};
            }
        }
    }
    if (const auto c = stored_pebble_center()) return pebble_geometry_at(*c, scale);
    return std::nullopt;
}

PebbleTracker::PebbleTracker(framework::AppHandle app, platform::DesktopPort& desktop,
                             Refresh refresh, std::uint32_t own_pid)
    : app_(std::move(app)), desktop_(desktop), refresh_(std::move(refresh)), own_pid_(own_pid) {}

void PebbleTracker::round() {
    auto& g = globals();
    // Push tiling follows the user's work window whatever form the panel has, so this comes
    // before the pebble's own checks.
    track_foreground_window(app_, own_pid_, last_seen_foreground_, last_tracked_foreground_);
    if (!g.pebble_gate_open || !g.pebble_active) {
        desktop_context::forget_sent_context();
        clear_pending_geometry();
        g.pebble_dragging = false;
        return;
    }
    const auto window = find_panel(app_);
    if (!window) return;
    const platform::WindowHandle handle = g.side_panel_hwnd;
    const bool shown = handle != 0 && desktop_.is_visible(handle) && !desktop_.is_minimized(handle);
    if (!shown || !g.pebble_gate_open || !g.pebble_active) {
        desktop_context::forget_sent_context();
        g.pebble_dragging = false;
        return;
    }
    std::optional<PebbleGeometry> geometry = sample_pebble_position(desktop_);
    const auto pending = take_pending_geometry();

    if (!g.pebble_dragging) {
        if (!pending) {
            refresh_(*window, geometry, PebbleProbeAction::Inspect, false);
        } else {
            if (*pending) geometry = *pending;
            refresh_(*window, geometry, PebbleProbeAction::Inspect, true);
        }
        return;
    }

    const std::uint64_t now = monotonic_ms();
    const std::uint64_t started = g.drag_started_at_ms;
    const std::uint64_t elapsed = now > started ? now - started : 0;
    if (elapsed < 40 || desktop_.primary_button_down()) {
        refresh_(*window, geometry, PebbleProbeAction::Raise, false);
        return;
    }
    // The button is up: the drag has ended here.
    g.pebble_dragging = false;
    const auto area = cached_work_area();
    const auto centre = stored_pebble_center();
    if (area && centre) {
        const StashSide side =
            drop_side(*centre, *area, desktop_.cursor_position(), thread_scale());
        if (side != StashSide::NoSide) {
            post_pebble_stash_task(app_, side == StashSide::Left);
            return;
        }
    }
    if (!g.radial_menu_open) refresh_(*window, geometry, PebbleProbeAction::Activate, true);
}

PebbleTracker::Refresh context_refresh(platform::DesktopPort& desktop,
                                       platform::UiAutomationClient* automation,
                                       std::uint32_t own_pid) {
    return [&desktop, automation, own_pid](const framework::WebviewWindow& window,
                                           const std::optional<PebbleGeometry>& geometry,
                                           PebbleProbeAction action, bool force) {
        WindowPebblePanel panel(window);
        std::optional<platform::ScreenPoint> point;
        if (geometry) point = platform::ScreenPoint{geometry->physical_x, geometry->physical_y};
        desktop_context::update_pebble_context({desktop, panel, automation}, own_pid, point, action,
                                               force);
    };
}

TrackingWakeReceiver open_tracking_wake_channel() {
    runtime::BoundedChannel<std::monostate> channel(1);
    auto& slot = tracking_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.sender) slot.sender = std::move(channel.sender);
    return std::move(channel.receiver);
}

void run_pebble_tracking_loop(PebbleTracker& tracker, TrackingWakeReceiver& wakes,
                              std::stop_token stop) {
    runtime::Clock& clock = configured_clock();
    while (!stop.stop_requested()) {
        const auto period = globals().pebble_dragging ? kDraggingTrackingPeriod : kTrackingPeriod;
        const runtime::SteadyTime deadline = clock.now() + period;
        runtime::RecvResult<std::monostate> woken = std::unexpected(runtime::RecvError::Timeout);
        if (&clock == &runtime::SystemClock::instance()) {
            woken = wakes.recv_until(deadline, stop);
        } else {
            const runtime::ClockDeadline timer(clock, deadline, stop);
            woken = wakes.recv(timer.token());
        }
        // Without a sender left the channel answers at once; the period still holds.
        if (!woken && woken.error() == runtime::RecvError::Closed) {
            (void)clock.sleep_until(deadline, stop);
        }
        if (stop.stop_requested()) return;
        tracker.round();
    }
}

void start_tracking_thread(const framework::AppHandle& app) {
    const auto configured = env();
    const std::shared_ptr<platform::DesktopPort> desktop = configured->desktop;
    if (!configured->tracking_thread || !desktop) return;
    auto& g = globals();
    if (g.tracking_thread_started.exchange(true)) return;
    auto wakes = open_tracking_wake_channel();
    const std::shared_ptr<platform::UiAutomationPort> automation = configured->automation;
    auto& slot = tracking_slot();
    std::lock_guard lock(slot.mutex);
    try {
        slot.thread.emplace([app, desktop, automation,
                             wakes = std::move(wakes)](std::stop_token stop) mutable {
            // Thread names are cut to 15 bytes.
            ::pthread_setname_np(::pthread_self(), "sidepanel-track");
            std::unique_ptr<platform::UiAutomationClient> client;
            if (automation) client = desktop_context::init_ui_automation(*automation);
            const std::uint32_t pid = process::current_process_id();
            PebbleTracker tracker(app, *desktop, context_refresh(*desktop, client.get(), pid), pid);
            run_pebble_tracking_loop(tracker, wakes, stop);
        });
    } catch (const std::system_error& e) {
        g.tracking_thread_started = false;
        LOG_ERROR(kLogTarget, "Could not start the side-panel tracking thread",
                  log::display("error", e.what()));
    }
}

void stop_tracking_thread_for_tests() {
    std::optional<std::jthread> thread;
    {
        auto& slot = tracking_slot();
        std::lock_guard lock(slot.mutex);
        thread = std::move(slot.thread);
        slot.thread.reset();
        slot.sender.reset();
    }
    thread.reset();  // requests the stop and joins
}

}  // namespace tovrel::window
