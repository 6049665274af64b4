#pragma once
// Global shortcuts as passive key grabs on the X root window (XGrabKey), one per combination
// of the Caps Lock and Num Lock states, so that a shortcut works whatever the locks say.
// Detectable auto-repeat makes a held shortcut one press and one release.

#include <X11/Xlib.h>

#include <expected>
#include <memory>
#include <string>

#include "framework/gtk/gtk_internal.hpp"

namespace tovrel::framework::gtk {

/// An accelerator ("CmdOrCtrl+Shift+P") as an X key symbol and modifier mask.
struct KeyChord {
    KeySym keysym = 0;
    unsigned int modifiers = 0;
    bool operator==(const KeyChord&) const = default;
};
/// Modifier names: Ctrl/Control/CmdOrCtrl/CommandOrControl, Shift, Alt/Option,
/// Super/Meta/Cmd/Command; then one key: a letter, a digit, F1-F24, a named key or an X
/// key name. Case does not matter.
std::expected<KeyChord, std::string> parse_accelerator(const std::string& accelerator);

std::shared_ptr<GlobalShortcuts> make_shortcuts(std::shared_ptr<const MainThread> main);
void release_shortcut_handlers(GlobalShortcuts& shortcuts);

}  // namespace tovrel::framework::gtk
