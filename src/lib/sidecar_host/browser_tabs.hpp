#pragma once
// Where the agent's tabs meet the sidecar: the one place that wires `browser::Tabs` to the
// relay's session and to the sends into the sidecar.

#include <memory>

#include "browser/tabs.hpp"
#include "lib/shared_state/app_state.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

/// The agent's tabs for `state`: judged by its relay session's ports, their page-load reports
/// sent through the common send and their scripts' answers through the per-run send. The state
/// holds the tabs, so they hold the state weakly; once it is gone, what they send is dropped and
/// every tab URL is refused.
std::shared_ptr<browser::Tabs> new_agent_tabs(const std::shared_ptr<AppState>& state,
                                              const SidecarHost& host);

}  // namespace tovrel::lib
