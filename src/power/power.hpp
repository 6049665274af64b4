#pragma once
// The power monitor: tells the sidecar when the machine wakes from standby. The monitor thread
// comes with its own work.

#include <memory>
#include <string_view>

#include "app_state/app_state.hpp"

namespace tovrel::power {

inline constexpr std::string_view kLogTarget = "tovrel_lib::power";

/// The monitor thread's handle; dropping it does not stop the thread.
struct PowerMonitorHandle {
    bool running = false;
};

/// Starts the thread "power-monitor", which sends SYSTEM_WAKE on a resume from standby.
PowerMonitorHandle start_power_monitor(std::shared_ptr<app_state::AppState> state);

}  // namespace tovrel::power
