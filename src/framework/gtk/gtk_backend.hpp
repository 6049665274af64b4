#pragma once
// The windowing backend of this machine: GTK 3 windows, each holding one WebKitGTK webview, on
// X11, with the desktop services (dialogs, tray, global shortcuts, notifications, launch at
// login, link registration, clipboard) of a freedesktop session. The toolkit's main loop is
// the application's event loop.
//
// Threads: the thread that opens the backend is the main thread and must be the one that runs
// the application. Operations called on another thread are queued and report success once
// queued (a later failure is a DEBUG line); queries from another thread wait at most 2 s.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/backend.hpp"

namespace tovrel::framework::gtk {

struct GtkOptions {
    /// Reverse-domain identifier: names the website-data folders, the desktop entries and the
    /// tray's private folder.
    std::string identifier;
    /// The name shown to the user (desktop entries, notifications).
    std::string product_name;
    /// The program started at login and by links; absolute.
    std::filesystem::path executable;
    /// Where the program's resources are (the folder beside the executable).
    std::filesystem::path resource_dir;
    /// Arguments of this launch: a link the program was started with is among them.
    std::vector<std::string> launch_args;
    std::shared_ptr<SingleInstanceChannel> single_instance;
};

/// Opens the X display and the toolkit. Fails with "cannot open the X display (DISPLAY=...):
/// run inside an X session or under xvfb-run" when there is no display to open.
std::expected<std::unique_ptr<Backend>, std::string> open_gtk_backend(GtkOptions options);

}  // namespace tovrel::framework::gtk
