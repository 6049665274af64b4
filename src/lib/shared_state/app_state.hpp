#pragma once
// `AppState`, the composition root's own record: what its long-lived parts share about the
// sidecar, the relay's session, the browser tabs and the computer-use machinery. The modules
// below the root never see it; they are handed the narrow parts they need. Only the setup
// routine builds it.

#include <atomic>
#include <cstdint>
#include <memory>

#include "browser/tabs.hpp"
#include "computer_use/computer_use.hpp"
#include "relay_session/relay_session.hpp"
#include "sidecar/sidecar.hpp"

namespace tovrel::lib {

/// The one record shared by the long-lived parts of the program; see the member comments for
/// which lock guards what.
struct AppState {
    /// `pool` runs the computer-use controller's tasks and `clock` paces its actions; both
    /// outlive the record. `desktop` is what the actions drive. `session` is the program's one
    /// relay session record, which the side panel and the tray already hold; none makes a fresh
    /// one on the configured port.
    AppState(const sidecar::SidecarConfig& config, runtime::TaskPool& pool, runtime::Clock& clock,
             computer_use::DesktopPorts desktop = {},
             std::shared_ptr<relay_session::RelaySessionRecord> session = {});

    std::shared_ptr<computer_use::ComputerUseController> computer_use_controller;
    /// Whether the relay runs, its ports and its secret; locks on its own. Never null; only the
    /// relay's events write it.
    std::shared_ptr<relay_session::RelaySessionRecord> relay_session;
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

}  // namespace tovrel::lib
