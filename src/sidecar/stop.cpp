/*
 * Ends the sidecar, by request or by force. stop_sidecar sends Stop, waits, kills if it must and
 * then clears the state, while kill_unready_sidecar kills and leaves the record in place.
 * publish_child keeps a second handle to the child behind a mutex of its own, which lets
 * kill_child_outside_lock end the process without touching SidecarState.
 */
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "sidecar/sidecar.hpp"

namespace tovrel::sidecar {

namespace {

// After a failed wait or a missed deadline the child is killed and reaped, so that a cleared
// state never leaves a sidecar running unrecorded. Only a kill that itself fails is left.
void kill_and_reap(process::Child& child) {
    if (auto killed = child.kill(); !killed) {
        LOG_ERROR(kLogTarget,
                  fmt::format("Could not kill the sidecar: {}", fs::error_text(killed.error())));
        return;
    }
    auto reaped = child.wait_for(kReapLimit);
    if (!reaped || !*reaped) {
        LOG_ERROR(kLogTarget, "The killed sidecar was not reaped in time");
    }
}

}  // namespace

void stop_sidecar(SidecarState& state, std::chrono::nanoseconds timeout,
                  std::chrono::nanoseconds room_wait) {
    (void)send_command(state, ipc::command::Stop{}, room_wait);

    if (state.child) {
        auto& child = *state.child;
        // Rounding up keeps the wait from being shorter than asked: 500 microseconds become 1 ms,
        // where a plain cast would give 0.
        auto status = child.wait_for(std::chrono::ceil<std::chrono::milliseconds>(timeout));
        if (!status) {
            LOG_WARN(kLogTarget,
                     fmt::format("Error waiting for sidecar: {}", fs::error_text(status.error())));
            kill_and_reap(child);
        } else if (*status) {
            LOG_INFO(kLogTarget, "Sidecar exited gracefully",
                     log::display("status", process::describe(**status)));
        } else {
            LOG_WARN(kLogTarget, "Sidecar did not exit within timeout, killing");
            kill_and_reap(child);
        }
    }

    // Runs on every path, also when there was no child or the kill failed, so that start_sidecar
    // can be called again.
    state.child.reset();
    state.command_sender.reset();
    state.ota_bundle.reset();
    state.started_at.reset();
    state.run_id = 0;
}

void kill_unready_sidecar(SidecarState& state) {
    // The child stays recorded and unreaped here; waiting for it and clearing the state is left to
    // stop_sidecar.
    if (!state.child) return;
    if (auto killed = state.child->kill(); !killed) {
        LOG_ERROR(kLogTarget, fmt::format("Could not kill the unready sidecar: {}",
                                          fs::error_text(killed.error())));
    }
}

void SidecarStateLock::publish_child(const SidecarState& state) {
    std::optional<process::Child> shared;
    if (state.child) shared = state.child->share();
    // A group lives while its guard does, so the number names no stranger's group meanwhile.
    group_.store(state.child ? state.child->id() : 0);
    std::lock_guard lock(outside_mutex_);
    // The old handle ends up in shared, which was declared before the lock and so is destroyed
    // after the mutex is released.
    outside_child_.swap(shared);
}

bool SidecarStateLock::kill_child_outside_lock() {
    std::optional<process::Child> child;
    {
        std::lock_guard lock(outside_mutex_);
        // Taking a handle of its own lets the kill and the wait run with the mutex free.
        if (outside_child_) child = outside_child_->share();
    }
    if (!child) return false;
    if (auto killed = child->kill(); !killed) {
        LOG_ERROR(kLogTarget,
                  fmt::format("Could not kill the sidecar: {}", fs::error_text(killed.error())));
        return false;
    }
    (void)child->wait_for(std::chrono::milliseconds(500));
    return true;
}

}  // namespace tovrel::sidecar
