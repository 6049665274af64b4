#pragma once
// The host's records, seen only by the sidecar host's own files.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

struct HostRecords {
    /// Which run began the current computer-use session, so that the end of an earlier run
    /// never ends a session that the next run began.
    struct SessionRun {
        std::mutex mutex;
        std::optional<std::uint64_t> run_id;
    };
    // Commands posted for a run that could not go out at once, sent in order by one task that
    // may wait for the state lock and for room in the command channel.
    struct LateCommands {
        struct Entry {
            std::shared_ptr<sidecar::SidecarStateLock> sidecar_state;
            std::uint64_t run_id;
            ipc::IpcCommand command;
        };
        std::mutex mutex;
        std::deque<Entry> pending;
        bool sending = false;
    };

    ServerErrorDialogGate server_error_dialog;
    SessionRun session_run;
    LateCommands late_commands;
    std::mutex restart_serial;
};

}  // namespace tovrel::lib
