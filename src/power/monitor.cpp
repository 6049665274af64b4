/*
 * Listens for power events on a thread of its own and turns each wake into a task on the pool, so
 * that a slow send never holds up the listening. `start` and `stop` are guarded by `thread_`
 * alone, without a lock, so calls to them must not overlap.
 */
#include <fmt/format.h>

#include <system_error>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "power/power.hpp"

namespace tovrel::power {

PowerMonitor::PowerMonitor(PowerMonitorPorts ports) : ports_(std::move(ports)) {}

PowerMonitor::~PowerMonitor() {
    stop();
}

void PowerMonitor::stop() {
    // Covers a monitor that never started, was already stopped, or was moved from and so has no
    // port left to call.
    if (!thread_) return;
    // Must come before the join, which waits for `run` to return.
    ports_.events->stop();
    if (thread_->joinable()) thread_->join();
    thread_.reset();
}

void PowerMonitor::start() {
    if (thread_) return;
    auto events = ports_.events;
    if (!events) {
        LOG_WARN(kLogTarget, "Power monitor: no sleep and wake announcements on this system");
        return;
    }
    try {
        // The thread copies what it needs instead of capturing `this`, so the monitor can be moved
        // while it runs. The pool is a bare pointer and must outlive the thread.
        thread_ = std::make_unique<std::thread>(
            [events, pool = ports_.pool, send_wake = ports_.send_wake] {
                auto ran = events->run([&](platform::PowerEvent event) {
                    if (event != platform::PowerEvent::Woke) return;
                    LOG_INFO(kLogTarget,
                             "Power monitor: system wake detected (event=PrepareForSleep false)");
                    // The send waits for the sidecar's lock, which a restart may hold for
                    // seconds.
                    pool->spawn_blocking([send_wake] {
                        if (auto sent = send_wake(); !sent) {
                            LOG_WARN(kLogTarget,
                                     fmt::format("Power monitor: failed to send SYSTEM_WAKE: {}",
                                                 sent.error()));
                        }
                    });
                });
                if (!ran) {
                    LOG_WARN(kLogTarget,
                             fmt::format("failed to connect to the system bus: {}", ran.error()));
                }
            });
        LOG_INFO(kLogTarget, "Power monitor: started, waiting for wake announcements");
    } catch (const std::system_error&) {
        fatal("failed to spawn power monitor thread");
    }
}

}  // namespace tovrel::power
