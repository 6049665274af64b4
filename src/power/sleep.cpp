#include <fmt/format.h>

#include "base/log.hpp"
#include "power/internal.hpp"
#include "power/power.hpp"

namespace tovrel::power {

namespace detail {

Module& module() {
    static Module instance;
    return instance;
}

PowerEnvironment environment() {
    auto& m = module();
    std::lock_guard lock(m.environment_mutex);
    return m.environment;
}

}  // namespace detail

void install_environment(PowerEnvironment environment) {
    auto& m = detail::module();
    std::unique_ptr<platform::SleepHold> old;
    {
        std::lock_guard slot(m.slot_mutex);
        old = std::move(m.hold);
    }
    std::lock_guard lock(m.environment_mutex);
    m.environment = std::move(environment);
}

std::expected<void, std::string> enable_sleep_prevention() {
    auto& m = detail::module();
    const auto port = detail::environment().sleep_hold;
    // Held while the hold is taken: two enables at once must not both take one.
    std::lock_guard lock(m.slot_mutex);
    if (m.hold) return {};
    if (!port) return std::unexpected(std::string("sleep prevention is not available here"));
    auto hold = port->take_hold();
    if (!hold) return std::unexpected(std::move(hold.error()));
    m.hold = std::move(*hold);
    return {};
}

void disable_sleep_prevention() {
    auto& m = detail::module();
    std::unique_ptr<platform::SleepHold> released;
    {
        std::lock_guard lock(m.slot_mutex);
        released = std::move(m.hold);
    }
    // Destroyed here, outside the lock: giving the hold back may be a call to the system.
}

bool is_sleep_prevented() {
    auto& m = detail::module();
    std::lock_guard lock(m.slot_mutex);
    return m.hold != nullptr;
}

void restore_sleep_prevention() {
    const HomeHubSettings settings = load_home_hub_settings();
    if (!settings.home_hub_enabled || !settings.prevent_sleep) return;
    if (auto enabled = enable_sleep_prevention(); !enabled) {
        LOG_WARN(kLogTarget, fmt::format("Failed to re-acquire sleep prevention on startup: {}",
                                         enabled.error()));
    }
}

}  // namespace tovrel::power
