// Push tiling: while the panel is docked and push is on, the application window the user works
// in is moved and sized to fill the rest of the work area beside the panel. The panel itself is
// never moved here. A relayout runs at once for a mode change or when push is switched on, and
// 250 ms after the last of a burst of foreground changes or panel resizes.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>

#include "base/log.hpp"
#include "base/process.hpp"
#include "window/push.hpp"

namespace tovrel::window {

namespace {

using platform::ScreenRect;
using platform::WindowHandle;

constexpr double kMinFreeWidth = 320;
constexpr std::int64_t kMaxBorderCompensation = 64;
constexpr std::int64_t kVerifyTolerance = 2;
constexpr auto kDebounce = std::chrono::milliseconds(250);

std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

std::int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(
        std::clamp(std::round(v), double{INT32_MIN}, double{INT32_MAX}));
}

// A rectangle by its edges, wide enough that sums never overflow.
struct Edges {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};

Edges edges_of(const ScreenRect& r) {
    return {r.left, r.top, std::int64_t{r.left} + r.width, std::int64_t{r.top} + r.height};
}

// The request that puts the visible frame on `target`, given the window's rectangle and its
// visible frame now: each side grows by the invisible border there, at most 64 px.
ScreenRect compensated(const Edges& target, const std::optional<ScreenRect>& window_rect,
                       const std::optional<ScreenRect>& visible) {
    Edges out = target;
    if (window_rect && visible) {
        const Edges wr = edges_of(*window_rect), vr = edges_of(*visible);
        if (vr.left >= wr.left) out.left -= std::min(vr.left - wr.left, kMaxBorderCompensation);
        if (vr.top >= wr.top) out.top -= std::min(vr.top - wr.top, kMaxBorderCompensation);
        if (wr.right >= vr.right) {
            out.right += std::min(wr.right - vr.right, kMaxBorderCompensation);
        }
        if (wr.bottom >= vr.bottom) {
            out.bottom += std::min(wr.bottom - vr.bottom, kMaxBorderCompensation);
        }
    }
    const std::int32_t x = saturate(out.left), y = saturate(out.top);
    const std::int32_t r = saturate(out.right), b = saturate(out.bottom);
    return {x, y, saturate(std::max<std::int64_t>(std::int64_t{r} - x, 1)),
            saturate(std::max<std::int64_t>(std::int64_t{b} - y, 1))};
}

bool misses(const Edges& target, const ScreenRect& visible) {
    const Edges v = edges_of(visible);
    return std::abs(v.left - target.left) > kVerifyTolerance ||
           std::abs(v.top - target.top) > kVerifyTolerance ||
           std::abs(v.right - target.right) > kVerifyTolerance ||
           std::abs(v.bottom - target.bottom) > kVerifyTolerance;
}

bool contains(const std::vector<WindowHandle>& list, WindowHandle h) {
    return std::ranges::find(list, h) != list.end();
}

std::uint32_t own_pid() {
    return process::current_process_id();
}

// The panel's visible edge beside the free part of its monitor's work area; none when the
// desktop cannot say, so that the caller falls back to the logical area.
struct PreferredTarget {
    bool skip = false;
    Edges rect;
};
std::optional<PreferredTarget> preferred_target(platform::DesktopPort& desktop,
                                                std::optional<WindowHandle> panel,
                                                SidepanelMode mode, std::int32_t min_width) {
    if (!panel) return std::nullopt;
    const auto work_area = desktop.work_area_of(*panel);
    if (!work_area) return std::nullopt;
    const auto frame = desktop.visible_frame_bounds(*panel);
    if (!frame) return std::nullopt;
    const Edges work = edges_of(*work_area);
    if (work.right <= work.left || work.bottom <= work.top || !is_docked(mode)) {
        return PreferredTarget{true, {}};
    }
    const Edges panel_edges = edges_of(*frame);
    Edges target{work.left, work.top, work.right, work.bottom};
    if (mode == SidepanelMode::DockedLeft) {
        target.left = std::clamp(panel_edges.right, work.left, work.right);
    } else {
        target.right = std::clamp(panel_edges.left, work.left, work.right);
    }
    if (target.right - target.left < std::max(min_width, 1)) return PreferredTarget{true, {}};
    return PreferredTarget{false, target};
}

void skip_small_area() {
    LOG_DEBUG(kLogTarget, "push: remaining monitor work area below minimum width, skipping");
}

}  // namespace

