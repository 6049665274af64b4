#include <fmt/format.h>

#include "base/log.hpp"
#include "computer_use/computer_use.hpp"
#include "lib/lib.hpp"

namespace tovrel::lib {

// The bounded stop at exit comes with the supervisor's work. Until then no sidecar is started
// by this program, so there is nothing to stop; the line says the stop did not run.
void stop_sidecar_on_exit(tray::AppState& state) {
    (void)state;
    LOG_INFO(kLogTarget, "Not built yet", log::display("part", "lib::stop_sidecar_on_exit"));
}

void send_system_wake(std::shared_ptr<tray::AppState> state) {
    (void)state;
    LOG_WARN(kLogTarget, "Failed to send SYSTEM_WAKE to sidecar: sidecar is not running");
}

void on_computer_use_stop_requested(tray::AppState& state, std::optional<std::string> session_id) {
    LOG_INFO(kLogTarget,
             "Computer-use stop requested by user; ending session and sending global CANCEL_RUN",
             log::debug("thread_id", session_id));
    computer_use::end_session(*state.computer_use_controller, std::nullopt);
}

}  // namespace tovrel::lib
