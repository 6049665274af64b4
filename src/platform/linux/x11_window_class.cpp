#include "platform/linux/x11_window_class.hpp"

#include <algorithm>
#include <span>

namespace tovrel::platform::linux_os {

namespace {

constexpr std::uint32_t kIconicState = 3;
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

bool any_nonzero(std::span<const std::uint32_t> values) {
    return std::ranges::any_of(values, [](auto v) { return v != 0; });
}

}  // namespace

void classify_window(const WindowFacts& f, std::optional<std::uint32_t> current_desktop,
                     TopLevelWindow& w) {
    using enum WindowType;
    const auto is = [&](WindowType t) { return f.types.contains(t); };
    // Only the widths of a partial strut reserve anything; its spans say where.
    const bool has_strut =
        any_nonzero(f.strut) ||
        any_nonzero(
            std::span(f.strut_partial).first(std::min<std::size_t>(4, f.strut_partial.size())));
    if (is(Dock)) {
        w.role = has_strut ? WindowRole::Taskbar : WindowRole::Shell;
    } else if (is(Desktop) || is(Notification) || is(Tooltip) || is(DropdownMenu) ||
               is(PopupMenu) || is(Combo) || is(Dnd)) {
        w.role = WindowRole::Shell;
    }
    w.tool_like = is(Utility) || is(Toolbar) || is(Menu) || is(Splash) || f.skip_taskbar;
    w.minimized = f.wm_state == kIconicState || f.hidden;
    if (f.desktop && current_desktop && *f.desktop != kAllDesktops &&
        *f.desktop != *current_desktop) {
        w.cloaked = true;
    }
    w.transparent = f.opacity == 0u;
    w.titled = f.named;
    // Listed by the window manager: shown, unless withdrawn (unmapped yet neither minimised
    // nor on another workspace).
    w.visible = f.viewable || w.minimized || w.cloaked;
}

}  // namespace tovrel::platform::linux_os
