// desktop-probe: the command-line view of the desktop adapter and the pebble's context, on
// $DISPLAY. Prints one JSON object: the survey's windows topmost first, and the context (or
// null) of a pebble at the point, with its hit source.
//   desktop-probe --point X,Y [--action inspect|raise|activate]

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/process.hpp"
#include "desktop_context/desktop_context.hpp"
#include "platform/linux/atspi_ui_automation.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/still_panel.hpp"

namespace {

using namespace tovrel;
using desktop_context::PebbleProbeAction;

// Accepts exactly two numbers around a comma. "12,34" gives (12, 34), while "12", ",34", " 12,34",
// "12,34x" and "1,2,3" give nothing, as does a number too large for its field.
std::optional<platform::ScreenPoint> parse_point(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    platform::ScreenPoint p;
    auto x = std::from_chars(text.data(), text.data() + comma, p.x);
    auto y = std::from_chars(text.data() + comma + 1, text.data() + text.size(), p.y);
    // `from_chars` stops quietly at the first character it cannot use, so both end pointers are
    // compared as well as the error codes.
    if (x.ec != std::errc() || x.ptr != text.data() + comma || y.ec != std::errc() ||
        y.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return p;
}

// Without a default label, compilers that check switches can warn when a role is added. Ordinary
// leaves the switch and shares the final return.
std::string_view role_text(platform::WindowRole role) {
    switch (role) {
        case platform::WindowRole::Taskbar:
            return "taskbar";
        case platform::WindowRole::Shell:
            return "shell";
        case platform::WindowRole::Ordinary:
            break;
    }
    return "ordinary";
}

// Writes to stderr, so stdout carries nothing but JSON. Status 2 marks bad arguments, and 1 a
// failure at run time.
int usage() {
    std::fputs("usage: desktop-probe --point X,Y [--action inspect|raise|activate]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<platform::ScreenPoint> point;
    PebbleProbeAction action = PebbleProbeAction::Inspect;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A flag without a value fails the `i + 1 < argc` test and ends in the usage branch. When
        // a flag is repeated, the last value counts.
        if (arg == "--point" && i + 1 < argc) {
            point = parse_point(argv[++i]);
            if (!point) return usage();
        } else if (arg == "--action" && i + 1 < argc) {
            const std::string_view word = argv[++i];
            if (word == "inspect") {
                action = PebbleProbeAction::Inspect;
            } else if (word == "raise") {
                action = PebbleProbeAction::Raise;
            } else if (word == "activate") {
                action = PebbleProbeAction::Activate;
            } else {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (!point) return usage();

    // The survey, the snapshot and the automation port all work through this one adapter.
    const auto desktop_port = std::make_shared<platform::linux_os::X11Desktop>();
    platform::linux_os::X11Desktop& desktop = *desktop_port;
    // An unconnected adapter lists no windows, so without this check a missing display would look
    // like an empty desktop.
    if (!desktop.connected()) {
        std::fputs("desktop-probe: cannot connect to the X display\n", stderr);
        return 1;
    }
    platform::linux_os::AtspiUiAutomation automation_port(desktop_port);
    auto automation = desktop_context::init_ui_automation(automation_port);
    testing::StillPanel panel;
    const std::uint32_t own_pid = process::current_process_id();
    desktop_context::PebbleContextState state;

    // Collected before the snapshot call, so the printed order is the one from before a raise or
    // activate takes effect.
    json::Value windows = json::Value::array();
    // Titles are asked for one by one after the listing; a window that closes in between is
    // printed with an empty title.
    for (const auto& w : desktop.top_level_windows()) {
        windows.push_back({
            {"handle", w.handle},
            {"pid", w.pid},
            {"role", role_text(w.role)},
            {"visible", w.visible},
            {"minimized", w.minimized},
            {"titled", w.titled},
            {"cloaked", w.cloaked},
            {"toolLike", w.tool_like},
            {"transparent", w.transparent},
            {"rect",
             {{"x", w.rect.left},
              {"y", w.rect.top},
              {"width", w.rect.width},
              {"height", w.rect.height}}},
            {"title", desktop.window_title(w.handle)},
        });
    }
    const auto result = desktop_context::desktop_context_snapshot(
        {desktop, panel, automation.get()}, state, own_pid, point, action);

    json::Value out = {{"windows", windows}};
    // The context arrives as JSON text and is parsed again so that it nests as an object, not as a
    // quoted string. Text that does not parse becomes null.
    out["context"] = result ? json::parse(result->context_json).value_or(nullptr) : nullptr;
    out["hitSource"] = result ? json::Value(result->hit_source) : json::Value(nullptr);
    const auto text = json::write(out);
    // If the result cannot be written as JSON, stdout stays empty and the status says so.
    if (!text) return 1;
    std::puts(text->c_str());
    return 0;
}
