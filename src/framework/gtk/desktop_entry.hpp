#pragma once
// Desktop entries (the freedesktop.org Desktop Entry format) for launch at login and for the
// link scheme: what they hold, how their values are quoted, and how they are written.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tovrel::framework::gtk {

struct DesktopEntry {
    std::string name;
    /// The program and its arguments; an argument that is exactly a field code ("%u") is
    /// written as one, every other argument literally.
    std::vector<std::string> exec;
    /// Link schemes the program opens ("tovrel"): each becomes x-scheme-handler/<scheme>.
    std::vector<std::string> schemes;
    /// Kept out of application menus (the link handler is not an application to pick).
    bool no_display = false;
};

/// The `Exec` value: arguments with reserved characters in double quotes with the
/// quoting escapes, then the general string escapes; '%' doubled outside field codes.
std::string exec_value(const std::vector<std::string>& argv);
/// The whole file.
std::string desktop_entry_text(const DesktopEntry& entry);

/// Writes the entry through a temporary file and a rename, so that a reader never sees half.
std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& path,
                                                     const DesktopEntry& entry);

/// Launch at login is on when the entry exists and does not say `Hidden=true`.
bool autostart_enabled(const std::filesystem::path& path);

/// Makes the entry the handler of its schemes: writes it and runs `xdg-mime default` for each
/// scheme (at most 5 s each), but only when the entry is missing or differs from what would be
/// written, so that a normal start changes nothing.
std::expected<void, std::string> register_scheme_handler(const std::filesystem::path& path,
                                                         const DesktopEntry& entry);

}  // namespace tovrel::framework::gtk
