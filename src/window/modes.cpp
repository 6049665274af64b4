// The panel's modes (floating, docked left or right), its stacking, the reset to the defaults,
// the normal and pebble looks, and the WINDOW_CONTROL words that ask for them. Every change is
// saved to the state file and announced to the page.

#include <array>
#include <cmath>

#include "base/log.hpp"
#include "window/pebble.hpp"

namespace tovrel::window {

namespace {

// Each operation beside the sidecar's word for it, so that the word for an operation and the
// operation for a word are read from one table.
struct WindowControlWord {
    WindowControl control;
    std::string_view word;
};
// The array size is written out, so it has to grow with each new row: one row too many does not
// compile, while a size larger than the rows leaves a blank entry whose empty word would match an
// empty string in parse_window_control_action. Both lookups scan from the top and take the first
// match, so the row order carries no meaning.
constexpr std::array<WindowControlWord, 18> kWindowControlWords{{
    {WindowControl::Close, "close"},
    {WindowControl::Float, "float"},
    {WindowControl::Reset, "reset"},
    {WindowControl::Pebble, "pebble"},
    {WindowControl::PinTop, "pin_top"},
    {WindowControl::Minimize, "minimize"},
    {WindowControl::DockLeft, "dock_left"},
    {WindowControl::DockRight, "dock_right"},
    {WindowControl::HideBelow, "hide_below"},
    {WindowControl::StartDrag, "start_drag"},
    {WindowControl::PushToggle, "push_toggle"},
    {WindowControl::PebbleRestore, "pebble_restore"},
    {WindowControl::PebbleGateOpen, "pebble_gate_open"},
    {WindowControl::PebbleMenuOpen, "pebble_menu_open"},
    {WindowControl::PebbleMenuClose, "pebble_menu_close"},
    {WindowControl::PebbleStashLeft, "pebble_stash_left"},
    {WindowControl::PebbleGateClosed, "pebble_gate_closed"},
    {WindowControl::PebbleStashRight, "pebble_stash_right"},
}};

}  // namespace

// When the window gives no native handle, the one already stored in the flags stays.
void SidePanel::store_handle(const framework::WebviewWindow& window) {
    if (auto handle = window.native_handle()) flags_.set_window_handle(*handle);
}

// Besides returning the area, this notes it in the flags, so a call has an effect even if its
// result is dropped. Without a monitor nothing is noted and the caller gets nullopt.
std::optional<MonitorWorkArea> SidePanel::monitor_work_area(
    const framework::WebviewWindow& window) {
    const auto monitor = panel_monitor(window);
    if (!monitor) return std::nullopt;
    const MonitorWorkArea area = logical_work_area(*monitor);
    flags_.note_work_area(area);
    return area;
}

// Switches the window between the pebble look (on) and the normal panel look (off). The 320 by 400
// minimum is lifted for the pebble, whose 56 by 56 square would not fit under it, and put back
// with resizing when the panel returns. Decorations and shadow are off in both looks.
void SidePanel::set_pebble_backdrop(const framework::WebviewWindow& window, bool on) {
    (void)window.set_decorations(false);
    if (on) {
        (void)window.set_min_inner_size(std::nullopt);
        (void)window.set_resizable(false);
    } else {
        (void)window.set_min_inner_size(framework::LogicalSize{320, 400});
        (void)window.set_resizable(true);
    }
    (void)window.set_shadow(false);
    // The settings above go through the framework and apply regardless; those below need both a
    // native handle and the effects interface, and are skipped if either is absent.
    const auto handle = window.native_handle();
    const auto& effects = env_.effects;
    if (!handle || !effects) return;
    using platform::WindowAttribute;
    (void)effects->set_attribute(*handle, WindowAttribute::SystemBackdropType, 1);
    (void)effects->set_attribute(*handle, WindowAttribute::CornerPreference, on ? 1 : 2);
    (void)effects->set_attribute(*handle, WindowAttribute::BorderColor, 0xFFFFFFFE);
    const platform::AccentPolicy accent =
        on ? platform::AccentPolicy{0, 0, 0, 0} : platform::AccentPolicy{4, 2, 0x01FFFFFF, 0};
    (void)effects->set_accent(*handle, accent);
}

// The shared path of every mode change. A null given means the state file supplies the rest of the
// state; otherwise given does, with its mode replaced by the mode argument. Without a window only
// the applied mode is recorded and the push layout redone: the state file is not written and
// nothing is broadcast.
void SidePanel::apply_mode(const framework::AppHandle& app, SidepanelMode mode,
                           const SidepanelState* given) {
    auto& g = flags_;
    g.set_applied_mode(mode);
    const auto window = find_panel(app);
    if (!window) {
        relayout_push(app);
        return;
    }
    store_handle(*window);
    (void)window->unminimize();

    // Asked once and kept, because the answer is needed twice: before saving, to choose where a
    // floating panel goes, and after it, to undo the pebble look.
    const bool leaving_pebble = g.leave_pebble_if_shown();
    std::optional<LogicalFrame> beside_pebble;
    if (leaving_pebble) {
        if (mode == SidepanelMode::Floating) {
            // The stored point is the pebble's centre, so half of 56 is taken off each coordinate
            // to get its square: a centre of (500, 300) gives a square from (472, 272) to (528,
            // 328). If the centre or the work area is unknown, the panel floats at its saved
            // place.
            const std::optional<LogicalPoint> centre = stored_pebble_center(g);
            const auto area = monitor_work_area(*window);
            if (centre && area) {
                const SidepanelState current = given ? *given : state_file_.load();
                beside_pebble = place_floating_beside_pebble(
                    current, {centre->x - 28, centre->y - 28, 56, 56}, *area);
            }
        }
    }
    // Docking changes the mode alone, so the floating position and size survive in the state and
    // are used again at the next float.
    const auto change = [&](SidepanelState& s) {
        s.mode = mode;
        if (beside_pebble) {
            s.x = beside_pebble->x;
            s.y = beside_pebble->y;
            s.width = beside_pebble->width;
            s.height = beside_pebble->height;
        }
    };
    SidepanelState state;
    if (given) {
        state = *given;
        change(state);
        state_file_.save(state);
        state = sanitize_sidepanel_state(state);
    } else {
        state = state_file_.update(change);
    }
    // The normal look comes back before the panel is placed below, and the stacking is set again
    // from the saved state.
    if (leaving_pebble) {
        set_pebble_backdrop(*window, false);
        (void)window->eval(pebble_mode_off_script());
        (void)window->set_always_on_top(state.always_on_top);
        (void)window->set_always_on_bottom(state.always_on_bottom);
    }

    // With no monitor the window keeps its place and size, but the new state is still announced.
    if (const auto monitor = panel_monitor(*window)) {
        const MonitorWorkArea area = logical_work_area(*monitor);
        if (is_docked(mode)) {
            const LogicalFrame frame =
                docked_frame(mode, state.docked_width, area, sidepanel_frame_insets(*window));
            // Recorded ahead of the move, so the flags already hold the new position when the
            // window starts moving.
            g.remember_own_position({frame.x, frame.y});
            (void)window->set_position({frame.x, frame.y});
            (void)window->set_inner_size({frame.width, frame.height});
        } else {
            // The saved position is used unless offscreen_recentre offers another. A replacement
            // moves the window only; state keeps its own x and y.
            const LogicalPoint position =
                offscreen_recentre({state.x, state.y, state.width, state.height},
                                   all_work_areas(app), area)
                    .value_or(LogicalPoint{state.x, state.y});
            g.remember_own_position(position);
            (void)window->set_position({position.x, position.y});
            (void)window->set_inner_size({state.width, state.height});
            (void)window->set_min_inner_size(framework::LogicalSize{320, 400});
        }
    }
    broadcast_window_state(*window, state);
    relayout_push(app);
}

void SidePanel::apply_sidepanel_mode(const framework::AppHandle& app, SidepanelMode mode) {
    apply_mode(app, mode, nullptr);
}

void SidePanel::apply_sidepanel_state(const framework::AppHandle& app,
                                      const SidepanelState& state) {
    apply_mode(app, state.mode, &state);
}

// Both flags derive from one order, so they are never true together: AlwaysOnTop gives true and
// false, AlwaysOnBottom the reverse. The choice is saved even when there is no window to apply it
// to.
void SidePanel::set_stacking_order(const framework::AppHandle& app, StackingOrder order) {
    const SidepanelState state = state_file_.update([order](SidepanelState& s) {
        s.always_on_top = order == StackingOrder::AlwaysOnTop;
        s.always_on_bottom = order == StackingOrder::AlwaysOnBottom;
    });
    const auto window = find_panel(app);
    if (!window) return;
    (void)window->set_always_on_top(state.always_on_top);
    (void)window->set_always_on_bottom(state.always_on_bottom);
    broadcast_window_state(*window, state);
}

void SidePanel::reset_sidepanel(const framework::AppHandle& app) {
    // The defaults must be in the file first: the mode change that follows starts from the file
    // and would otherwise carry the old values over.
    state_file_.update([](SidepanelState& s) { s = SidepanelState{}; });
    apply_sidepanel_mode(app, SidepanelMode::DockedRight);
    const auto window = find_panel(app);
    if (!window) return;
    // apply_mode sets the stacking only on leaving the pebble, so the reset sets it here itself.
    store_handle(*window);
    (void)window->set_always_on_top(true);
    (void)window->set_always_on_bottom(false);
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    broadcast_window_state(*window, SidepanelState{});
}

// Gives an empty view for an operation not in the table. The words are string literals, so the
// view stays valid for the whole run.
std::string_view window_control_word(WindowControl control) {
    for (const auto& entry : kWindowControlWords) {
        if (entry.control == control) return entry.word;
    }
    return {};
}

// The match is exact, case included: "dock_left" gives DockLeft, while "Dock_Left" gives nullopt.
std::optional<WindowControl> parse_window_control_action(std::string_view word) {
    for (const auto& entry : kWindowControlWords) {
        if (entry.word == word) return entry.control;
    }
    return std::nullopt;
}

void SidePanel::apply_window_control(const framework::AppHandle& app, WindowControl control) {
    switch (control) {
        case WindowControl::Close:
            hide_sidepanel(app);
            return;
        case WindowControl::Minimize:
            minimize_sidepanel(app);
            return;
        case WindowControl::Float:
            apply_sidepanel_mode(app, SidepanelMode::Floating);
            return;
        case WindowControl::DockLeft:
            apply_sidepanel_mode(app, SidepanelMode::DockedLeft);
            return;
        case WindowControl::DockRight:
            apply_sidepanel_mode(app, SidepanelMode::DockedRight);
            return;
        // Not a toggle: asking again leaves the panel on top, and it also clears the
        // always-on-bottom flag.
        case WindowControl::PinTop:
            set_stacking_order(app, StackingOrder::AlwaysOnTop);
            return;
        case WindowControl::HideBelow:
            set_stacking_order(app, StackingOrder::AlwaysOnBottom);
            return;
        case WindowControl::Reset:
            reset_sidepanel(app);
            return;
        // The word carries no value, so the new one is the opposite of what the state file holds.
        case WindowControl::PushToggle:
            set_push_enabled(app, !state_file_.load().push_enabled);
            return;
        case WindowControl::StartDrag:
            start_drag(app);
            return;
        case WindowControl::PebbleGateOpen:
            set_pebble_gate(app, true);
            return;
        case WindowControl::PebbleGateClosed:
            set_pebble_gate(app, false);
            return;
        case WindowControl::Pebble:
            enter_pebble_mode(app);
            return;
        case WindowControl::PebbleMenuOpen:
            open_radial_menu(app);
            return;
        case WindowControl::PebbleMenuClose:
            close_radial_menu(app);
            return;
        case WindowControl::PebbleRestore:
            restore_from_pebble(app);
            return;
        // The flag names the side: true is left, false is right.
        case WindowControl::PebbleStashLeft:
            stash_pebble(app, true);
            return;
        case WindowControl::PebbleStashRight:
            stash_pebble(app, false);
            return;
    }
}

void apply_window_control(const framework::AppHandle& app, WindowControl control) {
    side_panel(app).apply_window_control(app, control);
}

}  // namespace tovrel::window
