// The pebble's forms: the disc at the cursor, the radial menu around it, the tab at an edge of
// the work area, and the way back to the full panel. The sidecar asks for each change; the
// account's gate decides whether it may; the page is told the form after every change.

#include <cmath>

#include "base/log.hpp"
#include "window/pebble.hpp"

namespace tovrel::window {

namespace {

// The window's centre from its outer corner and client size, logical; none when unreadable.
struct WindowBox {
    LogicalPoint centre;
    double logical_width = 0;
};
// The values read are physical and are divided by the scale, which must not be zero. At scale 2, a
// left edge of 200 and a width of 160 give a centre x of (200 + 80) / 2 = 140 and a logical width
// of 80.
std::optional<WindowBox> window_box(const framework::WebviewWindow& window, double scale) {
    const auto position = window.outer_position();
    const auto size = window.inner_size();
    if (!position || !size) return std::nullopt;
    return WindowBox{
        {(position->x + size->width / 2.0) / scale, (position->y + size->height / 2.0) / scale},
        size->width / scale};
}

bool docked_at_nearest_edge(const PanelFlags& g) {
    // One snapshot serves both tests, so the mode and the away flag come from the same moment.
    const PanelState now = g.snapshot();
    return docked_side(now.applied_sidepanel_mode) != StashSide::NoSide &&
           !now.pebble_away_from_dock;
}

// Takes logical pixels. Both results are dropped, so a failed resize does not keep the window from
// being moved.
void place(const framework::WebviewWindow& window, double width, double height,
           LogicalPoint position) {
    (void)window.set_inner_size({width, height});
    (void)window.set_position({position.x, position.y});
}

}  // namespace

bool SidePanel::allow_pebble_action(const framework::AppHandle& app, std::string_view action) {
    auto& g = flags_;
    if (g.snapshot().pebble_gate_open) return true;
    LOG_WARN(kLogTarget, "refusing window control " + std::string(action) +
                             ": the Desktop Pebble is closed to this account");
    // A refusal also ends a pebble that is still showing. restore_from_pebble does not ask the
    // gate, so this cannot loop back here.
    if (g.snapshot().pebble_active) restore_from_pebble(app);
    return false;
}

void SidePanel::set_pebble_gate(const framework::AppHandle& app, bool open) {
    auto& g = flags_;
    if (open) {
        g.open_pebble_gate();
        return;
    }
    // The gate is closed before anything else, so a window control arriving during the steps below
    // is already refused.
    g.close_pebble_gate();
    // The page's context is about to be replaced with null, so the record of what was last sent to
    // it must go too.
    desktop_context::forget_sent_context(context_state_);
    if (auto window = find_panel(app)) {
        (void)window->eval(desktop_context::pebble_context_script("null"));
    }
    if (g.snapshot().pebble_active) restore_from_pebble(app);
}

void SidePanel::enter_pebble_mode(const framework::AppHandle& app) {
    if (!allow_pebble_action(app, "pebble")) return;
    auto& g = flags_;
    const SidepanelState state = state_file_.load();
    // Recorded before the window is looked up, so the pebble form is in force even when there is
    // no window to shrink yet.
    g.enter_pebble(state.mode);

    const auto window = find_panel(app);
    if (!window) return;
    store_handle(*window);
    (void)window->set_decorations(false);
    set_pebble_backdrop(*window, true);
    (void)window->set_always_on_top(true);
    (void)window->set_always_on_bottom(false);
    LOG_INFO(kLogTarget, "Compressed sidepanel to Desktop Pebble",
             log::display("hwnd_cached", g.snapshot().side_panel_hwnd != 0));

    const auto area = monitor_work_area(*window);
    // Without a work area there is nothing to place the disc against: the window shrinks where it
    // stands, and the page gets the form without coordinates.
    if (!area) {
        (void)window->set_inner_size({80, 80});
        set_pebble_mode_attr(*window, PebbleMode::Pebble, std::nullopt);
        set_pebble_geometry(std::nullopt);
        return;
    }
    std::optional<LogicalPoint> wanted;
    const auto& desktop = env_.desktop;
    if (auto cursor = desktop ? desktop->cursor_position() : std::nullopt) {
        // The cursor is reported in physical pixels and the layout is logical: at scale 1.5 a
        // cursor x of 3000 becomes 2000.
        wanted = LogicalPoint{cursor->x / area->scale, cursor->y / area->scale};
    } else {
        wanted = stored_pebble_center(g);
    }
    const LogicalPoint p = pebble_top_left(*area, wanted);
    // The centre is worked out again from the corner, 40 being half the 80 window, because
    // pebble_top_left may have shifted it. With the work area starting at 0 and the cursor at x
    // 10, the corner is held at 4, so the stored centre is 44, not 10.
    const LogicalPoint c{p.x + 40, p.y + 40};
    store_pebble_center(g, c);
    const PebbleGeometry geometry = pebble_geometry_at(c, area->scale);
    place(*window, 80, 80, p);
    // The disc is 56 across, so 28 leads from its centre to its corner, measured from the work
    // area's origin. The pair 40, 40 is the same centre measured inside the window.
    set_pebble_mode_attr(*window, PebbleMode::Pebble,
                         PebbleModeDetail{c.x - area->x - 28, c.y - area->y - 28, area->width,
                                          area->height, 40, 40, is_docked(state.mode)});
    set_pebble_geometry(geometry);
}

void SidePanel::open_radial_menu(const framework::AppHandle& app) {
    if (!allow_pebble_action(app, "pebble_menu_open")) return;
    auto& g = flags_;
    // Marks the pebble active and ends a drag, but the menu is flagged open only after the window
    // has been placed and focused, so the opening time is taken from that point.
    g.begin_radial_menu();
    const auto window = find_panel(app);
    if (!window) return;
    set_pebble_backdrop(*window, true);

    const StashSide stash = g.snapshot().pebble_stash_side;
    const bool docked_here = docked_at_nearest_edge(g);
    const auto area = monitor_work_area(*window);
    if (!area) {
        set_pebble_geometry(std::nullopt);
        (void)window->set_focus();
        g.radial_menu_shown(monotonic_ms());
        set_pebble_mode_attr(*window, PebbleMode::Radial, std::nullopt);
        return;
    }
    // The same spot as the pebble's default corner, 24 from the right and 48 from the top, plus
    // half of the 80 window: 64 and 88.
    LogicalPoint c{area->x + area->width - 64, area->y + 88};
    if (const auto box = window_box(*window, area->scale)) {
        // The 80 disc and the 48 tab both pass this limit. A wider window, such as the 440 menu
        // itself, is not centred on the pebble when pushed in from an edge, so there the stored
        // centre comes first.
        if (box->logical_width <= 96) {
            // The window is the pebble or its tab: its own centre is the truth.
            c = box->centre;
            store_pebble_center(g, c);
        } else {
            c = stored_pebble_center(g).value_or(box->centre);
        }
    } else {
        store_pebble_center(g, c);
    }
    set_pebble_geometry(pebble_geometry_at(c, area->scale));

    const LogicalPoint m = radial_menu_position(c, *area, stash);
    place(*window, 440, 440, m);
    (void)window->set_focus();
    g.radial_menu_shown(monotonic_ms());

    const bool stashed = stash != StashSide::NoSide;
    const PebbleMode mode = stash == StashSide::Left    ? PebbleMode::RadialStashedLeft
                            : stash == StashSide::Right ? PebbleMode::RadialStashedRight
                                                        : PebbleMode::Radial;
    // Where the page draws the disc inside the 440 window. A stashed tab sits 20 from its edge,
    // hence 20 or 420. Otherwise it is the distance from the window's corner, so a centre at 1000
    // with the corner at 780 gives 220, held at least 36 from either side.
    const double local_x = stash == StashSide::Left    ? 20
                           : stash == StashSide::Right ? 420
                                                       : std::clamp(c.x - m.x, 36.0, 404.0);
    set_pebble_mode_attr(
        *window, mode,
        PebbleModeDetail{c.x - area->x - 28, c.y - area->y - (stashed ? 23 : 28), area->width,
                         area->height, local_x, std::clamp(c.y - m.y, 36.0, 404.0), docked_here});
}

void SidePanel::close_radial_menu(const framework::AppHandle& app) {
    if (!allow_pebble_action(app, "pebble_menu_close")) return;
    auto& g = flags_;
    // Lowers the open flag and returns the remembered side in one step. A menu opened from a tab
    // goes back through stash_pebble, which places the tab and tells the page itself.
    const StashSide stash = g.end_radial_menu();
    if (stash != StashSide::NoSide) {
        stash_pebble(app, stash == StashSide::Left);
        return;
    }
    const auto window = find_panel(app);
    if (!window) return;
    set_pebble_backdrop(*window, true);
    const auto area = monitor_work_area(*window);
    if (!area) {
        set_pebble_mode_attr(*window, PebbleMode::Pebble, std::nullopt);
        return;
    }
    LogicalPoint c{area->x + area->width - 64, area->y + 88};
    // The stored centre comes first because the window still has the menu's size, and its middle
    // can differ from the pebble's near an edge. The window's own centre is used only when none is
    // stored.
    if (const auto stored = stored_pebble_center(g)) {
        c = *stored;
    } else if (const auto box = window_box(*window, area->scale)) {
        c = box->centre;
    }
    place(*window, 80, 80, pebble_top_left(*area, c));
    set_pebble_mode_attr(*window, PebbleMode::Pebble,
                         PebbleModeDetail{c.x - area->x - 28, c.y - area->y - 28, area->width,
                                          area->height, 40, 40, docked_at_nearest_edge(g)});
}

void SidePanel::stash_pebble(const framework::AppHandle& app, bool left) {
    if (!allow_pebble_action(app, "pebble_stash")) return;
    auto& g = flags_;
    // The flags change before the window is looked up, so the stash side is remembered even
    // without a window.
    g.stash_pebble(left);

    const auto window = find_panel(app);
    if (!window) return;
    set_pebble_backdrop(*window, true);
    const PebbleMode mode = left ? PebbleMode::StashedLeft : PebbleMode::StashedRight;
    const auto area = monitor_work_area(*window);
    if (!area) {
        set_pebble_mode_attr(*window, mode, std::nullopt);
        return;
    }
    // The tab's height is taken from the stored centre, else from the window's present top, else
    // from 35% down the work area, which is 350 in one 1000 high that starts at 0. The 34 is half
    // the 68 tab: a window top at 200 asks for a centre of 234.
    double cy = area->y + 0.35 * area->height;
    if (const auto stored = stored_pebble_center(g)) {
        cy = stored->y;
    } else if (const auto position = window->outer_position()) {
        cy = position->y / area->scale + 34;
    }
    const LogicalPoint tab = stash_tab_position(cy, *area, left);
    // Uses the tab's final position rather than cy, which may lie outside the band allowed for
    // tabs. The stored x is 20 in from the edge, so in an area from 0 to 1920 a right stash stores
    // 1900.
    store_pebble_center(g,
                        LogicalPoint{left ? area->x + 20 : area->x + area->width - 20, tab.y + 34});
    place(*window, 48, 68, tab);
    // The tab's visible part is 34 wide and lies against the edge, so its middle is 17 from that
    // side of the 48 window: 17 on the left, 48 - 17 = 31 on the right.
    set_pebble_mode_attr(*window, mode,
                         PebbleModeDetail{left ? 0 : area->width - 34, tab.y + 34 - area->y - 23,
                                          area->width, area->height, left ? 17.0 : 31.0, 34, true});
}

void SidePanel::restore_from_pebble(const framework::AppHandle& app) {
    auto& g = flags_;
    // Clears the pebble's flags and reports whether it had left the dock. The stored centre is not
    // touched by this, so it can still be read below.
    const bool away = g.leave_pebble();

    const SidepanelState saved = state_file_.load();
    const auto centre = stored_pebble_center(g);
    const auto window = find_panel(app);
    std::optional<MonitorWorkArea> area;
    if (window) area = monitor_work_area(*window);

    SidepanelState restored = saved;
    // A pebble that was moved away comes back as a floating panel beside where it was dropped; one
    // still at its dock gets the saved record unchanged. If the centre or the work area is
    // unknown, only the mode changes and the saved frame stays.
    if (away) {
        restored.mode = SidepanelMode::Floating;
        if (centre && area) {
            // The pebble is passed as its 56 square: a centre of (500, 300) gives a corner of
            // (472, 272).
            const LogicalFrame frame = place_floating_beside_pebble(
                saved, {centre->x - 28, centre->y - 28, 56, 56}, *area);
            restored.x = frame.x;
            restored.y = frame.y;
            restored.width = frame.width;
            restored.height = frame.height;
        }
    }
    // Saved even when there is no window, so the outcome of leaving the pebble is not lost.
    state_file_.save(restored);
    if (window) {
        set_pebble_backdrop(*window, false);
        set_pebble_mode_attr(*window, PebbleMode::Off, std::nullopt);
        (void)window->set_always_on_top(restored.always_on_top);
        (void)window->set_always_on_bottom(restored.always_on_bottom);
        (void)window->set_focus();
    }
    // The record is handed on rather than read back: the minimum size just set grows the
    // pebble-sized window, and the size event of that could be saved over it in between.
    apply_sidepanel_state(app, restored);
}

void SidePanel::post_pebble_stash_task(const framework::AppHandle& app, bool left) {
    (void)app.run_on_main([this, app, left] {
        // Checked when the task runs, not when it is posted: in between, the pebble may have been
        // restored or its menu opened, and stashing would then undo that. The task holds a plain
        // pointer to the panel, which must outlive it.
        const PanelState now = flags_.snapshot();
        if (now.pebble_active && !now.radial_menu_open) stash_pebble(app, left);
    });
}

void SidePanel::follow_pebble_move(const framework::WebviewWindow& window,
                                   framework::PhysicalPosition position) {
    auto& g = flags_;
    const PanelState now = g.snapshot();
    // Only moves during a drag are followed. An unreadable minimized state counts as not
    // minimized, so it does not interrupt the drag.
    if (!now.pebble_dragging || now.radial_menu_open || window.is_minimized().value_or(false)) {
        return;
    }
    const auto size = window.inner_size();
    if (!size) return;
    const auto scale = window.scale_factor();
    // A scale that is missing, infinite, NaN, zero or negative becomes 1, so the conversion to
    // logical pixels has a usable divisor.
    const double s = scale && std::isfinite(*scale) && *scale > 0 ? *scale : 1.0;
    const auto centre = pebble_logical_center(position.x, position.y, size->width, size->height, s);
    if (!centre) return;
    note_pebble_center(g, *centre, monitor_work_area(window));
    // Asked for after the centre is stored, so that the round finds the new position.
    request_tracking_round(monotonic_ms());
}

std::optional<LogicalPoint> stored_pebble_center(const PanelFlags& g) {
    return g.snapshot().pebble_center;
}

// Storing none forgets the centre. Entering the pebble without a readable cursor then uses the
// default corner, and a stash takes its height from the window.
void store_pebble_center(PanelFlags& g, std::optional<LogicalPoint> centre) {
    g.set_pebble_center(centre);
}

std::optional<MonitorWorkArea> cached_work_area(const PanelFlags& g) {
    return g.snapshot().monitor_work_area_cache;
}

void note_pebble_center(PanelFlags& g, LogicalPoint centre,
                        const std::optional<MonitorWorkArea>& area) {
    g.note_pebble_center(centre, area);
}

}  // namespace tovrel::window
