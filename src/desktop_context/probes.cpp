// The probes under the pebble (task bar buttons and browser tabs, through the automation
// client) and the stacking operations a drag applies to what it finds.

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop_context/desktop_context.hpp"
#include "desktop_context/internal.hpp"

namespace tovrel::desktop_context {

namespace {

// Finds the task bar button or browser tab near the pebble by geometry and automation queries, and
// raises, activates or selects what was found. For a task bar, touched_taskbar picks the bar,
// find_taskbar_button the button on it, and the button's cleaned name is scored against window
// records to reach a window. For a browser, find_browser_tab checks the tab zones before it walks
// the automation tree. Margins are scaled by the monitor scale, and box edges are summed in 64
// bits and then saturated. Missing elements, names or rectangles lead to no result or to the next
// element, not to an error.
constexpr std::string_view kTarget = "tovrel_lib::window";

// Compared with the whole lowered name after its suffixes are gone, so entries must be lower case.
// The empty entry rejects a button without a name.
constexpr std::array<std::string_view, 12> kIgnoredButtonNames = {
    "search",
    "start",
    "widgets",
    "copilot",
    "chevron",
    "task view",
    "system tray",
    "show desktop",
    "quick settings",
    "show hidden icons",
    "notification center",
    "",
};

// Buttons in a tab strip can report themselves as tab items; these lowered names keep them from
// being taken for a page's tab.
constexpr std::array<std::string_view, 11> kIgnoredTabNames = {
    "",           "+",          "close",       "new tab",      "all tabs",      "close tab",
    "tab search", "tab groups", "search tabs", "tab overview", "show all tabs",
};

// Bounds the walk through a browser's tree: at most 64 siblings are looked at under one parent.
constexpr int kMaxChildren = 64;
// Descent stops once depth reaches 8. The root's children are read at depth 0, so nine levels can
// be examined.
constexpr int kMaxDepth = 8;

// Only the text is lowered, so the suffix must be passed in lower case.
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text::ascii_lowercase(text.substr(text.size() - suffix.size())) == suffix;
}

// "3 running windows": digits, then one of the window-count words (ASCII, any case).
bool is_window_count(std::string_view text) {
    text = text::trim(text);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // A number is required, so a title ending in " - Windows" keeps that part.
    if (digits == 0) return false;
    const std::string word = text::ascii_lowercase(text::trim(text.substr(digits)));
    return word == "window" || word == "windows" || word == "running window" ||
           word == "running windows";
}

bool ignored_button_name(std::string_view lowered) {
    if (std::ranges::find(kIgnoredButtonNames, lowered) != kIgnoredButtonNames.end()) return true;
    // Leaves out this application's own button; the space after the name keeps longer words that
    // merely begin with it.
    return lowered == "tovrel" || lowered.starts_with("tovrel ");
}

// The two zones of a browser window where tabs live: the strip along its top and a column of
// vertical tabs down its left side.
struct TabZones {
    std::int32_t strip_left, strip_top, strip_right, strip_bottom;
    std::int32_t column_left, column_top, column_right, column_bottom;
};

// For a window at (100, 50) of 1200 × 800 and s = 1, the strip spans x 94 to 1306 and y 40 to 195,
// and the column x 94 to 340 and y 40 to 860. The values must follow the field order of TabZones.
TabZones tab_zones(ScreenRect r, double s) {
    const std::int64_t l = r.left, t = r.top, w = r.width, h = r.height;
    return {
        saturate(l - scaled(6, s)),     saturate(t - scaled(10, s)),
        saturate(l + w + scaled(6, s)), saturate(t + scaled(145, s)),
        saturate(l - scaled(6, s)),     saturate(t - scaled(10, s)),
        saturate(l + scaled(240, s)),   saturate(t + h + scaled(10, s)),
    };
}

// Open intervals on both axes.
bool overlaps(ScreenRect r, std::int32_t left, std::int32_t top, std::int32_t right,
              std::int32_t bottom) {
    const std::int32_t r_right = saturate(std::int64_t{r.left} + r.width);
    const std::int32_t r_bottom = saturate(std::int64_t{r.top} + r.height);
    return r.left < right && r_right > left && r.top < bottom && r_bottom > top;
}

}  // namespace

