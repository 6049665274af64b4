#include <fmt/format.h>

#include "base/log.hpp"
#include "power/power.hpp"

namespace tovrel::power {

std::expected<void, std::string> HomeHubPower::enable_sleep_prevention() {
    using Outcome = std::expected<void, std::string>;
    const auto& port = environment_.sleep_hold;
    std::promise<Outcome> outcome;
    std::uint64_t releases = 0;
    {
        std::unique_lock lock(slot_mutex_);
        if (hold_) return {};
        if (taking_.valid()) {
            // Two enables at once take one hold: the later one shares the earlier one's outcome.
            auto pending = taking_;
            lock.unlock();
            return pending.get();
        }
        if (!port) return std::unexpected(std::string("sleep prevention is not available here"));
        taking_ = outcome.get_future().share();
        releases = releases_;
    }
    auto taken = port->take_hold();
    Outcome result;
    std::unique_ptr<platform::SleepHold> overtaken;
    {
        std::lock_guard lock(slot_mutex_);
        taking_ = {};
        if (!taken) {
            result = std::unexpected(std::move(taken.error()));
        } else if (releases_ != releases) {
            // Released while it was being taken: the release wins, as if it had come after.
            overtaken = std::move(*taken);
        } else {
            hold_ = std::move(*taken);
        }
    }
    outcome.set_value(result);
    return result;
}

void HomeHubPower::disable_sleep_prevention() {
    std::unique_ptr<platform::SleepHold> released;
    {
        std::lock_guard lock(slot_mutex_);
        released = std::move(hold_);
        ++releases_;
    }
    // Destroyed here, outside the lock: giving the hold back may be a call to the system.
}

bool HomeHubPower::is_sleep_prevented() const {
    std::lock_guard lock(slot_mutex_);
    return hold_ != nullptr;
}

void HomeHubPower::restore_sleep_prevention() {
    const HomeHubSettings settings = load_home_hub_settings();
    if (!settings.home_hub_enabled || !settings.prevent_sleep) return;
    if (auto enabled = enable_sleep_prevention(); !enabled) {
        LOG_WARN(kLogTarget, fmt::format("Failed to re-acquire sleep prevention on startup: {}",
                                         enabled.error()));
    }
}

}  // namespace tovrel::power
