/*
 * Sends one command under the state lock, waiting for it if needed; a failure ends in an error log
 * line and the caller gets no result.
 */
#include <fmt/format.h>

#include "base/log.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

void send_ipc_command(sidecar::SidecarStateLock& sidecar_state, ipc::IpcCommand command) {
    auto state = sidecar_state.lock();
    if (auto sent = sidecar::send_command(*state, std::move(command)); !sent) {
        LOG_ERROR(kLogTarget, fmt::format("Failed to send IPC command to the sidecar: {}",
                                          sent.error().display()));
    }
}

}  // namespace tovrel::lib
