#pragma once
// The tray icon as a StatusNotifierItem through libayatana-appindicator (which falls back to
// the XEmbed tray by itself). The indicator has no click or tooltip signals: every click opens
// the menu, and the tooltip text becomes the indicator's title.

#include <memory>

#include "framework/gtk/gtk_internal.hpp"

namespace tovrel::framework::gtk {

std::shared_ptr<Tray> make_tray(const GtkOptions& options, std::shared_ptr<const MainThread> main);
void release_tray_handlers(Tray& tray);

}  // namespace tovrel::framework::gtk
