#include "base/log.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

struct RunInbox::ExitSignal {
    std::stop_source exited;
};

RunInbox::RunInbox(sidecar::EventReceiver events, runtime::Clock& clock,
                   std::optional<process::Child> child, runtime::TaskPool& pool)
    : events_(std::move(events)), clock_(clock), exit_(std::make_shared<ExitSignal>()) {
    if (!child) return;
    // The watcher holds the signal, not this object: it may outlive the run by as long as the
    // child lives, and then only marks a signal nobody reads.
    pool.spawn_blocking([signal = exit_, watched = std::move(*child)]() mutable {
        (void)watched.wait();
        signal->exited.request_stop();
    });
}

RunInbox::~RunInbox() = default;

RunInbox::Next RunInbox::next(std::optional<runtime::SteadyTime> deadline) {
    for (;;) {
        auto queued = events_.try_recv();
        if (queued) return std::move(*queued);
        if (queued.error() == runtime::RecvError::Closed) return Ended{};

        const auto exit_token = exit_->exited.get_token();
        if (exit_token.stop_requested() && !drain_until_) {
            drain_until_ = runtime::deadline_after(clock_.now(), kExitedChildDrain);
        }
        const auto now = clock_.now();
        if (drain_until_ && now >= *drain_until_) return Ended{};
        if (deadline && now >= *deadline) return DeadlinePassed{};

        std::optional<runtime::SteadyTime> limit = deadline;
        if (drain_until_ && (!limit || *drain_until_ < *limit)) limit = drain_until_;

        runtime::RecvResult<ipc::IpcEvent> received = std::unexpected(runtime::RecvError::Empty);
        if (limit) {
            // While the child is alive its exit also cuts the wait short; once it has exited,
            // only the limits count.
            received =
                events_.recv_until(clock_, *limit, drain_until_ ? std::stop_token{} : exit_token);
        } else {
            received = events_.recv(exit_token);
        }
        if (received) return std::move(*received);
        if (received.error() == runtime::RecvError::Closed) return Ended{};
        // A limit passed or the child exited. The next round takes an event that
        // arrived meanwhile before it looks at the clocks again.
    }
}

}  // namespace tovrel::lib