std::vector<WindowHandle> eligible_push_windows(
    const std::vector<desktop_context::CandidateWindow>& candidates, std::uint32_t own_pid,
    std::optional<WindowHandle> panel) {
    std::vector<WindowHandle> out;
    for (const auto& c : candidates) {
        if (desktop_context::is_eligible(c, own_pid) && (!panel || c.hwnd != *panel)) {
            out.push_back(c.hwnd);
        }
    }
    return out;
}

void tile_beside_panel(platform::DesktopPort& desktop, std::optional<WindowHandle> panel,
                       SidepanelMode mode, PushArea area, double scale, std::uint32_t pid,
                       WindowHandle last) {
    const auto survey = desktop_context::survey_windows(desktop, scale, pid);
    const auto eligible = eligible_push_windows(survey.candidates, pid, panel);

    WindowHandle target = 0;
    const WindowHandle foreground = desktop.foreground_window();
    if (foreground != 0 && (!panel || foreground != *panel) && contains(eligible, foreground)) {
        const std::uint32_t foreground_pid = desktop.window_pid(foreground);
        if (foreground_pid != 0 && foreground_pid != pid) target = foreground;
    }
    if (target == 0 && last != 0 && contains(eligible, last)) target = last;
    if (target == 0 && !eligible.empty()) target = eligible.front();
    if (target == 0) {
        LOG_DEBUG(kLogTarget, "push: no eligible external window to tile");
        return;
    }
    if (!desktop.is_window(target)) return;

    const std::int32_t min_width = std::max(saturate(320 * scale), 80);
    Edges rect;
    if (const auto preferred = preferred_target(desktop, panel, mode, min_width)) {
        if (preferred->skip) return skip_small_area();
        rect = preferred->rect;
    } else {
        const std::int64_t left = saturate(area.x * scale), top = saturate(area.y * scale);
        const std::int64_t width = std::max(saturate(area.width * scale), 0);
        const std::int64_t height = std::max(saturate(area.height * scale), 0);
        rect = {left, top, saturate(left + width), saturate(top + height)};
    }

    if (desktop.is_maximized(target)) desktop.restore(target);
    const auto placed = desktop.set_window_rect(
        target,
        compensated(rect, desktop.window_rect(target), desktop.visible_frame_bounds(target)));
    if (!placed) {
        LOG_DEBUG(kLogTarget,
                  "push: SetWindowPos failed (likely an elevated window): " + placed.error());
        return;
    }
    // A window that keeps a size or position of its own gets one more try, no more.
    const auto window_rect = desktop.window_rect(target);
    const auto visible = desktop.visible_frame_bounds(target);
    if (!window_rect || !visible || !misses(rect, *visible)) return;
    (void)desktop.set_window_rect(target, compensated(rect, window_rect, visible));
}

void SidePanel::push_tile_windows(const framework::WebviewWindow& window, SidepanelMode mode,
                                  PushArea area, double scale) {
    const auto& desktop = env_.desktop;
    if (!desktop) return;
    std::optional<WindowHandle> panel;
    if (auto h = window.native_handle()) panel = *h;
    tile_beside_panel(*desktop, panel, mode, area, scale, own_pid(),
                      flags_.snapshot().last_external_window);
}

