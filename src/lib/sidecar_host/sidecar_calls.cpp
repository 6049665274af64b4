/*
 * Sends two commands through an outbox. The wake notice goes out on its caller's thread and may
 * wait for the state lock, while a stop request ends the session first and leaves its cancel to a
 * pool task.
 */
#include <fmt/format.h>

#include "base/log.hpp"
#include "computer_use/computer_use.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

void send_system_wake(const Outbox& outbox) {
    (void)outbox.send(ipc::command::SystemWake{},
                      SendFailureLog{log::Level::Warn, "Failed to send SYSTEM_WAKE to sidecar"});
}

void on_computer_use_stop_requested(const std::shared_ptr<AppState>& state, const SidecarHost& host,
                                    std::optional<std::string> session_id) {
    LOG_INFO(kLogTarget,
             "Computer-use stop requested by user; ending session and sending global CANCEL_RUN",
             log::debug("thread_id", session_id));
    // `session_id` only reaches the log; neither this call nor the cancel below names a session.
    computer_use::end_session(*state->computer_use_controller, std::nullopt);
    // Called from the overlay's thread, which must not wait for `sidecar_state`.
    host.pool->spawn_blocking([outbox = Outbox(state, host)] {
        (void)outbox.send(ipc::command::CancelRun{std::nullopt});
    });
}

}  // namespace tovrel::lib
