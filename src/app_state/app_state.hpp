#pragma once
// `AppState`, the record through which the long-lived parts of the program share the sidecar,
// the relay's session, the tray status, the browser tabs and the computer-use machinery. It has a
// home of its own so that the parts that only need the shared state (the tray, the composition
// root) depend on it and not on one another. Only the setup routine builds it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "browser/tabs.hpp"
#include "computer_use/computer_use.hpp"
#include "relay_session/relay_session.hpp"
#include "sidecar/sidecar.hpp"
#include "tray/status/tray_status.hpp"

namespace tovrel::app_state {

/// The one record shared by the long-lived parts of the program; see the member comments for
/// which lock guards what.
struct AppState {
    /// `pool` runs the computer-use controller's tasks and `clock` paces its actions; both
    /// outlive the record.
    AppState(const sidecar::SidecarConfig& config, runtime::TaskPool& pool, runtime::Clock& clock);

    std::shared_ptr<computer_use::ComputerUseController> computer_use_controller;
    /// Whether the relay runs, its ports and its secret; locks on its own.
    relay_session::RelaySessionRecord relay_session;
    /// Held only for short reads and updates, never across a wait; a rebuild of the menu reads
    /// `relay_session` while holding it, never the other way round.
    std::mutex tray_status_mutex;
    tray::TrayStatus tray_status;
    /// Guarded by `tray_status_mutex`: each menu rebuild takes the next number with its copy of
    /// the status, so that a rebuild holding an older copy never replaces a newer menu.
    std::uint64_t tray_menu_sequence = 0;
    /// The one lock that may be held across waits: every start, stop, restart and send.
    sidecar::SidecarStateLock sidecar_state;
    /// The agent's browser tabs, which keep their own lock. Set by the composition root right
    /// after it builds the record, since their sends reach the sidecar through it.
    std::shared_ptr<browser::Tabs> tabs;
    /// True while the program itself stops the sidecar, so that nothing restarts it; set with
    /// an exchange, which tells the setter whether a stop was already under way.
    std::atomic<bool> stop_requested{false};
    /// Set once when the application's exit begins, before its stop takes `sidecar_state`: a
    /// start made under that lock after it would outlive the program, so none is made.
    std::atomic<bool> exit_begun{false};
    /// The user asked to quit. Kept apart from `exit_begun`, which an installer that could not
    /// start takes back: the program then still ends, as asked.
    std::atomic<bool> quit_requested{false};
};

}  // namespace tovrel::app_state
