#include "base/log.hpp"
#include "power/power.hpp"

namespace tovrel::power {

PowerMonitorHandle start_power_monitor(std::shared_ptr<app_state::AppState> state) {
    (void)state;
    LOG_INFO(kLogTarget, "Not built yet", log::display("part", "power::start_power_monitor"));
    return PowerMonitorHandle{false};
}

}  // namespace tovrel::power
