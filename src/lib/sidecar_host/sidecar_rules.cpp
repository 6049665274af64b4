#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

std::string server_error_text(std::string_view error) {
    const std::string_view trimmed = text::trim(error);
    if (trimmed.empty()) {
        return "Tovrel hit a server error with no further detail. Check the debug log for more.";
    }
    if (text::count_scalars(trimmed) <= kServerErrorTextLimit) return std::string(trimmed);
    return std::string(text::truncate_scalars(trimmed, kServerErrorTextLimit)) + "\u2026";
}

bool ServerErrorDialogGate::try_show(runtime::SteadyTime now) {
    std::lock_guard lock(mutex_);
    if (last_shown_ && now - *last_shown_ < kServerErrorCooldown) return false;
    last_shown_ = now;
    return true;
}

std::optional<std::chrono::seconds> SupervisorPolicy::start_failed() {
    ++attempts_;
    if (attempts_ >= kMaxSidecarAttempts) return std::nullopt;
    return backoff();
}

SupervisorPolicy::Decision SupervisorPolicy::run_ended(const RunOutcome& outcome) {
    // A requested stop outranks the sidecar's own wish to be started again: a sidecar that
    // exits with 75 while the program quits or a server restart runs must stay down. A run
    // that a server restart has replaced is that restart's to drive.
    const bool stopped = outcome.stop_requested || outcome.run_replaced;
    if (outcome.respawn_requested && !stopped) {
        attempts_ = 0;
        return {Next::Respawn};
    }
    if (stopped) return {Next::EndQuietly};
    attempts_ = outcome.ready_seen ? 1 : attempts_ + 1;
    if (attempts_ >= kMaxSidecarAttempts) return {Next::GiveUp};
    return {Next::Restart, backoff()};
}

std::optional<runtime::SteadyTime> ready_deadline(const sidecar::SidecarState& state) {
    if (!state.ota_bundle || !state.started_at) return std::nullopt;
    return runtime::deadline_after(*state.started_at, state.config.ready_timeout);
}

}  // namespace tovrel::lib
