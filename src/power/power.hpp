#pragma once
// The power module: the Home Hub settings and the sleep-prevention hold, and the power monitor
// that tells the sidecar when the machine wakes from standby.
//
// The settings file and the hold belong to the whole process, like the tray they serve: the
// composition root hands the module its files, data root and sleep-hold port once with
// `install_environment`, and every later call works on those.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app_state/app_state.hpp"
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
    /// The system's sleep and wake announcements, for the power monitor.
    std::shared_ptr<platform::PowerEventsPort> power_events = {};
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

/// The monitor thread. Dropping the handle leaves the thread running for the life of the
/// process; `stop` ends it and waits for it.
class PowerMonitorHandle {
  public:
    PowerMonitorHandle() = default;
    PowerMonitorHandle(std::shared_ptr<platform::PowerEventsPort> events,
                       std::unique_ptr<std::thread> thread);
    PowerMonitorHandle(PowerMonitorHandle&&) noexcept = default;
    PowerMonitorHandle& operator=(PowerMonitorHandle&&) noexcept = default;
    ~PowerMonitorHandle();

    bool running() const { return thread_ != nullptr; }
    void stop();

  private:
    std::shared_ptr<platform::PowerEventsPort> events_;
    std::unique_ptr<std::thread> thread_;
};

/// Starts the thread "power-monitor": every wake the system announces is logged and sent to
/// the sidecar as SYSTEM_WAKE by a task of its own. Without a power-events port nothing starts.
PowerMonitorHandle start_power_monitor(std::shared_ptr<app_state::AppState> state);
/// Sends SYSTEM_WAKE under `sidecar_state`, waiting for whatever holds it; a failure is logged.
void send_system_wake(const std::shared_ptr<app_state::AppState>& state);

}  // namespace tovrel::power