void SidePanel::relayout_push_here(const framework::AppHandle& app) {
    if (flags_.snapshot().pebble_active) return;
    const SidepanelState state = state_file_.load();
    if (!state.push_enabled || !is_docked(state.mode)) return;
    const auto window = find_panel(app);
    if (!window) return;
    const auto visible = window->is_visible();
    if (!visible || !*visible) return;
    if (window->is_minimized().value_or(false)) return;

    const auto monitor = panel_monitor(*window);
    if (!monitor) {
        LOG_DEBUG(kLogTarget, "push: no monitor reported, leaving the active window alone");
        return;
    }
    const MonitorWorkArea work = logical_work_area(*monitor);
    const double taken = sidepanel_frame_insets(*window).horizontal + state.docked_width;
    if (work.width - taken < kMinFreeWidth) {
        LOG_DEBUG(kLogTarget, "push: nothing to push against (floating, or no usable space)");
        return;
    }
    const PushArea area = state.mode == SidepanelMode::DockedLeft
                              ? PushArea{work.x + taken, work.y, work.width - taken, work.height}
                              : PushArea{work.x, work.y, work.width - taken, work.height};
    push_tile_windows(*window, state.mode, area, work.scale);
}

void SidePanel::relayout_push(const framework::AppHandle& app) {
    // Without the desktop there is no other window to move.
    if (!env_.desktop) return;
    // The desktop's round trips and waits must not hold up the event loop.
    if (app.on_main_thread()) {
        env_.spawn_blocking([this, app] { relayout_push_here(app); });
    } else {
        relayout_push_here(app);
    }
}

void SidePanel::set_push_enabled(const framework::AppHandle& app, bool enabled) {
    const SidepanelState state =
        state_file_.update([enabled](SidepanelState& s) { s.push_enabled = enabled; });
    if (auto window = find_panel(app)) broadcast_window_state(*window, state);
    if (enabled) {
        relayout_push(app);
    } else {
        // A relayout still waiting out its delay finds the counter moved and does nothing.
        (void)flags_.next_push_generation();
    }
}

void SidePanel::schedule_push_relayout(const framework::AppHandle& app) {
    const std::uint64_t generation = flags_.next_push_generation();
    env_.spawn_blocking([this, app, generation] {
        clock().sleep_for(kDebounce);
        // The relayout checks the pebble, the setting and the mode itself.
        if (flags_.snapshot().push_generation != generation) return;
        relayout_push_here(app);
    });
}

void SidePanel::track_foreground_window(const framework::AppHandle& app, std::uint32_t own_process,
                                        WindowHandle& last_seen, WindowHandle& last_tracked) {
    const auto& desktop = env_.desktop;
    if (!desktop) return;
    auto& g = flags_;
    const bool push_enabled = state_file_.push_enabled();
    const WindowHandle f = desktop->foreground_window();
    if (f == 0 || f == last_seen) return;
    last_seen = f;

    if (f == g.snapshot().side_panel_hwnd) return;
    const std::uint32_t pid = desktop->window_pid(f);
    if (pid == 0 || pid == own_process) return;
    if (!desktop->is_visible(f) || desktop->is_minimized(f)) return;
    // Shell parts, tool windows and windows out of view are never the user's work window; a
    // window whose facts cannot be read is taken as it is.
    if (const auto facts = desktop->top_level_window(f)) {
        if (facts->role != platform::WindowRole::Ordinary || facts->tool_like || facts->cloaked) {
            return;
        }
    }

    g.set_last_external_window(f);
    const WindowHandle previous = last_tracked;
    last_tracked = f;
    if (!push_enabled || g.snapshot().pebble_active) return;

    const SidepanelState state = state_file_.load();
    if (!find_panel(app)) return;
    const WindowHandle panel = g.snapshot().side_panel_hwnd;
    const bool shown = panel != 0 && desktop->is_visible(panel) && !desktop->is_minimized(panel);
    if (f != previous && state.push_enabled && shown && state.mode != SidepanelMode::Floating) {
        schedule_push_relayout(app);
    }
}

}  // namespace tovrel::window
