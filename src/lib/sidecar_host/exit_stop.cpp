#include <algorithm>

#include "base/log.hpp"
#include "lib/lib.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

namespace {
constexpr std::chrono::milliseconds kStopRoomWait{500};
}  // namespace

void stop_sidecar_for_exit(std::shared_ptr<sidecar::SidecarStateLock> sidecar_state,
                           const ExitStopLimits& limits, runtime::SteadyTime give_up_at) {
    // The task owns its share of the lock, so it may outlive this call when the stop overruns.
    auto job = runtime::process_pool().spawn_blocking_joinable([sidecar_state, limits] {
        auto state = sidecar_state->lock_until(
            runtime::deadline_after(std::chrono::steady_clock::now(), limits.lock));
        if (!state) return false;
        // A sidecar that leaves no room for STOP is not reading its input and would not read
        // STOP either: the wait for room stays short and the stop goes on to the kill.
        sidecar::stop_sidecar(**state, limits.stop,
                              std::min<std::chrono::nanoseconds>(limits.stop / 4, kStopRoomWait));
        return true;
    });
    auto done = job.join_until(give_up_at);
    if (done && *done) return;
    if (!done) {
        LOG_WARN(kLogTarget, "Sidecar stop at exit ran out of time; killing the sidecar");
    } else {
        LOG_WARN(kLogTarget, "Sidecar state stayed locked at exit; killing the sidecar");
    }
    (void)sidecar_state->kill_child_outside_lock();
}

}  // namespace tovrel::lib
