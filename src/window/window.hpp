#pragma once
// The side-panel window. Its layout, pebble form, navigation policy and desktop context come
// with their own work; what exists here is the boot-page flag and the creation of the panel.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "framework/framework.hpp"

namespace tovrel::window {

inline constexpr std::string_view kLogTarget = "tovrel_lib::window";
inline constexpr std::string_view kSidepanelLabel = "sidepanel";
/// The boot page among the embedded assets.
inline constexpr std::string_view kBootPage = "index.html";

/// True from setup until the sidecar's first READY switches the side panel from the boot page
/// to the relay page. False at process start.
std::atomic<bool>& boot_page_pending();

/// Creates the side panel on the boot page when no window labelled "sidepanel" exists;
/// otherwise un-minimises, shows and focuses it. A creation failure is logged.
void show_or_create_sidepanel(const framework::AppHandle& app, std::uint16_t relay_port);

}  // namespace tovrel::window
