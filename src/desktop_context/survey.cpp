// One pass over the desktop's top-level windows, and the per-window helpers the probes and the
// snapshot read afterwards (titles and executables only for the windows that need them).

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "desktop_context/desktop_context.hpp"
#include "desktop_context/internal.hpp"

namespace tovrel::desktop_context {

// Scales a length to whole pixels, rounding halves away from zero: 28 at 1.25 gives 35. A scale
// that is not finite or not positive counts as 1.0.
std::int32_t scaled(double k, double s) {
    if (!std::isfinite(s) || s <= 0) s = 1.0;
    const double v = std::round(k * s);
    // Written as a negated comparison so that NaN is caught here too; casting NaN or an
    // out-of-range double to an integer is undefined.
    if (!(v < 2147483647.0)) return std::numeric_limits<std::int32_t>::max();
    if (!(v > -2147483648.0)) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Sorts one window into up to two lists: app_windows for matching task bar buttons, candidates for
// hit tests by position. Task bars are handled before the process checks and go into neither.
void collect_candidate_window(const platform::TopLevelWindow& window, WindowSurvey& survey) {
    using platform::WindowRole;
    if (!window.visible) return;
    if (window.role == WindowRole::Taskbar) {
        const ScreenRect r = window.rect;
        if (r.width <= 0 || r.height <= 0) return;
        // A sliver of a task bar (auto-hidden) holds no buttons worth probing.
        const std::int32_t threshold =
            std::isfinite(survey.scale) && survey.scale > 0 ? scaled(16, survey.scale) : 16;
        // The shorter side is tested, so the rule fits horizontal and vertical bars alike. At
        // scale 1.5 the threshold is 24, and a 1920 by 2 strip is dropped.
        if (std::min(r.width, r.height) >= threshold) {
            survey.taskbars.push_back({window.handle, r.left, r.top, r.width, r.height});
        }
        return;
    }
    if (window.role == WindowRole::Shell) return;
    if (window.pid == 0 || window.pid == survey.own_pid) return;
    if (window.transparent) return;

    const bool app_like = !window.tool_like && window.titled;
    if (app_like && !window.cloaked) {
        survey.app_windows.push_back({window.handle, window.pid, window.minimized});
    } else if (app_like && window.cloaked && window.minimized) {
        // A window both cloaked and minimised can still have a button, so it is kept for matching
        // but never becomes a candidate.
        survey.app_windows.push_back({window.handle, window.pid, true});
        return;
    }
    if (window.minimized) return;
    // Cloaked, untitled and tool-like windows are let in and counted; is_eligible turns them down
    // later.
    survey.candidates.push_back({
        .left = window.rect.left,
        .top = window.rect.top,
        .width = std::max(0, window.rect.width),
        .height = std::max(0, window.rect.height),
        .hwnd = window.handle,
        .pid = window.pid,
        .visible = true,
        .minimized = false,
        .has_title = window.titled,
        .cloaked = window.cloaked,
        .tool_like = window.tool_like,
    });
}

// Scale and own_pid must be set before the loop, since collect_candidate_window reads them from
// the survey. The port's window order is kept, and target_window relies on it when it takes the
// first match.
WindowSurvey survey_windows(DesktopPort& desktop, double scale, std::uint32_t own_pid) {
    WindowSurvey survey;
    survey.scale = scale;
    survey.own_pid = own_pid;
    survey.candidates.reserve(64);
    survey.app_windows.reserve(32);
    survey.taskbars.reserve(2);
    for (const platform::TopLevelWindow& window : desktop.top_level_windows()) {
        collect_candidate_window(window, survey);
    }
    return survey;
}

// The minimum of 80 is in plain pixels, not scaled: a window 79 wide is never a target.
bool is_eligible(const CandidateWindow& w, std::uint32_t own_pid) {
    return w.visible && !w.minimized && w.has_title && !w.cloaked && !w.tool_like && w.pid != 0 &&
           w.pid != own_pid && w.width >= 80 && w.height >= 80;
}

std::string window_title(DesktopPort& desktop, WindowHandle window) {
    return std::string(text::trim(desktop.window_title(window)));
}

// Keeps what follows the last slash and drops only the last extension: "/opt/a/tool.tar.gz" gives
// "tool.tar".
std::string file_stem(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A name that is only an extension (".bashrc") keeps it, as a stem would.
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

std::string process_image_name(DesktopPort& desktop, std::uint32_t pid) {
    if (pid == 0) return {};
    return text::to_valid_utf8(file_stem(desktop.process_image_path(pid)));
}

// Gives one record for each reference, in the same order. An app that cannot be classified keeps
// its record with an empty app name.
std::vector<AppWindowRecord> candidate_window_records(DesktopPort& desktop,
                                                      const std::vector<AppWindowRef>& refs) {
    std::vector<AppWindowRecord> records;
    records.reserve(refs.size());
    for (const AppWindowRef& ref : refs) {
        AppWindowRecord record;
        record.process = process_image_name(desktop, ref.pid);
        record.title = window_title(desktop, ref.hwnd);
        record.app = classify_app(record.process, record.title).value_or("");
        record.hwnd = ref.hwnd;
        record.pid = ref.pid;
        record.minimized = ref.minimized;
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace tovrel::desktop_context