std::optional<TaskbarRect> touched_taskbar(const std::vector<TaskbarRect>& taskbars,
                                           ScreenPoint cursor, ScreenPoint probe, ScreenPoint reach,
                                           double s) {
    // The reach point gets the small margin on both axes, the cursor and probe the larger one
    // vertically. A bar at (0, 1040) of 1920 × 40 at s = 1 accepts the cursor for y in [1030,
    // 1090) but the reach point for y in [1038, 1082).
    const std::int32_t g = scaled(2, s);
    const std::int32_t v = scaled(10, s);
    for (const TaskbarRect& bar : taskbars) {
        // An empty bar would still have a box once the margins are added, so it is skipped first.
        if (bar.width <= 0 || bar.height <= 0) continue;
        const std::int64_t x = bar.left, y = bar.top, w = bar.width, h = bar.height;
        const std::int32_t left = saturate(x - g), right = saturate(x + w + g);
        const std::int32_t top = saturate(y - v), bottom = saturate(y + h + v);
        if (in_box(cursor, left, top, right, bottom) || in_box(probe, left, top, right, bottom) ||
            in_box(reach, left, saturate(y - g), right, saturate(y + h + g))) {
            return bar;
        }
    }
    return std::nullopt;
}

// Collects the buttons near one of the three points, keeps those that stand for an application and
// returns the one whose centre is nearest to the cursor horizontally.
std::optional<TaskbarButton> find_taskbar_button(UiAutomationClient& client,
                                                 const TaskbarRect& taskbar, ScreenPoint cursor,
                                                 ScreenPoint probe, ScreenPoint reach, double s) {
    const auto root = client.element_from_window(taskbar.hwnd);
    if (!root) return std::nullopt;
    const auto buttons = client.find_buttons(*root);
    if (!buttons || buttons->empty()) return std::nullopt;
    const std::int32_t mx = scaled(2, s);
    // The tall margin lets a point well above or below a button still hit it, while the narrow one
    // beside it limits overlap between neighbours.
    const std::int32_t my = scaled(32, s);
    const std::int32_t bar_right = saturate(std::int64_t{taskbar.left} + taskbar.width);
    const std::int32_t bar_bottom = saturate(std::int64_t{taskbar.top} + taskbar.height);
    std::optional<TaskbarButton> best;
    for (AutomationElement element : *buttons) {
        const auto rect = client.bounding_rect(element);
        if (!rect || rect->width <= 0 || rect->height <= 0) continue;
        // Tests the button's real rectangle against the bar, before margins, so a button lying
        // outside the bar cannot win through its enlarged box.
        if (!overlaps(*rect, taskbar.left, taskbar.top, bar_right, bar_bottom)) continue;
        const std::int64_t l = rect->left, t = rect->top;
        const std::int32_t left = saturate(l - mx), right = saturate(l + rect->width + mx);
        const std::int32_t top = saturate(t - my), bottom = saturate(t + rect->height + my);
        if (!in_box(cursor, left, top, right, bottom) && !in_box(reach, left, top, right, bottom) &&
            !in_box(probe, left, top, right, bottom)) {
            continue;
        }
        const std::string cls(text::trim(client.class_name(element).value_or("")));
        const std::string id(text::trim(client.automation_id(element).value_or("")));
        // Desktops without those names say in their own tree what a task button is.
        if (cls != "Taskbar.TaskListButtonAutomationPeer" &&
            !(id.size() >= 7 && id.starts_with("Appid: ")) && !client.is_task_button(element)) {
            continue;
        }
        // The distance is taken from the cursor even when the probe or reach point made the hit. A
        // button at x 100 with width 48 has its centre at 124, so a cursor at 110 is 14 away.
        const std::int64_t centre = l + rect->width / 2;
        const std::int64_t distance = centre > cursor.x ? centre - cursor.x : cursor.x - centre;
        const std::int32_t d = saturate(distance);
        // The strict comparison keeps the earlier button on a tie.
        if (!best || d < best->distance) best = TaskbarButton{element, *rect, d};
    }
    return best;
}

