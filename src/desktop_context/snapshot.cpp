// The snapshot of what the pebble points at, the context JSON the page receives, and the
// refresh that sends it only when it changed.

#include <algorithm>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop_context/desktop_context.hpp"
#include "desktop_context/internal.hpp"

namespace tovrel::desktop_context {

namespace {

// Log target shared by the messages below; it is passed to the log macros and takes no part in the
// context itself.
constexpr std::string_view kTarget = "tovrel_lib::window";

// What the page is told about the kind of place pointed at, and the tools suggested for it. Both
// members hold views, which stay valid because surface_of fills them from string literals only.
struct Surface {
    std::string_view kind;
    std::vector<std::string_view> tools;
};

// Chooses from most to least specific. The browser question comes first, and within each half a
// maker app wins: a browser page that matches a maker app and also mentions vellor gives
// "vellor-pintarro" with both tools, not plain "vellor". Outside a browser vellor_page is not
// looked at.
Surface surface_of(bool browser, bool vellor_page, bool maker_app) {
    if (!browser) {
        if (maker_app) return {"native-pintarro", {"pintarro"}};
        return {"desktop-app", {"computer_use"}};
    }
    if (maker_app) return {"vellor-pintarro", {"pintarro", "vellor"}};
    if (vellor_page) return {"vellor", {"vellor"}};
    return {"browser-tab", {"web_browsing", "computer_use"}};
}

// The window can close between the survey and this call, so a failed read gives a default
// rectangle instead of an error. Negative sizes become 0, which lets callers test for a usable
// rectangle with width > 0 and height > 0; left and top are passed on unchanged.
ScreenRect rect_or_zero(DesktopPort& desktop, WindowHandle window) {
    ScreenRect r = desktop.window_rect(window).value_or(ScreenRect{});
    r.width = std::max(0, r.width);
    r.height = std::max(0, r.height);
    return r;
}

// Stores `key` as the last target's; true when it differs from the one stored before.
bool store_last_target_key(PebbleContextState& state, const std::string& key) {
    // Comparing and storing happen under one lock, so of two probes that arrive with the same new
    // key only one is told that it changed.
    std::lock_guard lock(state.target_key_mutex);
    if (state.last_target_key == key) return false;
    state.last_target_key = key;
    return true;
}

// The prefix keeps the ways of reaching one window apart: handle 42 is "win:42" when pointed at
// directly and "taskbar:42" through its button, so going from one to the other counts as a new
// target.
std::string handle_key(std::string_view prefix, WindowHandle handle) {
    return std::string(prefix) + std::to_string(handle);
}

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator is added without a text.
// The return after it serves values outside the enumeration.
std::string_view action_text(PebbleProbeAction action) {
    switch (action) {
        case PebbleProbeAction::Inspect:
            return "inspect";
        case PebbleProbeAction::Raise:
            return "raise";
        case PebbleProbeAction::Activate:
            return "activate";
    }
    return "inspect";
}

// Clears both memories that hold back repeated raises, the handle and the key. With only one of
// them cleared, some paths would still take the same window for an old target. Zero stands for no
// window.
void forget_raised_target(PebbleContextState& state) {
    state.last_raised_hwnd.store(0);
    std::lock_guard lock(state.target_key_mutex);
    state.last_target_key.clear();
}

// A built context is a JSON object and so never empty text. After this the next context therefore
// differs from the stored one and is sent, even without force.
void forget_sent_context(PebbleContextState& state) {
    std::lock_guard lock(state.sent_mutex);
    state.last_sent_pebble_context.clear();
}

// The detail is pasted in as a JavaScript expression, without quotes around it, so it must be one
// complete JSON value with its line separators already escaped, as build_desktop_context delivers
// it.
std::string pebble_context_script(std::string_view detail_json) {
    std::string script = "try{dispatchEvent(new CustomEvent(\"";
    script += kPebbleContextEvent;
    script += "\",{detail:";
    script += detail_json;
    script += "}));}catch(e){}";
    return script;
}

// Turns facts already gathered into JSON without touching any window, so the task bar, tab and
// window paths can all end here. It gives none when the app cannot be classified or the writer
// refuses the document. The hit source and candidate count travel beside the JSON, for the log
// only.
std::optional<PebbleContextResult> build_desktop_context(std::string_view executable,
                                                         std::string_view title, std::uint32_t pid,
                                                         std::int32_t screen_x,
                                                         std::int32_t screen_y, ScreenRect bounds,
                                                         std::size_t candidates_count,
                                                         std::string_view hit_source) {
    // Other programs' text: made valid first so that the writer never refuses it.
    const std::string p = text::to_valid_utf8(text::trim(executable));
    const std::string t = text::to_valid_utf8(text::trim(title));
    const auto app = classify_app(p, t);
    if (!app) return std::nullopt;
    const std::string al = text::to_lowercase(*app);
    const std::string tl = text::to_lowercase(t);
    const std::string pl = text::to_lowercase(p);

    std::optional<std::string_view> maker;
    // The first matching row wins, so the table's order settles a text that contains several ids.
    // These are substring matches against lower-cased text: an id with a capital letter in the
    // table would never match. The title counts too, so a browser tab can match through its page
    // title alone.
    for (const MakerApp& row : kMakerApps) {
        if (al.find(row.id) != std::string::npos || tl.find(row.id) != std::string::npos ||
            pl.find(row.id) != std::string::npos) {
            maker = row.id;
            break;
        }
    }
    const bool browser = is_browser_app(p, *app);
    // The word counts in a browser's title only; a desktop program whose document happens to
    // contain it keeps its desktop surface.
    const bool vellor_page = browser && tl.find("vellor") != std::string::npos;
    const Surface surface = surface_of(browser, vellor_page, maker.has_value());

    // An empty text becomes null, so the page has one form of "not known" to test for. The key
    // must already be written, which the calls do in their first argument.
    auto text_or_null = [](json::Writer& w, std::string_view value) -> json::Writer& {
        return value.empty() ? w.null() : w.string(value);
    };
    json::Writer w;
    // Keys in ascending byte order, nested ones too.
    w.begin_object();
    w.key("appName").string(*app);
    text_or_null(w.key("bundleIdentifier"), p);
    text_or_null(w.key("matchedPintarroApp"), maker.value_or(""));
    w.key("ownerPID").number(pid);
    w.key("pointedByPebble").boolean(true);
    w.key("screenX").number(screen_x);
    w.key("screenY").number(screen_y);
    w.key("suggestedContextTools").begin_array();
    for (std::string_view tool : surface.tools) w.string(tool);
    w.end_array();
    w.key("surfaceKind").string(surface.kind);
    w.key("windowBounds").begin_object();
    // Clamped here as well, because the task bar path passes a button's rectangle that has not
    // been through rect_or_zero.
    w.key("height").number(std::max(0, bounds.height));
    w.key("width").number(std::max(0, bounds.width));
    w.key("x").number(bounds.left);
    w.key("y").number(bounds.top);
    w.end_object();
    text_or_null(w.key("windowTitle"), t);
    w.end_object();
    auto written = std::move(w).finish();
    if (!written) return std::nullopt;

    return PebbleContextResult{
        // The text goes into a script evaluated in the page.
        .context_json = json::escape_line_separators(*written),
        .app_name = *app,
        .surface_kind = std::string(surface.kind),
        .hit_source = std::string(hit_source),
        .candidates_count = candidates_count,
    };
}

namespace {

// Where a probe looks: the pointer, the pebble's centre (the pointer without a pebble), the
// lowest point the pebble's disc reaches, and the panel's scale.
struct ProbePoints {
    ScreenPoint cursor;
    ScreenPoint probe;
    ScreenPoint reach;
    double scale = 1.0;
};

// One probe: its ports, the state it keeps between probes, what it does and where it looks.
struct Probe {
    ContextPorts ports;
    // A reference, so what one probe stores is what the next one compares with; a Probe must not
    // outlive the state it was given.
    PebbleContextState& state;
    PebbleProbeAction action;
    // True for Raise and Activate. Only these probes look at task bars and browser tabs; an
    // Inspect probe goes straight to the windows.
    bool drag = false;
    bool activate = false;
    ProbePoints at;
    std::size_t count = 0;  // the survey's candidates
};

ProbePoints probe_points(DesktopPort& desktop, PebblePanel& panel,
                         std::optional<ScreenPoint> pebble) {
    // An unreadable pointer falls back to the default point, and without a pebble that point is
    // then the probe point too.
    const ScreenPoint cursor = desktop.cursor_position().value_or(ScreenPoint{});
    const ScreenPoint probe = pebble.value_or(cursor);
    const std::uint32_t permille = panel.scale_permille();
    // A scale under 250 permille, zero included, is taken as unusable and replaced by 1.0, while
    // 1500 gives 1.5. This also keeps s well away from zero for the division below.
    const double s = permille < 250 ? 1.0 : permille / 1000.0;

    // The pebble's disc reaches below its centre; the reach point is its lowest point.
    std::int32_t radius = scaled(28, s);
    if (const WindowHandle side = panel.side_panel(); side != 0) {
        // Dividing by s compares the panel's height in unscaled units. At scale 1.5 the radius
        // starts at 28 * 1.5 = 42; a panel 120 pixels high counts as 80, passes the limit of 96
        // and raises the radius to 60. One 150 pixels high counts as 100 and is ignored.
        if (const auto r = desktop.window_rect(side); r && r->height > 0 && r->height / s <= 96) {
            radius = std::max(radius, r->height / 2);
        }
    }
    // Screen y grows downwards, so the larger y is the lower point. With the probe at 1000, the
    // pointer at 1010 and a radius of 42, the reach is 1052. The sum is made in 64 bits and then
    // saturated, so a point near the integer limit cannot wrap round.
    const ScreenPoint reach{probe.x, saturate(std::int64_t{std::max(probe.y, cursor.y)} + radius)};
    return {cursor, probe, reach, s};
}

// The desktop's windows, with the main task bar when the survey found none.
WindowSurvey survey_with_taskbar(DesktopPort& desktop, double s, std::uint32_t own_pid) {
    WindowSurvey survey = survey_windows(desktop, s, own_pid);
    if (survey.taskbars.empty()) {
        if (const auto bar = desktop.find_main_taskbar()) {
            // Holds the fallback bar to the same test as collect_candidate_window: its shorter
            // side must reach 16 scaled pixels, 24 at scale 1.5. Without the test, a hidden bar
            // that the survey had just dropped would come back in here.
            if (const auto r = desktop.window_rect(*bar);
                r && r->width > 0 && r->height > 0 &&
                std::min(r->width, r->height) >= scaled(16, s)) {
                survey.taskbars.push_back({*bar, r->left, r->top, r->width, r->height});
            }
        }
    }
    return survey;
}

// A touched task bar decides alone: the window of the button under the pebble, else the app
// pinned there; none when no button matches.
std::optional<PebbleContextResult> taskbar_context(const Probe& p, const WindowSurvey& survey,
                                                   const TaskbarRect& bar) {
    DesktopPort& desktop = p.ports.desktop;
    PebblePanel& panel = p.ports.panel;
    PebbleContextState& state = p.state;
    const auto& [cursor, probe, reach, s] = p.at;
    const bool activate = p.activate;
    const PebbleProbeAction action = p.action;
    const std::size_t count = p.count;
    const auto ports = p.ports;
    std::optional<TaskbarButton> button;
    std::optional<std::string> name;
    // Without automation there is no way to find a button, so name stays empty and the function
    // ends with none.
    if (ports.automation != nullptr) {
        button = find_taskbar_button(*ports.automation, bar, cursor, probe, reach, s);
        if (button) name = taskbar_button_app_name(*ports.automation, button->element);
    }
    std::optional<PebbleContextResult> result;
    if (name) {
        // Matched against app_windows, not candidates, because only that list holds the minimised
        // windows a button may stand for.
        const auto record =
            match_taskbar_button(*name, candidate_window_records(desktop, survey.app_windows));
        if (record) {
            const std::string key = handle_key("taskbar:", record->hwnd);
            if (!activate) {
                const bool changed = store_last_target_key(state, key);
                // Resting on one button keeps both key and handle the same, so the window is
                // raised once and not on every probe.
                if (changed || state.last_raised_hwnd.load() != record->hwnd) {
                    state.last_raised_hwnd.store(record->hwnd);
                    // A minimised window is still recorded as the last raised one, although it is
                    // left down.
                    if (!record->minimized) {
                        raise_window_without_focus(desktop, panel, record->hwnd);
                    }
                }
            } else if (!panel.radial_menu_open()) {
                // The target is recorded on activation as well, so a Raise probe on the same
                // button straight afterwards finds nothing new to raise.
                store_last_target_key(state, key);
                state.last_raised_hwnd.store(record->hwnd);
                activate_window(desktop, panel, record->hwnd);
            }
            // A minimised window raised from its button stays down; its button shows
            // where it is.
            const ScreenRect bounds =
                !activate && record->minimized ? button->rect : rect_or_zero(desktop, record->hwnd);
            result = build_desktop_context(record->process, record->title, record->pid, probe.x,
                                           probe.y, bounds, count, "taskbar-window");
        } else {
            // No window matched the button, so activating means pressing the button itself. A
            // Raise probe changes nothing on the desktop here and only reports the app.
            if (activate && !panel.radial_menu_open()) {
                (void)ports.automation->invoke(button->element);
                keep_pebble_topmost(desktop, panel);
            }
            // Without a window there is neither title nor process: windowTitle becomes null,
            // ownerPID is 0, and the button's name takes the executable's place.
            result = build_desktop_context(*name, "", 0, probe.x, probe.y, button->rect, count,
                                           "taskbar-pinned");
        }
    }
    if (!result) {
        LOG_DEBUG(kTarget, "Pebble touching taskbar band without app button match",
                  log::display("action", action_text(action)),
                  log::display("candidates_count", count));
    }
    return result;
}

// The eligible window under the probe point, else the external foreground window when
// eligible, else the highest eligible window; none without an eligible window.
const CandidateWindow* target_window(const WindowSurvey& survey, std::uint32_t own_pid,
                                     ScreenPoint probe, WindowHandle fg, bool fg_external) {
    const CandidateWindow* hit = nullptr;
    const CandidateWindow* first = nullptr;
    const CandidateWindow* foreground = nullptr;
    // The first window that contains the probe point ends the loop. The two fallbacks are used
    // only when nothing was hit, and then the loop has run to its end, so both are final. The
    // returned pointer points into survey.candidates and is valid only as long as the survey.
    for (const CandidateWindow& c : survey.candidates) {
        if (!is_eligible(c, own_pid)) continue;
        if (first == nullptr) first = &c;
        if (fg_external && foreground == nullptr && c.hwnd == fg) foreground = &c;
        // Widened to 64 bits before adding, since a left edge near the 32-bit limit plus the width
        // would overflow; saturate brings the sum back into range.
        const std::int64_t l = c.left, t = c.top;
        if (in_box(probe, c.left, c.top, saturate(l + c.width), saturate(t + c.height))) {
            hit = &c;
            break;
        }
    }
    return hit != nullptr ? hit : foreground != nullptr ? foreground : first;
}

// The window a probe settled on.
struct Target {
    // Filled by desktop_context_snapshot after the choice is made, so title, executable and bounds
    // are read for this one window rather than for each window surveyed.
    WindowHandle handle = 0;
    std::uint32_t pid = 0;
    std::string title;
    std::string executable;
    ScreenRect bounds;
};

// The browser tab under the pebble when the target is a browser; none elsewhere.
std::optional<PebbleContextResult> browser_tab_context(const Probe& p, const Target& target) {
    // Uses ports.automation without testing it, so the caller must have made sure it is not null.
    // The caller also comes here for drags only, which is why a probe that does not activate is a
    // Raise.
    DesktopPort& desktop = p.ports.desktop;
    PebblePanel& panel = p.ports.panel;
    PebbleContextState& state = p.state;
    const auto& [cursor, probe, reach, s] = p.at;
    const bool activate = p.activate;
    const std::size_t count = p.count;
    const auto ports = p.ports;
    const auto& [handle, pid, title, executable, bounds] = target;
    const std::string app = classify_app(executable, title).value_or("");
    if (is_browser_app(executable, app) && bounds.width > 0 && bounds.height > 0) {
        if (const auto tab =
                find_browser_tab(*ports.automation, handle, bounds, cursor, probe, s)) {
            // The tab's name is part of the key, so moving between differently named tabs of one
            // window is a change: "tab:42:Inbox" against "tab:42:News".
            const std::string key = handle_key("tab:", handle) + ":" + tab->name;
            const bool changed = store_last_target_key(state, key);
            if (activate) {
                if (!panel.radial_menu_open()) {
                    state.last_raised_hwnd.store(handle);
                    // The window comes up first, then its tab is selected, and the pebble goes
                    // back on top last, after the steps that can cover it.
                    activate_window(desktop, panel, handle);
                    invoke_automation_element(*ports.automation, tab->element);
                    keep_pebble_topmost(desktop, panel);
                }
            } else if (state.last_raised_hwnd.exchange(handle) != handle || changed) {
                // The exchange stands to the left of the ||, so the handle is stored even when the
                // key has changed too; the other way round, a changed key would skip the store.
                raise_window_without_focus(desktop, panel, handle);
                invoke_automation_element(*ports.automation, tab->element);
                keep_pebble_topmost(desktop, panel);
            }
            // The tab's name is passed as the title, so classification and windowTitle follow the
            // tab under the pebble. When no context comes of it, the caller goes on to the window
            // itself.
            if (auto result = build_desktop_context(executable, tab->name, pid, probe.x, probe.y,
                                                    bounds, count, "browser-tab")) {
                return result;
            }
        }
    }
    return std::nullopt;
}

// The window itself: raised or activated as the probe asks.
std::optional<PebbleContextResult> window_context(const Probe& p, const Target& target) {
    DesktopPort& desktop = p.ports.desktop;
    PebblePanel& panel = p.ports.panel;
    PebbleContextState& state = p.state;
    const ScreenPoint probe = p.at.probe;
    const bool activate = p.activate;
    const PebbleProbeAction action = p.action;
    const std::size_t count = p.count;
    const auto& [handle, pid, title, executable, bounds] = target;
    const std::string key = handle_key("win:", handle);
    // An Inspect probe takes neither branch: it leaves the windows and the remembered target alone
    // and only describes.
    if (action == PebbleProbeAction::Raise) {
        const WindowHandle previous = state.last_raised_hwnd.exchange(handle);
        // The key is stored but not compared here; the handle alone decides about raising. Going
        // from button "taskbar:42" to window 42 therefore raises nothing, yet the stored "win:42"
        // makes a return to the button count as a change.
        store_last_target_key(state, key);
        if (previous != handle) raise_window_without_focus(desktop, panel, handle);
    } else if (activate && !panel.radial_menu_open()) {
        state.last_raised_hwnd.store(handle);
        store_last_target_key(state, key);
        activate_window(desktop, panel, handle);
    }
    const std::int64_t l = bounds.left, t = bounds.top;
    // The target may be a fallback that does not lie under the pebble, and its bounds were read
    // again after the survey, so the hit is worked out afresh. A rectangle without area counts as
    // outside.
    const bool inside = bounds.width > 0 && bounds.height > 0 &&
                        in_box(probe, bounds.left, bounds.top, saturate(l + bounds.width),
                               saturate(t + bounds.height));
    return build_desktop_context(executable, title, pid, probe.x, probe.y, bounds, count,
                                 inside ? "window-hit" : "window-fallback");
}

}  // namespace

// Tries the sources in a fixed order: a touched task bar, the browser tab, then the window. The
// scale is settled before the survey because the survey's thresholds depend on it.
std::optional<PebbleContextResult> desktop_context_snapshot(ContextPorts ports,
                                                            PebbleContextState& state,
                                                            std::uint32_t own_pid,
                                                            std::optional<ScreenPoint> pebble,
                                                            PebbleProbeAction action) {
    DesktopPort& desktop = ports.desktop;
    Probe p{.ports = ports,
            .state = state,
            .action = action,
            .drag = action != PebbleProbeAction::Inspect,
            .activate = action == PebbleProbeAction::Activate,
            .at = probe_points(desktop, ports.panel, pebble)};

    // Foreground.
    const WindowHandle fg = desktop.foreground_window();
    const std::uint32_t fg_pid = fg != 0 ? desktop.window_pid(fg) : 0;
    // One of our own windows, or one whose process cannot be read, is no use as a fallback target.
    const bool fg_external = fg != 0 && fg_pid != 0 && fg_pid != own_pid;

    const WindowSurvey survey = survey_with_taskbar(desktop, p.at.scale, own_pid);
    p.count = survey.candidates.size();

    // Task bar: during a drag, a touched task bar decides alone.
    if (p.drag) {
        if (const auto bar =
                touched_taskbar(survey.taskbars, p.at.cursor, p.at.probe, p.at.reach, p.at.scale)) {
            // Returned even when it is none, so a window behind the bar is not raised by a pebble
            // resting on the bar.
            return taskbar_context(p, survey, *bar);
        }
    }

    const CandidateWindow* target = target_window(survey, own_pid, p.at.probe, fg, fg_external);
    if (target == nullptr) {
        LOG_DEBUG(kTarget, "inspect_win32_foreground_window found no eligible candidate",
                  log::display("action", action_text(action)),
                  log::display("candidates_count", p.count));
        return std::nullopt;
    }
    Target chosen;
    chosen.handle = target->hwnd;
    chosen.pid = target->pid;
    chosen.title = window_title(desktop, chosen.handle);
    chosen.executable = process_image_name(desktop, chosen.pid);
    chosen.bounds = rect_or_zero(desktop, chosen.handle);

    // Browser tab under the pebble.
    if (p.drag && ports.automation != nullptr) {
        if (auto result = browser_tab_context(p, chosen)) return result;
    }
    return window_context(p, chosen);
}

void update_pebble_context(ContextPorts ports, PebbleContextState& state, std::uint32_t own_pid,
                           std::optional<ScreenPoint> pebble, PebbleProbeAction action,
                           bool force) {
    // With the panel hidden, the gate closed or the pebble inactive, the sent text is forgotten,
    // so the first context after the pebble returns goes out even if it is the same as before.
    const WindowHandle side = ports.panel.side_panel();
    if (side == 0 || !ports.desktop.is_visible(side) || ports.desktop.is_minimized(side) ||
        !ports.panel.gate_open() || !ports.panel.pebble_active()) {
        forget_sent_context(state);
        ports.panel.clear_dragging();
        return;
    }
    const auto result = desktop_context_snapshot(ports, state, own_pid, pebble, action);
    // Without a result the stored text stays, so the page keeps its last context and is not sent
    // the same one again afterwards.
    if (!result) return;
    bool send = force;
    {
        std::lock_guard lock(state.sent_mutex);
        // The JSON includes screenX and screenY, so a moved pebble is a change, while a different
        // hit source or candidate count alone is not. Force sends unchanged text as well.
        send = send || state.last_sent_pebble_context != result->context_json;
        if (send) state.last_sent_pebble_context = result->context_json;
    }
    // The lock is already released here, so neither logging nor the page's script runs while
    // sent_mutex is held.
    if (!send) return;
    LOG_INFO(kTarget, "Desktop Pebble context updated", log::display("app_name", result->app_name),
             log::display("surface_kind", result->surface_kind),
             log::display("action", action_text(action)),
             log::display("candidates_count", result->candidates_count),
             log::display("hit_source", result->hit_source));
    ports.panel.evaluate_script(pebble_context_script(result->context_json));
}

}  // namespace tovrel::desktop_context
