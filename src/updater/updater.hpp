#pragma once
// Updates of the program. The checks, downloads and installs come with their own work.

#include <string_view>

#include "framework/framework.hpp"

namespace tovrel::updater {

inline constexpr std::string_view kLogTarget = "tovrel_lib::updater";

/// The scheduled update check: 60 s after start, then 24 h after the start of the previous
/// check, for as long as the process runs. Run as a task.
void scheduled_update_loop(framework::AppHandle app);

}  // namespace tovrel::updater
