/*
 * Lets several simulated processes share one table of claimed names. The first claim of a name
 * stores its callback and becomes primary; a later one passes its launch request to that callback
 * and becomes secondary.
 */
#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "platform/single_instance.hpp"

namespace tovrel::platform::sim {

/// Stands for the machine: which names are claimed, and by whom.
class SimInstanceRegistry {
  public:
    std::expected<InstanceRole, ClaimError> claim(const std::string& name, const LaunchRequest& own,
                                                  std::function<void(LaunchRequest)> on_launch) {
        std::function<void(LaunchRequest)> primary;
        {
            std::lock_guard lock(mutex_);
            // `emplace` leaves an existing entry alone, so a later claimer's callback is not
            // stored. Names are never given up.
            auto [it, inserted] = listeners_.emplace(name, on_launch);
            if (inserted) return InstanceRole::Primary;
            primary = it->second;
        }
        // Runs on the second claimer's thread before its claim returns, and outside the lock, so
        // the callback may claim again. It must not be empty, since calling an empty
        // `std::function` throws.
        primary(own);
        return InstanceRole::Secondary;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::function<void(LaunchRequest)>> listeners_;
};

/// One process's view of the simulated machine.
class SimSingleInstance : public SingleInstance {
  public:
    SimSingleInstance(std::shared_ptr<SimInstanceRegistry> registry, LaunchRequest own)
        : registry_(std::move(registry)), own_(std::move(own)) {}

    std::expected<InstanceRole, ClaimError> claim(
        const std::string& name, std::function<void(LaunchRequest)> on_launch) override {
        return registry_->claim(name, own_, std::move(on_launch));
    }

  private:
    std::shared_ptr<SimInstanceRegistry> registry_;
    LaunchRequest own_;
};

}  // namespace tovrel::platform::sim
