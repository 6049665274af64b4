#pragma once
// The power module: the Home Hub settings and the sleep-prevention hold, and the power monitor
// that tells the sidecar when the machine wakes from standby. Each is one object the
// composition root builds from its ports.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/runtime.hpp"
#include "platform/files.hpp"
#include "platform/power_events.hpp"
#include "platform/sleep_hold.hpp"

namespace tovrel::power {

inline constexpr std::string_view kLogTarget = "tovrel_lib::power";
inline constexpr std::string_view kSettingsFileName = "home-hub-settings.json";

/// What the settings and the hold work on. The files must be given; a missing sleep-hold port
/// makes every enable fail.
struct PowerEnvironment {
    const platform::Files* files = nullptr;
    std::filesystem::path data_root;
    std::shared_ptr<platform::SleepHoldPort> sleep_hold;
};

// ---- Home Hub settings ----------------------------------------------------------------------

struct HomeHubSettings {
    bool launch_at_login = false;
    bool prevent_sleep = false;
    bool home_hub_enabled = false;
    bool operator==(const HomeHubSettings&) const = default;
};
std::string log_debug(const HomeHubSettings& settings);

/// The file's text: pretty JSON, members in their fixed order, no newline at the end.
std::string home_hub_settings_text(const HomeHubSettings& settings);
/// Reads the settings file's text. Members are optional, others ignored; an array of at most
/// three booleans is read in member order. The error describes the first fault.
std::expected<HomeHubSettings, std::string> parse_home_hub_settings(std::string_view text);

/// The Home Hub settings file and the sleep-prevention hold, which belong to the whole program
/// like the tray they serve. Built once by the composition root; dropping it gives back a hold
/// it took.
class HomeHubPower {
  public:
    explicit HomeHubPower(PowerEnvironment environment) : environment_(std::move(environment)) {}
    HomeHubPower(const HomeHubPower&) = delete;
    HomeHubPower& operator=(const HomeHubPower&) = delete;

    /// The saved settings; the defaults when there is no readable file (silently) or when it
    /// is corrupt (with a warning).
    HomeHubSettings load_home_hub_settings() const;
    /// Writes the settings whole (a temporary file renamed over the old one); failures are
    /// logged.
    void save_home_hub_settings(const HomeHubSettings& settings);
    /// Loads, lets `change` edit, saves, and returns what was saved; the whole step holds one
    /// lock, so changes made at the same time never undo one another.
    HomeHubSettings update_home_hub_settings(const std::function<void(HomeHubSettings&)>& change);

    /// Takes the hold unless one is taken; the error says why none could be.
    std::expected<void, std::string> enable_sleep_prevention();
    /// Releases the hold, when one is taken.
    void disable_sleep_prevention();
    bool is_sleep_prevented() const;
    /// At start-up: takes the hold when the saved settings have both Home Hub mode and sleep
    /// prevention on. A failure is logged.
    void restore_sleep_prevention();

  private:
    const PowerEnvironment environment_;
    /// Held from load to save by every change of the settings file.
    std::mutex settings_mutex_;
    /// Held to read or change the slot, never across the system call that takes or gives back a
    /// hold: the tray asks about the hold from the main thread.
    mutable std::mutex slot_mutex_;
    std::unique_ptr<platform::SleepHold> hold_;
    /// The outcome of the take under way, for enables that come while it runs; none otherwise.
    std::shared_future<std::expected<void, std::string>> taking_;
    /// Counts releases, so that a take overtaken by a release gives its hold back.
    std::uint64_t releases_ = 0;
};

// ---- power monitor --------------------------------------------------------------------------

/// What the power monitor works with.
struct PowerMonitorPorts {
    /// The system's sleep and wake announcements; none: the monitor never starts.
    std::shared_ptr<platform::PowerEventsPort> events;
    /// Where each send runs.
    runtime::TaskPool* pool = nullptr;
    /// Sends SYSTEM_WAKE to the sidecar, waiting for whatever holds it; the error says why
    /// nothing was sent.
    std::function<std::expected<void, std::string>()> send_wake;
};

/// The thread "power-monitor": every wake the system announces is logged and handed to
/// `send_wake` by a task of its own. Built by the composition root; dropping it ends the
/// thread and waits for it.
class PowerMonitor {
  public:
    explicit PowerMonitor(PowerMonitorPorts ports);
    PowerMonitor(PowerMonitor&&) noexcept = default;
    PowerMonitor& operator=(PowerMonitor&&) = delete;
    ~PowerMonitor();

    /// Starts the thread; without a power-events port nothing starts. A thread that cannot be
    /// made ends the program.
    void start();
    bool running() const { return thread_ != nullptr; }
    /// Ends the thread and waits for it.
    void stop();

  private:
    PowerMonitorPorts ports_;
    std::unique_ptr<std::thread> thread_;
};

}  // namespace tovrel::power
