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
        ++m.releases;
    }
    std::lock_guard lock(m.environment_mutex);
    m.environment = std::move(environment);
}

std::expected<void, std::string> enable_sleep_prevention() {
    using Outcome = std::expected<void, std::string>;
    auto& m = detail::module();
    const auto port = detail::environment().sleep_hold;
    std::promise<Outcome> outcome;
    std::uint64_t releases = 0;
    {
        std::unique_lock lock(m.slot_mutex);
        if (m.hold) return {};
        if (m.taking.valid()) {
            // Two enables at once take one hold: the later one shares the earlier one's outcome.
            auto pending = m.taking;
            lock.unlock();
            return pending.get();
        }
        if (!port) return std::unexpected(std::string("sleep prevention is not available here"));
        m.taking = outcome.get_future().share();
        releases = m.releases;
    }
    auto taken = port->take_hold();
    Outcome result;
    std::unique_ptr<platform::SleepHold> overtaken;
    {
        std::lock_guard lock(m.slot_mutex);
        m.taking = {};
        if (!taken) {
            result = std::unexpected(std::move(taken.error()));
        } else if (m.releases != releases) {
            // Released while it was being taken: the release wins, as if it had come after.
            overtaken = std::move(*taken);
        } else {
            m.hold = std::move(*taken);
        }
    }
    outcome.set_value(result);
    return result;
}

void disable_sleep_prevention() {
    auto& m = detail::module();
    std::unique_ptr<platform::SleepHold> released;
    {
        std::lock_guard lock(m.slot_mutex);
        released = std::move(m.hold);
        ++m.releases;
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
