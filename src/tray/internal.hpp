#pragma once
// Shared by the tray's own files.

#include "tray/tray.hpp"

namespace tovrel::tray::detail {

/// An error box titled with the product name, with one OK button; returns at once.
void show_error(const framework::AppHandle& app, std::string text);

}  // namespace tovrel::tray::detail
