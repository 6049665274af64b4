// The side-panel window itself: creating it from the saved state (where it opens and how it is
// described are pure rules, applied here) or showing it again, toggling and hiding it, placing
// it on its monitor, and the handler of its window events, which keeps the saved sizes and
// positions current.

#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop_context/desktop_context.hpp"
#include "window/pebble.hpp"

namespace tovrel::window {

// Looked up by label at each use instead of being held, so callers must handle the case where no
// window exists.
std::optional<framework::WebviewWindow> find_panel(const framework::AppHandle& app) {
    return app.get_webview_window(std::string(kSidepanelLabel));
}

// A failed query and a window on no monitor both fall back to the primary monitor. The result can
// still be empty, and callers then leave the layout alone.
std::optional<framework::Monitor> panel_monitor(const framework::WebviewWindow& window) {
    if (auto current = window.current_monitor(); current && *current) return **current;
    return window.app_handle().primary_monitor();
}

std::vector<MonitorWorkArea> all_work_areas(const framework::AppHandle& app) {
    std::vector<MonitorWorkArea> areas;
    for (const auto& m : app.available_monitors()) areas.push_back(logical_work_area(m));
    return areas;
}

// A docked panel keeps its saved height and position here without an off-screen check, because
// place_sidepanel gives it the docked frame once the window exists. The floating flag tells
// create_sidepanel to wait for the window manager's placement.
NewWindowPlacement new_window_placement(const SidepanelState& state,
                                        const std::vector<MonitorWorkArea>& areas,
                                        const std::optional<MonitorWorkArea>& primary) {
    NewWindowPlacement placement{state.docked_width, state.height, {state.x, state.y}, false};
    if (state.mode != SidepanelMode::Floating) return placement;
    placement.inner_width = state.width;
    placement.floating = true;
    // A frame no monitor shows is opened centred right away: a window manager would move it
    // onto the screen by itself and report that as the user's move.
    if (primary) {
        // Without a primary monitor there is nothing to centre on, and the saved position stands.
        const LogicalFrame saved{state.x, state.y, state.width, state.height};
        if (auto centred = offscreen_recentre(saved, areas, *primary))
            placement.position = *centred;
    }
    return placement;
}

// Holds only what follows from the saved state and the placement. The navigation, download and
// page-load callbacks need the running application, so create_sidepanel adds them.
framework::WebviewWindowDescription new_window_description(const SidepanelState& state,
                                                           const NewWindowPlacement& placement,
                                                           const std::string& init_script) {
    framework::WebviewWindowDescription d;
    d.label = std::string(kSidepanelLabel);
    d.url = framework::AppPage{std::string(kBootPage)};
    d.title = "Tovrel";
    d.initialization_scripts.push_back({init_script, true});
    d.inner_size = framework::LogicalSize{placement.inner_width, placement.inner_height};
    // The same lower bounds as the clamps in the resize handler, so a size the user can reach is
    // saved unchanged.
    d.min_inner_size = framework::LogicalSize{320, 400};
    d.position = framework::LogicalPosition{placement.position.x, placement.position.y};
    d.resizable = true;
    d.visible = true;
    d.focused = true;
    d.decorations = false;
    // Stacking follows the saved choice only once it is applied; a panel that opens above
    // everything before the user chose so would cover what they were doing.
    d.always_on_top = false;
    d.always_on_bottom = state.always_on_bottom;
    d.drag_drop_handler = false;
    // The panel's pages are light; painting them in software shows the boot page sooner.
    d.accelerated_compositing = false;
    // The guard decides before any request goes out, so what it sends to the default browser
    // (mail links, files, hosts that never answer) is never fetched here first.
    d.guard_every_frame = true;
    return d;
}

namespace {

// An unreadable, infinite, zero or negative scale becomes 1, so the event handlers can divide by
// the result without a check.
double event_scale(const framework::WebviewWindow& window) {
    const auto scale = window.scale_factor();
    return scale && std::isfinite(*scale) && *scale > 0 ? *scale : 1.0;
}

}  // namespace

// Runs in a fixed order: take a new generation, read the state, build the script and placement,
// create the window, queue the observed navigation, then place the window and attach its event
// handler. State is read once, so the script, the description and the placement agree with each
// other.
void SidePanel::create_sidepanel(const framework::AppHandle& app, std::uint16_t relay_port) {
    auto& g = flags_;
    clear_sidepanel_ready();
    // Names this one window. The page-load, navigation and event callbacks capture it, so a late
    // event from an earlier window can be told from one of this window.
    const std::uint64_t generation = g.next_window_generation();
    const SidepanelState state = state_file_.load();
    std::optional<std::string> secret;
    // Without a relay session the script is built with no secret; creation goes on all the same.
    if (env_.relay_session) secret = env_.relay_session->secret_text();
    const std::vector<std::uint16_t> ports = current_relay_ports();
    std::optional<disclosure::HostDisclosure> host;
    if (env_.host_disclosure) host = env_.host_disclosure(app);
    const std::string script =
        build_initialization_script(state, secret, host_language(env_.ui_languages), ports, host);
    std::optional<MonitorWorkArea> primary;
    if (auto monitor = app.primary_monitor()) primary = logical_work_area(*monitor);
    const NewWindowPlacement placement = new_window_placement(state, all_work_areas(app), primary);
    const std::string url = std::string(framework::kAppOrigin) + "/" + std::string(kBootPage);
    LOG_INFO(kLogTarget, "Creating sidepanel window",
             log::display("mode", mode_file_word(state.mode)), log::display("x", state.x),
             log::display("y", state.y), log::display("width", placement.inner_width),
             log::display("height", state.height),
             log::display("always_on_top", state.always_on_top),
             log::display("always_on_bottom", state.always_on_bottom), log::display("url", url));
    const auto started = std::chrono::steady_clock::now();

    framework::WebviewWindowDescription d = new_window_description(state, placement, script);
    // Until the window reports where it was made, the window manager is still placing it: a
    // position reported before then (the corner it was mapped at) would replace the user's
    // saved frame.
    if (placement.floating) g.place_new_window(placement.position);
    // The framework calls these from the window it owns: each finds the panel again from the
    // application when it runs.
    d.on_navigation = [app](const std::string& target) {
        return side_panel(app).on_sidepanel_navigation(app, target);
    };
    d.on_new_window = [app](const std::string& target) {
        return side_panel(app).on_sidepanel_new_window(app, target);
    };
    d.on_download = [app](const framework::WebviewWindow& window,
                          const framework::DownloadEvent& event) {
        return side_panel(app).on_sidepanel_download(app, window, event);
    };
    // The only one of these four callbacks that carries the generation, since the observers need
    // to know which window's load is reported.
    d.on_page_load = [app, generation](const framework::WebviewWindow&,
                                       const framework::PageLoadEvent& event) {
        side_panel(app).navigation_observers().on_page_load(generation, event);
    };
    auto created = app.create_webview_window(std::move(d));
    // Nothing is stored, tracked or attached after a failure, and the caller gets no result; the
    // log line is the only sign.
    if (!created) {
        LOG_ERROR(kLogTarget, "Failed to create sidepanel window: " + created.error());
        return;
    }
    const framework::WebviewWindow& window = *created;
    store_handle(window);
    // An unusable scale leaves the stored one as it was.
    if (auto scale = window.scale_factor(); scale && std::isfinite(*scale) && *scale > 0) {
        g.set_scale_permille(scale_to_permille(*scale));
    }
    set_pebble_backdrop(window, false);
    // The error branch covers only the queueing. Once the task is accepted, the outcome of the
    // navigation is not known here.
    if (auto queued = app.run_on_main([this, app, generation, relay_port] {
            start_observed_sidepanel_navigation(app, generation, relay_port);
        });
        !queued) {
        g.set_navigation_failed(true);
        LOG_ERROR(kLogTarget, "Failed to access WebView2 navigation observer",
                  log::display("error", queued.error()));
    }
    // Measured before placement and tracking, so their time is not in the figure. The queued
    // navigation is not waited for either.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    LOG_INFO(kLogTarget, "Sidepanel window created", log::display("elapsed_ms", elapsed.count()));

    // Must follow creation: a docked frame depends on the insets measured on the real window, and
    // the monitor is asked of that window too.
    place_sidepanel(app, window, state, true);
    // The label is captured and the window looked up again at each event, so the handler copes
    // with a window that has already gone.
    window.on_window_event(
        [app, label = window.label(), generation](framework::WindowEvent& event) {
            side_panel(app).on_sidepanel_window_event(app, label, generation, event);
        });
    start_tracking(app);
}

// Brings back a hidden, minimized or pebble-sized panel without recreating it. The steps that set
// the window's state ignore failures, so a refused focus, for example, does not stop the page from
// being updated and the frame from being placed.
void SidePanel::show_existing(const framework::AppHandle& app,
                              const framework::WebviewWindow& window, std::uint16_t relay_port) {
    auto& g = flags_;
    LOG_INFO(kLogTarget, "Sidepanel window exists; showing it",
             log::display("visible", window.is_visible().value_or(false)),
             log::display("minimized", window.is_minimized().value_or(false)));
    (void)window.unminimize();
    (void)window.show();
    (void)window.set_focus();
    // The pebble-sized window is not the user's frame: the restore gives the saved one back
    // before anything here can save the small one over it.
    if (g.snapshot().pebble_active) restore_from_pebble(app);
    // Read after the pebble is restored, so the broadcast and the placement below use the state as
    // the restore left it.
    const SidepanelState state = state_file_.load();
    g.clear_pending_geometry();
    // The record of what was sent and the page's own copy are cleared together; clearing one alone
    // would leave the two disagreeing.
    desktop_context::forget_sent_context(context_state_);
    (void)window.eval(desktop_context::pebble_context_script("null"));
    broadcast_window_state(window, state);
    recover_sidepanel_navigation(app, relay_port);
    // An off-screen frame is recentred here without the warning that creation logs.
    place_sidepanel(app, window, state, false);
}

// A docked panel is given its frame on every call, while a floating one is moved only when its
// saved frame is off screen. With no monitor known, nothing moves. The recentred position is not
// written to the state, so the user's saved frame survives until they move the window themselves.
void SidePanel::place_sidepanel(const framework::AppHandle& app,
                                const framework::WebviewWindow& window, const SidepanelState& state,
                                bool log_offscreen) {
    const auto monitor = panel_monitor(window);
    if (!monitor) return;
    auto& g = flags_;
    const MonitorWorkArea area = logical_work_area(*monitor);
    if (is_docked(state.mode)) {
        const LogicalFrame frame =
            docked_frame(state.mode, state.docked_width, area, sidepanel_frame_insets(window));
        // Recorded before the move, because the Moved event may arrive as soon as the position is
        // set and own_move has to recognise it.
        g.remember_own_position({frame.x, frame.y});
        (void)window.set_position({frame.x, frame.y});
        (void)window.set_inner_size({frame.width, frame.height});
        // Comes after the panel has its new frame, since tiling measures the space left beside it.
        if (state.push_enabled) relayout_push(app);
        return;
    }
    const auto centred = offscreen_recentre({state.x, state.y, state.width, state.height},
                                            all_work_areas(app), area);
    // No result means the saved frame needs no correction, and the window stays where it is.
    if (!centred) return;
    if (log_offscreen) {
        LOG_WARN(
            kLogTarget,
            fmt::format("Sidepanel saved position ({}, {}) is offscreen; recentering to ({}, {})",
                        state.x, state.y, centred->x, centred->y));
    }
    g.remember_own_position(*centred);
    (void)window.set_position({centred->x, centred->y});
}

// Closing the panel only hides it, so reopening it normally takes the first branch and keeps the
// loaded page.
void SidePanel::show_or_create_sidepanel(const framework::AppHandle& app,
                                         std::uint16_t relay_port) {
    if (auto existing = find_panel(app)) {
        show_existing(app, *existing, relay_port);
    } else {
        create_sidepanel(app, relay_port);
    }
}

// Returns true when the panel was asked to show and false when it was hidden. True does not
// promise a window, as creation can fail with only a log line.
bool SidePanel::toggle_sidebar(const framework::AppHandle& app, std::uint16_t relay_port) {
    const auto existing = find_panel(app);
    if (!existing) {
        LOG_INFO(kLogTarget, "Sidebar toggle: no window yet, creating it");
        show_or_create_sidepanel(app, relay_port);
        return true;
    }
    // Unreadable visibility counts as hidden, and an unreadable minimized state as not minimized.
    // A window in doubt about its visibility is therefore shown, not hidden.
    if (existing->is_visible().value_or(false) && !existing->is_minimized().value_or(false)) {
        LOG_INFO(kLogTarget, "Sidebar toggle: window is visible, hiding it");
        (void)existing->hide();
        return false;
    }
    LOG_INFO(kLogTarget, "Sidebar toggle: window exists but is hidden or minimized, showing it");
    show_or_create_sidepanel(app, relay_port);
    return true;
}

void SidePanel::hide_sidepanel(const framework::AppHandle& app) {
    if (auto panel = find_panel(app)) (void)panel->hide();
}

void SidePanel::minimize_sidepanel(const framework::AppHandle& app) {
    if (auto panel = find_panel(app)) (void)panel->minimize();
}

// Unlike toggle_sidebar, this does not look at whether the window is minimized. No window and a
// failed query both give false.
bool SidePanel::is_sidepanel_visible(const framework::AppHandle& app) {
    const auto panel = find_panel(app);
    return panel && panel->is_visible().value_or(false);
}

// The frame's total thickness in logical pixels, both sides together. An outer size of 500 by 920
// and an inner one of 480 by 900 at scale 1.25 give 16 and 16. If one reading fails, both insets
// are zero.
FrameInsets sidepanel_frame_insets(const framework::WebviewWindow& window) {
    const auto outer = window.outer_size();
    const auto inner = window.inner_size();
    const auto scale = window.scale_factor();
    if (!outer || !inner || !scale) {
        // Gives each reading's value or its error, so the warning shows which of the three failed.
        // The scale is a plain number and the sizes are pairs, hence the compile-time branch.
        auto text = [](const auto& v) -> std::string {
            if (!v) return v.error();
            if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, double>) {
                return fmt::format("{}", *v);
            } else {
                return fmt::format("{}x{}", v->width, v->height);
            }
        };
        LOG_WARN(kLogTarget,
                 "Could not read the sidepanel's frame insets; docking will size the client area "
                 "to the full work area",
                 log::display("outer", text(outer)), log::display("inner", text(inner)),
                 log::display("scale", text(scale)));
        return {};
    }
    const double s = std::isfinite(*scale) && *scale > 0 ? *scale : 1.0;
    // The sizes are unsigned, so an inner size above the outer one would wrap to a huge number; it
    // counts as no gap instead.
    const auto gap = [](std::uint32_t a, std::uint32_t b) { return a > b ? double(a - b) : 0.0; };
    return {gap(outer->width, inner->width) / s, gap(outer->height, inner->height) / s};
}

