#pragma once
// The power module's process-wide state, shared by its files.

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>

#include "power/power.hpp"

namespace tovrel::power::detail {

struct Module {
    std::mutex environment_mutex;
    PowerEnvironment environment;
    /// Held from load to save by every change of the settings file.
    std::mutex settings_mutex;
    /// Held to read or change the slot, never across the system call that takes or gives back a
    /// hold: the tray asks about the hold from the main thread.
    std::mutex slot_mutex;
    std::unique_ptr<platform::SleepHold> hold;
    /// The outcome of the take under way, for enables that come while it runs; none otherwise.
    std::shared_future<std::expected<void, std::string>> taking;
    /// Counts releases, so that a take overtaken by a release gives its hold back.
    std::uint64_t releases = 0;
};

Module& module();
/// A copy of the environment, so that no call works under the environment's lock.
PowerEnvironment environment();

}  // namespace tovrel::power::detail
