#pragma once
// The sidecar's browser requests carried out on the framework's windows: tab webviews opened,
// navigated, shown, hidden and closed by label, their page loads reported back, and the agent's
// scripts run in them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "browser/browser.hpp"
#include "framework/framework.hpp"
#include "ipc/ipc.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

/// The replies to a browser request, in order; nothing when the event is not one (script
/// evaluation included, which runs as a task of its own).
std::optional<std::vector<ipc::IpcCommand>> handle_browser_command(
    const framework::AppHandle& app, const ipc::IpcEvent& event,
    const std::shared_ptr<app_state::AppState>& state, const SidecarHost& host);

/// A refused create: logged, answered with an empty tab id and the reason.
ipc::IpcCommand refuse_tab_open(std::string request_id, const std::string& reason);

/// The policy tabs are judged by now: the current relay ports, this machine's addresses and
/// names, the app's own pages.
browser::TabUrlPolicy current_tab_policy(const framework::AppHandle& app,
                                         app_state::AppState& state,
                                         const platform::SystemFacts& facts);

/// Evaluates a snippet in a tab's window and waits for its value until `deadline` on `clock`.
/// A script that throws or does not compile answers "null".
browser::TabEvalReply eval_in_tab(const std::optional<framework::WebviewWindow>& window,
                                  const std::string& snippet, runtime::Clock& clock,
                                  runtime::SteadyTime deadline);

/// The task of one BROWSER_EVAL_SCRIPT: exactly one answer, into `run_id` only.
void run_tab_script_task(framework::AppHandle app, std::shared_ptr<app_state::AppState> state,
                         SidecarHost host, std::uint64_t run_id,
                         ipc::event::BrowserEvalScript request);

}  // namespace tovrel::lib