// Strips one suffix per pass until none is left, since they can be stacked: "Mail - 2 running
// windows - pinned" loses " - pinned", then the count, and gives "Mail". Each pass shortens the
// name, so the loop ends.
std::optional<std::string> clean_taskbar_button_name(std::string_view raw) {
    std::string_view name = text::trim(raw);
    for (;;) {
        if (ends_with_ascii_ci(name, " (pinned)") || ends_with_ascii_ci(name, " - pinned")) {
            // Both suffixes are nine ASCII bytes long, so one cut serves both and cannot split a
            // UTF-8 character.
            name = text::trim_end(name.substr(0, name.size() - 9));
            continue;
        }
        const std::size_t at = name.rfind(" - ");
        // Only the last separator is looked at, so hyphens within the application's own name
        // survive.
        if (at != std::string_view::npos && is_window_count(name.substr(at + 3))) {
            name = text::trim_end(name.substr(0, at));
            continue;
        }
        break;
    }
    name = text::trim(name);
    if (ignored_button_name(text::to_lowercase(name))) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> taskbar_button_app_name(UiAutomationClient& client,
                                                   AutomationElement button) {
    const auto name = client.name(button);
    if (!name) return std::nullopt;
    return clean_taskbar_button_name(*name);
}

// The tests run from strongest to weakest and the first that holds decides, so a new rule must be
// placed by its score.
int taskbar_match_score(std::string_view button_name, const AppWindowRecord& record) {
    const std::string bl = lower_trimmed(button_name);
    if (bl.empty()) return 0;
    const std::string bn = alphanumeric_only(bl);
    const std::string al = lower_trimmed(record.app);
    const std::string pl = lower_trimmed(record.process);
    const std::string tl = lower_trimmed(record.title);
    const std::string ts = text::to_lowercase(title_tail_segment(record.title).value_or(""));
    const std::string an = alphanumeric_only(al);
    const std::string pn = alphanumeric_only(pl);

    if ((!al.empty() && al == bl) || (!pl.empty() && pl == bl)) return 100;
    // Ignores spaces and punctuation, so "Note-Pad" equals "notepad". The check on bn keeps a name
    // made of punctuation alone from equalling an empty application or process name.
    if (!bn.empty() && (an == bn || pn == bn)) return 95;
    if ((!tl.empty() && tl == bl) || (!ts.empty() && ts == bl)) return 90;
    // One name extends the other by whole words at either end: "Chrome" matches the application
    // "Google Chrome".
    if (!al.empty() && (al.ends_with(" " + bl) || al.starts_with(bl + " ") ||
                        bl.ends_with(" " + al) || bl.starts_with(al + " "))) {
        return 80;
    }
    // Catches tails that title_tail_segment cuts elsewhere: for "x — y - z" it gives "y - z", so a
    // button named "z" fails the test for 90 but matches here.
    if (!tl.empty() && (tl.ends_with(" - " + bl) || tl.ends_with(" \u2014 " + bl) ||
                        tl.ends_with(" \u2013 " + bl))) {
        return 75;
    }
    // Plain containment is the weakest evidence. The lengths are in bytes, and the minimum of
    // three keeps a process such as "wt" from matching by chance inside a longer name.
    if (bl.size() > 2 &&
        ((!al.empty() && (al.find(bl) != std::string::npos || bl.find(al) != std::string::npos)) ||
         (pl.size() > 2 &&
          (pl.find(bl) != std::string::npos || bl.find(pl) != std::string::npos)))) {
        return 60;
    }
    return 0;
}

std::optional<AppWindowRecord> match_taskbar_button(std::string_view button_name,
                                                    const std::vector<AppWindowRecord>& records) {
    const AppWindowRecord* best = nullptr;
    int best_score = 0;
    for (const AppWindowRecord& record : records) {
        const int score = taskbar_match_score(button_name, record);
        if (score == 0) continue;
        // A better score wins even for a minimised window. On equal scores a window that is not
        // minimised replaces a minimised one; otherwise the earlier record stays, so the order of
        // the records matters.
        if (best == nullptr || score > best_score ||
            (score == best_score && best->minimized && !record.minimized)) {
            best = &record;
            best_score = score;
        }
    }
    if (best == nullptr) return std::nullopt;
    // Returns a copy, because best points into the caller's vector.
    return *best;
}

std::optional<BrowserTab> find_browser_tab(UiAutomationClient& client, WindowHandle browser,
                                           ScreenRect bounds, ScreenPoint cursor, ScreenPoint probe,
                                           double s) {
    const TabZones z = tab_zones(bounds, s);
    // The strip's bottom edge belongs to it here; the walk below treats it as open.
    auto at_strip = [&](ScreenPoint p) {
        return p.x >= z.strip_left && p.y >= z.strip_top && p.x < z.strip_right &&
               p.y <= z.strip_bottom;
    };
    auto at_column = [&](ScreenPoint p) {
        return p.x >= z.column_left && p.x <= z.column_right && p.y >= z.column_top &&
               p.y < z.column_bottom;
    };
    // Comes before the first automation call, so a pebble over the page area costs no query to the
    // browser.
    if (!at_strip(cursor) && !at_strip(probe) && !at_column(cursor) && !at_column(probe)) {
        return std::nullopt;
    }
    const auto root = client.element_from_window(browser);
    if (!root) return std::nullopt;
    // The tolerances around a tab are 1 beside it and 4 above and below it, before scaling.
    return find_automation_element(client, *root, bounds, cursor, probe, scaled(1, s), scaled(4, s),
                                   s, 0);
}

// Walks the tree depth first and returns the first tab item whose enlarged box holds the cursor or
// the probe point. A container is entered only if it overlaps a tab zone or has no usable
// rectangle, which keeps the number of queries down.
std::optional<BrowserTab> find_automation_element(UiAutomationClient& client,
                                                  AutomationElement parent, ScreenRect bounds,
                                                  ScreenPoint cursor, ScreenPoint probe,
                                                  std::int32_t a, std::int32_t b, double s,
                                                  int depth) {
    const TabZones z = tab_zones(bounds, s);
    std::optional<AutomationElement> child = client.first_child(parent);
    for (int examined = 0; child && examined < kMaxChildren; ++examined) {
        const AutomationElement current = *child;
        const auto type = client.control_type(current);
        const bool tab_item = type == platform::control_type::kTabItem;
        bool descend = false;
        // Page content is skipped with its whole subtree: it can be very large and can hold tab
        // items of its own. An element whose type cannot be read is treated as an ordinary
        // container.
        if (type != platform::control_type::kDocument) {
            const auto rect = client.bounding_rect(current);
            if (!rect || rect->width <= 0 || rect->height <= 0) {
                // A container without a rectangle may still have visible children, so it is
                // entered; a tab without one cannot be hit.
                descend = !tab_item;
            } else if (overlaps(*rect, z.strip_left, z.strip_top, z.strip_right, z.strip_bottom) ||
                       overlaps(*rect, z.column_left, z.column_top, z.column_right,
                                z.column_bottom)) {
                if (tab_item) {
                    const std::int64_t l = rect->left, t = rect->top;
                    // With a = 1 and b = 4, a tab at (200, 52) of 180 × 30 is hit for x in [199,
                    // 381) and y in [48, 86).
                    const std::int32_t left = saturate(l - a);
                    const std::int32_t right = saturate(l + rect->width + a);
                    const std::int32_t top = saturate(t - b);
                    const std::int32_t bottom = saturate(t + rect->height + b);
                    if (in_box(cursor, left, top, right, bottom) ||
                        in_box(probe, left, top, right, bottom)) {
                        if (auto name = client.name(current)) {
                            const std::string trimmed(text::trim(*name));
                            // An ignored or unreadable name does not end the search; the walk goes
                            // on to the next sibling.
                            if (std::ranges::find(kIgnoredTabNames, text::to_lowercase(trimmed)) ==
                                kIgnoredTabNames.end()) {
                                return BrowserTab{current, trimmed};
                            }
                        }
                    }
                } else {
                    descend = true;
                }
            }
        }
        // A failed descent falls through to the next sibling, so one empty branch does not hide
        // tabs further along.
        if (descend && depth < kMaxDepth) {
            if (auto found = find_automation_element(client, current, bounds, cursor, probe, a, b,
                                                     s, depth + 1)) {
                return found;
            }
        }
        child = client.next_sibling(current);
    }
    return std::nullopt;
}

void invoke_automation_element(UiAutomationClient& client, AutomationElement element) {
    if (client.has_selection_item(element)) {
        // Ends early only on a definite yes; if the state cannot be read, selection is still
        // tried. A failed selection falls through to invoking.
        if (client.is_selected(element) == true) return;
        if (client.select(element)) return;
    }
    (void)client.invoke(element);
}

void keep_pebble_topmost(DesktopPort& desktop, PebblePanel& panel) {
    // Until the side panel's window is known its handle is 0, and there is nothing to keep on top.
    if (const WindowHandle side = panel.side_panel(); side != 0) desktop.keep_topmost(side);
}

void activate_window(DesktopPort& desktop, PebblePanel& panel, WindowHandle window) {
    // Checked before anything changes, so with the menu open neither the target nor the pebble's
    // place in the stack is touched.
    if (panel.radial_menu_open()) return;
    desktop.activate(window);
    // Must follow the activation, which can bring the target in front of the pebble.
    keep_pebble_topmost(desktop, panel);
}

// Unlike activation this also runs while the radial menu is open. The pebble is put back on top
// after the raise, which could otherwise cover it.
void raise_window_without_focus(DesktopPort& desktop, PebblePanel& panel, WindowHandle window) {
    desktop.raise_without_focus(window);
    keep_pebble_topmost(desktop, panel);
}

std::unique_ptr<UiAutomationClient> init_ui_automation(platform::UiAutomationPort& port) {
    auto client = port.connect();
    if (client) {
        LOG_DEBUG(kTarget, "win32_init_ui_automation: CUIAutomation ready");
        // Moves the client out of the result, so the caller becomes its sole owner.
        return std::move(*client);
    }
    // An absent service and a failed connection are told apart in the log alone; both return null,
    // with which no probe runs.
    if (client.error().absent) {
        LOG_DEBUG(kTarget, "UI Automation is not available on this platform");
    } else {
        LOG_DEBUG(kTarget, "win32_init_ui_automation: CoCreateInstance failed",
                  log::display("error", client.error().error));
    }
    return nullptr;
}

}  // namespace tovrel::desktop_context
