#include <fmt/format.h>

#include <system_error>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "power/internal.hpp"
#include "power/power.hpp"
#include "sidecar/sidecar.hpp"

namespace tovrel::power {

PowerMonitorHandle::PowerMonitorHandle(std::shared_ptr<platform::PowerEventsPort> events,
                                       std::unique_ptr<std::thread> thread)
    : events_(std::move(events)), thread_(std::move(thread)) {}

PowerMonitorHandle::~PowerMonitorHandle() {
    if (thread_ && thread_->joinable()) thread_->detach();
}

void PowerMonitorHandle::stop() {
    if (!thread_) return;
    events_->stop();
    if (thread_->joinable()) thread_->join();
    thread_.reset();
}

void send_system_wake(const std::shared_ptr<app_state::AppState>& state) {
    auto sidecar_state = state->sidecar_state.lock();
    if (auto sent = sidecar::send_command(*sidecar_state, ipc::command::SystemWake{}); !sent) {
        LOG_WARN(kLogTarget, fmt::format("Power monitor: failed to send SYSTEM_WAKE: {}",
                                         sent.error().display()));
    }
}

PowerMonitorHandle start_power_monitor(std::shared_ptr<app_state::AppState> state) {
    auto events = detail::environment().power_events;
    if (!events) {
        LOG_WARN(kLogTarget, "Power monitor: no sleep and wake announcements on this system");
        return {};
    }
    try {
        auto thread = std::make_unique<std::thread>([state, events] {
            auto ran = events->run([&state](platform::PowerEvent event) {
                if (event != platform::PowerEvent::Woke) return;
                LOG_INFO(kLogTarget,
                         "Power monitor: system wake detected (event=PrepareForSleep false)");
                // The send waits for the sidecar's lock, which a restart may hold for seconds.
                runtime::process_pool().spawn_blocking([state] { send_system_wake(state); });
            });
            if (!ran) {
                LOG_WARN(kLogTarget,
                         fmt::format("failed to connect to the system bus: {}", ran.error()));
            }
        });
        LOG_INFO(kLogTarget, "Power monitor: started, waiting for wake announcements");
        return PowerMonitorHandle(std::move(events), std::move(thread));
    } catch (const std::system_error&) {
        fatal("failed to spawn power monitor thread");
    }
}

}  // namespace tovrel::power
