// The side-panel window itself: creating it from the saved state or showing it again, toggling
// and hiding it, placing it on its monitor, and the handler of its window events, which keeps
// the saved sizes and positions current.

#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "desktop_context/desktop_context.hpp"
#include "window/pebble.hpp"

namespace tovrel::window {

std::optional<framework::WebviewWindow> find_panel(const framework::AppHandle& app) {
    return app.get_webview_window(std::string(kSidepanelLabel));
}

namespace {

double event_scale(const framework::WebviewWindow& window) {
    const auto scale = window.scale_factor();
    return scale && std::isfinite(*scale) && *scale > 0 ? *scale : 1.0;
}

std::optional<framework::Monitor> panel_monitor(const framework::AppHandle& app,
                                                const framework::WebviewWindow& window) {
    if (auto current = window.current_monitor(); current && *current) return **current;
    return app.primary_monitor();
}

void create_sidepanel(const framework::AppHandle& app, std::uint16_t relay_port) {
    SidePanel& side = side_panel(app);
    auto& g = side.flags();
    clear_sidepanel_ready(app);
    const std::uint64_t generation = g.next_window_generation();
    const SidepanelState state = side.state_file().load();
    const WindowEnv& configured = side.env();
    std::optional<std::string> secret;
    std::vector<std::uint16_t> ports;
    if (configured.relay_session) {
        secret = configured.relay_session->secret_text();
        ports = configured.relay_session->ports();
    }
    std::optional<disclosure::HostDisclosure> host;
    if (configured.host_disclosure) host = configured.host_disclosure(app);
    const std::string script = build_initialization_script(
        state, secret, host_language(configured.ui_languages), ports, host);
    const double inner_width =
        state.mode == SidepanelMode::Floating ? state.width : state.docked_width;
    const std::string url = std::string(framework::kAppOrigin) + "/" + std::string(kBootPage);
    LOG_INFO(
        kLogTarget, "Creating sidepanel window", log::display("mode", mode_file_word(state.mode)),
        log::display("x", state.x), log::display("y", state.y), log::display("width", inner_width),
        log::display("height", state.height), log::display("always_on_top", state.always_on_top),
        log::display("always_on_bottom", state.always_on_bottom), log::display("url", url));
    const auto started = std::chrono::steady_clock::now();

    framework::WebviewWindowDescription d;
    d.label = std::string(kSidepanelLabel);
    d.url = framework::AppPage{std::string(kBootPage)};
    d.title = "Tovrel";
    d.initialization_scripts.push_back({script, true});
    d.inner_size = framework::LogicalSize{inner_width, state.height};
    d.min_inner_size = framework::LogicalSize{320, 400};
    d.position = framework::LogicalPosition{state.x, state.y};
    if (state.mode == SidepanelMode::Floating) {
        // A frame no monitor shows is opened centred right away: a window manager would move
        // it onto the screen by itself and report that as the user's move.
        std::vector<MonitorWorkArea> areas;
        for (const auto& m : app.available_monitors()) areas.push_back(logical_work_area(m));
        const LogicalFrame saved{state.x, state.y, state.width, state.height};
        LogicalPoint at{state.x, state.y};
        if (auto primary = app.primary_monitor();
            primary && !areas.empty() && !frame_on_screen(saved, areas)) {
            at = recentred_position(saved, logical_work_area(*primary));
            d.position = framework::LogicalPosition{at.x, at.y};
        }
        // Until the window reports where it was made, the window manager is still placing it:
        // a position reported before then (the corner it was mapped at) would replace the
        // user's saved frame.
        g.place_new_window(at);
    }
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
    d.on_navigation = [app](const std::string& target) {
        return on_sidepanel_navigation(app, target);
    };
    d.on_new_window = [app](const std::string& target) {
        return on_sidepanel_new_window(app, target);
    };
    // The guard decides before any request goes out, so what it sends to the default browser
    // (mail links, files, hosts that never answer) is never fetched here first.
    d.guard_every_frame = true;
    d.on_download = [app](const framework::WebviewWindow& window,
                          const framework::DownloadEvent& event) {
        return on_sidepanel_download(app, window, event);
    };
    d.on_page_load = [app, generation](const framework::WebviewWindow&,
                                       const framework::PageLoadEvent& event) {
        side_panel(app).navigation_observers().on_page_load(generation, event);
    };
    auto created = app.create_webview_window(std::move(d));
    if (!created) {
        LOG_ERROR(kLogTarget, "Failed to create sidepanel window: " + created.error());
        return;
    }
    const framework::WebviewWindow& window = *created;
    if (auto handle = window.native_handle()) g.set_window_handle(*handle);
    if (auto scale = window.scale_factor(); scale && std::isfinite(*scale) && *scale > 0) {
        g.set_scale_permille(scale_to_permille(*scale));
    }
    set_pebble_backdrop(window, false);
    if (auto queued = app.run_on_main([app, generation, relay_port] {
            start_observed_sidepanel_navigation(app, generation, relay_port);
        });
        !queued) {
        g.set_navigation_failed(true);
        LOG_ERROR(kLogTarget, "Failed to access WebView2 navigation observer",
                  log::display("error", queued.error()));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    LOG_INFO(kLogTarget, "Sidepanel window created", log::display("elapsed_ms", elapsed.count()));

    place_sidepanel(app, window, state, true);
    window.on_window_event(
        [context = WindowEventContext{app, window.label(), generation}](
            framework::WindowEvent& event) { on_sidepanel_window_event(context, event); });
    side.start_tracking(app);
}

void show_existing(const framework::AppHandle& app, const framework::WebviewWindow& window,
                   std::uint16_t relay_port) {
    SidePanel& side = side_panel(app);
    auto& g = side.flags();
    LOG_INFO(kLogTarget, "Sidepanel window exists; showing it",
             log::display("visible", window.is_visible().value_or(false)),
             log::display("minimized", window.is_minimized().value_or(false)));
    (void)window.unminimize();
    (void)window.show();
    (void)window.set_focus();
    // The pebble-sized window is not the user's frame: the restore gives the saved one back
    // before anything here can save the small one over it.
    if (g.snapshot().pebble_active) restore_from_pebble(app);
    const SidepanelState state = side.state_file().load();
    g.clear_pending_geometry();
    desktop_context::forget_sent_context(side.context_state());
    (void)window.eval(desktop_context::pebble_context_script("null"));
    broadcast_window_state(window, state);
    recover_sidepanel_navigation(app, relay_port);
    place_sidepanel(app, window, state, false);
}

}  // namespace

void place_sidepanel(const framework::AppHandle& app, const framework::WebviewWindow& window,
                     const SidepanelState& state, bool log_offscreen) {
    const auto monitor = panel_monitor(app, window);
    if (!monitor) return;
    auto& g = side_panel(app).flags();
    const MonitorWorkArea area = logical_work_area(*monitor);
    if (is_docked(state.mode)) {
        const LogicalFrame frame =
            docked_frame(state.mode, state.docked_width, area, sidepanel_frame_insets(window));
        g.remember_own_position({frame.x, frame.y});
        (void)window.set_position({frame.x, frame.y});
        (void)window.set_inner_size({frame.width, frame.height});
        if (state.push_enabled) relayout_push(app);
        return;
    }
    std::vector<MonitorWorkArea> areas;
    for (const auto& m : app.available_monitors()) areas.push_back(logical_work_area(m));
    const LogicalFrame saved{state.x, state.y, state.width, state.height};
    if (areas.empty() || frame_on_screen(saved, areas)) return;
    const LogicalPoint centred = recentred_position(saved, area);
    if (log_offscreen) {
        LOG_WARN(
            kLogTarget,
            fmt::format("Sidepanel saved position ({}, {}) is offscreen; recentering to ({}, {})",
                        state.x, state.y, centred.x, centred.y));
    }
    g.remember_own_position(centred);
    (void)window.set_position({centred.x, centred.y});
}

void show_or_create_sidepanel(const framework::AppHandle& app, std::uint16_t relay_port) {
    if (auto existing = find_panel(app)) {
        show_existing(app, *existing, relay_port);
    } else {
        create_sidepanel(app, relay_port);
    }
}

bool toggle_sidebar(const framework::AppHandle& app, std::uint16_t relay_port) {
    const auto existing = find_panel(app);
    if (!existing) {
        LOG_INFO(kLogTarget, "Sidebar toggle: no window yet, creating it");
        show_or_create_sidepanel(app, relay_port);
        return true;
    }
    if (existing->is_visible().value_or(false) && !existing->is_minimized().value_or(false)) {
        LOG_INFO(kLogTarget, "Sidebar toggle: window is visible, hiding it");
        (void)existing->hide();
        return false;
    }
    LOG_INFO(kLogTarget, "Sidebar toggle: window exists but is hidden or minimized, showing it");
    show_or_create_sidepanel(app, relay_port);
    return true;
}

void hide_sidepanel(const framework::AppHandle& app) {
    if (auto panel = find_panel(app)) (void)panel->hide();
}

void minimize_sidepanel(const framework::AppHandle& app) {
    if (auto panel = find_panel(app)) (void)panel->minimize();
}

bool is_sidepanel_visible(const framework::AppHandle& app) {
    const auto panel = find_panel(app);
    return panel && panel->is_visible().value_or(false);
}

FrameInsets sidepanel_frame_insets(const framework::WebviewWindow& window) {
    const auto outer = window.outer_size();
    const auto inner = window.inner_size();
    const auto scale = window.scale_factor();
    if (!outer || !inner || !scale) {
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
    const auto gap = [](std::uint32_t a, std::uint32_t b) { return a > b ? double(a - b) : 0.0; };
    return {gap(outer->width, inner->width) / s, gap(outer->height, inner->height) / s};
}

void on_sidepanel_window_event(const WindowEventContext& context, framework::WindowEvent& event) {
    SidePanel& side = side_panel(context.app);
    auto& g = side.flags();
    const auto window = context.app.get_webview_window(context.label);
    if (const auto* resized = event.as<framework::WindowEvent::Resized>()) {
        if (!window || g.snapshot().pebble_active || window->is_minimized().value_or(false) ||
            window->is_maximized().value_or(false) || resized->size.width == 0 ||
            resized->size.height == 0) {
            return;
        }
        const double scale = event_scale(*window);
        const double width = std::clamp(resized->size.width / scale, 320.0, 3000.0);
        const double height = std::clamp(resized->size.height / scale, 400.0, 3000.0);
        const auto saved = side.state_file().update_later([&](SidepanelState& s) {
            if (is_docked(s.mode)) {
                s.docked_width = width;
            } else {
                s.width = width;
                s.height = height;
            }
        });
        if (is_docked(saved.mode) && saved.push_enabled) schedule_push_relayout(context.app);
    } else if (const auto* moved = event.as<framework::WindowEvent::Moved>()) {
        if (!window) return;
        if (g.snapshot().pebble_active) {
            follow_pebble_move(*window, moved->position);
            return;
        }
        const auto [px, py] = moved->position;
        if (px <= -30000 || py <= -30000 || window->is_minimized().value_or(false)) return;
        const double scale = event_scale(*window);
        const double x = px / scale;
        const double y = py / scale;
        if (x <= -15000 || y <= -15000) return;
        // The window manager reports the program's own moves back; recentring an off-screen
        // frame must not replace the frame the user saved.
        if (g.own_move({x, y})) return;
        if (side.state_file().load().mode != SidepanelMode::Floating) return;
        side.state_file().update_later([&](SidepanelState& s) {
            if (s.mode != SidepanelMode::Floating) return;
            s.x = x;
            s.y = y;
        });
    } else if (event.as<framework::WindowEvent::CloseRequested>()) {
        event.prevent_close();
        if (window) (void)window->hide();
    } else if (event.as<framework::WindowEvent::Destroyed>()) {
        g.forget_window();
        const std::uint64_t generation = context.generation;
        if (auto queued = context.app.run_on_main([app = context.app, generation] {
                if (side_panel(app).navigation_observers().unregister_observer(generation)) {
                    clear_sidepanel_ready(app);
                }
            });
            !queued) {
            LOG_WARN(kLogTarget, "Could not remove WebView2 navigation observer on its UI thread",
                     log::display("error", queued.error()));
        }
    } else if (const auto* focused = event.as<framework::WindowEvent::Focused>()) {
        const PanelState menu = g.snapshot();
        if (focused->focused || !menu.pebble_active || !menu.radial_menu_open) return;
        const std::uint64_t now = side.monotonic_ms();
        const std::uint64_t opened = menu.radial_opened_at_ms;
        if ((now > opened ? now - opened : 0) >= 150) close_radial_menu(context.app);
    } else if (const auto* changed = event.as<framework::WindowEvent::ScaleFactorChanged>()) {
        if (std::isfinite(changed->scale_factor) && changed->scale_factor > 0) {
            g.set_scale_permille(scale_to_permille(changed->scale_factor));
        }
    }
}

}  // namespace tovrel::window