// The window may be missing by the time an event is handled. Resized and Moved then do nothing,
// while Destroyed still has to clean up and so never looks at it.
void SidePanel::on_sidepanel_window_event(const framework::AppHandle& app, const std::string& label,
                                          std::uint64_t generation, framework::WindowEvent& event) {
    auto& g = flags_;
    const auto window = app.get_webview_window(label);
    if (const auto* resized = event.as<framework::WindowEvent::Resized>()) {
        // These sizes are not the user's choice. Without the pebble test, for example, its 80-wide
        // window would be clamped to 320 and saved as the panel's width.
        if (!window || g.snapshot().pebble_active || window->is_minimized().value_or(false) ||
            window->is_maximized().value_or(false) || resized->size.width == 0 ||
            resized->size.height == 0) {
            return;
        }
        const double scale = event_scale(*window);
        // Saved sizes are logical: 750 pixels at scale 1.5 are stored as 500, and 300 pixels at
        // scale 1 as 320.
        const double width = std::clamp(resized->size.width / scale, 320.0, 3000.0);
        const double height = std::clamp(resized->size.height / scale, 400.0, 3000.0);
        // A docked panel's height comes from the work area, so only its width is kept, apart from
        // the floating size. The returned state tells which mode the size was saved under, and the
        // relayout test uses that.
        const auto saved = state_file_.update_later([&](SidepanelState& s) {
            if (is_docked(s.mode)) {
                s.docked_width = width;
            } else {
                s.width = width;
                s.height = height;
            }
        });
        // A drag sends many of these events; the delayed relayout lets the last one decide where
        // the other window goes.
        if (is_docked(saved.mode) && saved.push_enabled) schedule_push_relayout(app);
    } else if (const auto* moved = event.as<framework::WindowEvent::Moved>()) {
        if (!window) return;
        // Pebble moves are handled apart, so they never reach the saved panel position below.
        if (g.snapshot().pebble_active) {
            follow_pebble_move(*window, moved->position);
            return;
        }
        const auto [px, py] = moved->position;
        // Windows reports a minimized window near -32000. The raw position is tested here and the
        // logical one again below: -28000 at scale 1.5 passes this test but becomes about -18667
        // there.
        if (px <= -30000 || py <= -30000 || window->is_minimized().value_or(false)) return;
        const double scale = event_scale(*window);
        const double x = px / scale;
        const double y = py / scale;
        if (x <= -15000 || y <= -15000) return;
        // The window manager reports the program's own moves back; recentring an off-screen
        // frame must not replace the frame the user saved.
        if (g.own_move({x, y})) return;
        // Skips the update for a docked panel. The mode is tested again inside the update because
        // it may change between the two.
        if (state_file_.load().mode != SidepanelMode::Floating) return;
        state_file_.update_later([&](SidepanelState& s) {
            if (s.mode != SidepanelMode::Floating) return;
            s.x = x;
            s.y = y;
        });
    } else if (event.as<framework::WindowEvent::CloseRequested>()) {
        // The window is kept and hidden, so the next show finds it instead of building a new one.
        event.prevent_close();
        if (window) (void)window->hide();
    } else if (event.as<framework::WindowEvent::Destroyed>()) {
        g.forget_window();
        // The observer is removed on the main thread. The ready mark is cleared only if this
        // generation's observer was in fact removed, so that a window created since then keeps its
        // own.
        if (auto queued = app.run_on_main([this, app, generation] {
                if (observers_.unregister_observer(generation)) clear_sidepanel_ready();
            });
            !queued) {
            LOG_WARN(kLogTarget, "Could not remove WebView2 navigation observer on its UI thread",
                     log::display("error", queued.error()));
        }
    } else if (const auto* focused = event.as<framework::WindowEvent::Focused>()) {
        // One snapshot serves all the tests, so the menu's flags and its opening time belong
        // together.
        const PanelState menu = g.snapshot();
        if (focused->focused || !menu.pebble_active || !menu.radial_menu_open) return;
        const std::uint64_t now = monotonic_ms();
        const std::uint64_t opened = menu.radial_opened_at_ms;
        // Focus lost within 150 ms of opening does not close the menu: opened at 1000, it stays at
        // 1100 and closes at 1150. The comparison first keeps the unsigned subtraction from
        // wrapping if the opening time is later than now.
        if ((now > opened ? now - opened : 0) >= 150) close_radial_menu(app);
    } else if (const auto* changed = event.as<framework::WindowEvent::ScaleFactorChanged>()) {
        // A bad value is ignored and the last usable scale stays in force.
        if (std::isfinite(changed->scale_factor) && changed->scale_factor > 0) {
            g.set_scale_permille(scale_to_permille(changed->scale_factor));
        }
    }
}

void show_or_create_sidepanel(const framework::AppHandle& app, std::uint16_t relay_port) {
    side_panel(app).show_or_create_sidepanel(app, relay_port);
}

void show_sidepanel_on_boot_page(const framework::AppHandle& app, std::uint16_t relay_port) {
    SidePanel& side = side_panel(app);
    // Set before the window exists, so the first READY finds the boot page to replace.
    side.flags().set_boot_pending(true);
    side.show_or_create_sidepanel(app, relay_port);
}

bool toggle_sidebar(const framework::AppHandle& app, std::uint16_t relay_port) {
    return side_panel(app).toggle_sidebar(app, relay_port);
}

// Resizes and moves are saved through update_later; flushing the same state file covers those
// still waiting.
void flush_sidepanel_state(const framework::AppHandle& app) {
    side_panel(app).state_file().flush();
}

}  // namespace tovrel::window
