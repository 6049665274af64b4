/*
 * Queues commands on the sidecar's channel while holding the state lock. The waiting sends go
 * through two helpers that take the lock themselves, one of which also checks the run.
 * `post_for_run` makes one attempt without waiting and otherwise appends to a deque in the shared
 * host records, which a single pool task drains through the run-checking helper.
 */
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "lib/sidecar_host/host_records.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

namespace {

std::expected<void, sidecar::SidecarError> send_under(
    sidecar::SidecarStateLock& sidecar_state, ipc::IpcCommand command,
    const std::optional<SendFailureLog>& failure) {
    auto state = sidecar_state.lock();
    auto sent = sidecar::send_command(*state, std::move(command));
    if (!sent && failure) {
        TOVREL_LOG_EVENT(failure->level, kLogTarget,
                         fmt::format("{}: {}", failure->text, sent.error().display()));
    }
    return sent;
}

void send_for_run_under(sidecar::SidecarStateLock& sidecar_state, std::uint64_t run_id,
                        ipc::IpcCommand command) {
    auto state = sidecar_state.lock();
    // Compared under the same hold of the lock as the send, so the run cannot change in between:
    // an answer for run 4 is dropped once run 5 is recorded.
    if (state->run_id != run_id) {
        LOG_DEBUG(kLogTarget, "Dropping an answer of an earlier sidecar run",
                  log::display("run", run_id), log::display("current_run", state->run_id));
        return;
    }
    if (auto sent = sidecar::send_command(*state, std::move(command)); !sent) {
        LOG_ERROR(kLogTarget, fmt::format("{}: {}", kSendFailed.text, sent.error().display()));
    }
}

}  // namespace

// The aliasing pointer shares ownership of the whole `AppState` while pointing at its lock.
Outbox::Outbox(const std::shared_ptr<AppState>& state, const SidecarHost& host)
    : sidecar_state_(state, &state->sidecar_state), records_(host.records), pool_(host.pool) {}

std::expected<void, sidecar::SidecarError> Outbox::send(
    ipc::IpcCommand command, std::optional<SendFailureLog> failure) const {
    return send_under(*sidecar_state_, std::move(command), failure);
}

void Outbox::send_for_run(std::uint64_t run_id, ipc::IpcCommand command) const {
    send_for_run_under(*sidecar_state_, run_id, std::move(command));
}

void Outbox::post_for_run(std::uint64_t run_id, ipc::IpcCommand command) const {
    {
        // A deadline of now makes this a single try. The block lets go of the state lock before
        // the queue's mutex is taken.
        auto guard = sidecar_state_->lock_until(std::chrono::steady_clock::now());
        if (guard && (*guard)->run_id != run_id) return;  // its run has ended
        // A copy is offered: a send that finds no room drops what it was given.
        if (guard && sidecar::send_command(**guard, command, std::chrono::nanoseconds(0))) return;
    }
    auto& late = records_->late_commands;
    std::lock_guard lock(late.mutex);
    late.pending.push_back({sidecar_state_, run_id, std::move(command)});
    // The task clears `sending` under this same mutex when it finds the deque empty, so a new
    // entry is either seen by the running task or starts another.
    if (std::exchange(late.sending, true)) return;
    // The task holds the records: it may outlive every copy of the host.
    pool_->spawn_blocking([records = records_] {
        auto& queued = records->late_commands;
        for (;;) {
            HostRecords::LateCommands::Entry next;
            {
                std::lock_guard taken(queued.mutex);
                if (queued.pending.empty()) {
                    queued.sending = false;
                    return;
                }
                next = std::move(queued.pending.front());
                queued.pending.pop_front();
            }
            // Runs with the queue's mutex released, since it may block on the state lock while
            // `post_for_run` must still be able to append.
            send_for_run_under(*next.sidecar_state, next.run_id, std::move(next.command));
        }
    });
}

bool Outbox::poll_status(std::uint64_t run_id, const std::stop_token& stop) const {
    auto guard = sidecar_state_->lock();
    if (stop.stop_requested() || guard->run_id != run_id) return false;
    (void)sidecar::send_command(*guard, ipc::command::GetStatus{});
    (void)sidecar::send_command(*guard, ipc::command::GetSyncStatus{});
    // True even if both sends failed: it reports that the run is current, not that anything was
    // queued.
    return true;
}

}  // namespace tovrel::lib
