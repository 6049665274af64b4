#include <fmt/format.h>

#include "base/log.hpp"
#include "computer_use/computer_use.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

void send_system_wake(std::shared_ptr<app_state::AppState> state) {
    auto sidecar_state = state->sidecar_state.lock();
    if (auto sent = sidecar::send_command(*sidecar_state, ipc::command::SystemWake{}); !sent) {
        LOG_WARN(kLogTarget,
                 fmt::format("Failed to send SYSTEM_WAKE to sidecar: {}", sent.error().display()));
    }
}

void on_computer_use_stop_requested(const std::shared_ptr<app_state::AppState>& state,
                                    runtime::TaskPool& pool,
                                    std::optional<std::string> session_id) {
    LOG_INFO(kLogTarget,
             "Computer-use stop requested by user; ending session and sending global CANCEL_RUN",
             log::debug("thread_id", session_id));
    computer_use::end_session(*state->computer_use_controller, std::nullopt);
    // Called from the overlay's thread, which must not wait for `sidecar_state`.
    pool.spawn_blocking(
        [state] { send_ipc_command(state->sidecar_state, ipc::command::CancelRun{std::nullopt}); });
}

}  // namespace tovrel::lib
