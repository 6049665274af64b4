// When checks run: the tray's request, and the daily check that starts a minute after launch.

#include <fmt/format.h>

#include "base/log.hpp"
#include "updater/updater.hpp"

namespace tovrel::updater {

namespace {

constexpr std::chrono::seconds kFirstCheckDelay{60};
constexpr std::chrono::hours kCheckPeriod{24};

}  // namespace

void manual_check_task(framework::AppHandle app) {
    check_for_updates(std::move(app), UpdateTrigger::Manual);
}

void spawn_manual_check(framework::AppHandle app) {
    const auto* host = app.try_state<UpdaterHost>();
    if (host == nullptr || !host->spawn) {
        LOG_WARN(kLogTarget, "Update check requested before the updater was set up",
                 log::display("trigger", UpdateTrigger::Manual));
        return;
    }
    host->spawn([app] { manual_check_task(app); });
}

void scheduled_update_loop(const UpdaterHost& host, std::stop_token stop) {
    auto& clock = *host.clock;
    if (clock.sleep_for(kFirstCheckDelay, stop) == runtime::SleepResult::Stopped) return;
    while (!stop.stop_requested()) {
        // Checks start a day apart, start to start: time spent on an open question or a
        // download does not push the next one back.
        const auto started = clock.now();
        try {
            check_for_updates(host, UpdateTrigger::Scheduled);
        } catch (const std::exception& e) {
            // The daily check outlives one bad check.
            LOG_ERROR(kLogTarget, fmt::format("Update check failed: {}", e.what()),
                      log::display("trigger", UpdateTrigger::Scheduled));
        }
        const auto next = runtime::deadline_after(started, kCheckPeriod);
        if (clock.now() < next && clock.sleep_until(next, stop) == runtime::SleepResult::Stopped) {
            return;
        }
    }
}

void scheduled_update_loop(framework::AppHandle app) {
    const auto* host = app.try_state<UpdaterHost>();
    if (host == nullptr || host->clock == nullptr) {
        LOG_WARN(kLogTarget, "Scheduled update checks are off: the updater was not set up",
                 log::display("trigger", UpdateTrigger::Scheduled));
        return;
    }
    // A copy: the loop outlives any one look at the application's state.
    const UpdaterHost copy = *host;
    scheduled_update_loop(copy, {});
}

}  // namespace tovrel::updater
