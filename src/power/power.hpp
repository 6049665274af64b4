#pragma once
// The power module: the Home Hub settings and the sleep-prevention hold, and the power monitor
// that tells the sidecar when the machine wakes from standby.
//
// The settings file and the hold belong to the whole process, like the tray they serve: the
// composition root hands the module its files, data root and sleep-hold port once with
// `install_environment`, and every later call works on those.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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

/// What the module works on. A missing sleep-hold port makes every enable fail.
struct PowerEnvironment {
    const platform::Files* files = &platform::standard_files();
    std::filesystem::path data_root;
    std::shared_ptr<platform::SleepHoldPort> sleep_hold;
};
/// Replaces the environment, releasing any hold taken under the previous one.
void install_environment(PowerEnvironment environment);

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

/// The saved settings; the defaults when there is no readable file (silently) or when it is
/// corrupt (with a warning).
HomeHubSettings load_home_hub_settings();
/// Writes the settings whole (a temporary file renamed over the old one); failures are logged.
void save_home_hub_settings(const HomeHubSettings& settings);
/// Loads, lets `change` edit, saves, and returns what was saved; the whole step holds one
/// process-wide lock, so changes made at the same time never undo one another.
HomeHubSettings update_home_hub_settings(const std::function<void(HomeHubSettings&)>& change);

// ---- sleep prevention -----------------------------------------------------------------------

/// Takes the hold unless one is taken; the error says why none could be.
std::expected<void, std::string> enable_sleep_prevention();
/// Releases the hold, when one is taken.
void disable_sleep_prevention();
bool is_sleep_prevented();
/// At start-up: takes the hold when the saved settings have both Home Hub mode and sleep
/// prevention on. A failure is logged.
void restore_sleep_prevention();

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
