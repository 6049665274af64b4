#pragma once
// The power module's process-wide state, shared by its files.

#include <memory>
#include <mutex>

#include "power/power.hpp"

namespace tovrel::power::detail {

struct Module {
    std::mutex environment_mutex;
    PowerEnvironment environment;
    /// Held from load to save by every change of the settings file.
    std::mutex settings_mutex;
    /// Held for every take, release and query of the hold.
    std::mutex slot_mutex;
    std::unique_ptr<platform::SleepHold> hold;
};

Module& module();
/// A copy of the environment, so that no call works under the environment's lock.
PowerEnvironment environment();

}  // namespace tovrel::power::detail
