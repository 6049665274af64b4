#pragma once
// The agent's browser tabs: one object that owns the registry of open tabs and carries out the
// sidecar's browser requests on the framework's windows. Tab webviews are opened, navigated,
// shown, hidden and closed by label, their page loads are reported back, and the agent's scripts
// run in them. The composition root builds it from its ports and the two ways its commands reach
// the sidecar.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "browser/browser.hpp"
#include "framework/framework.hpp"
#include "ipc/ipc.hpp"
#include "platform/random_bytes.hpp"
#include "platform/system_facts.hpp"
#include "relay_session/relay_session.hpp"

namespace tovrel::browser {

/// What the tabs are built from. Every member is required but `random`.
struct TabsEnv {
    std::shared_ptr<const platform::SystemFacts> facts;
    runtime::Clock* clock = nullptr;
    /// Runs the page-load reports, one tab's in order.
    runtime::TaskPool* pool = nullptr;
    /// The keys of tab scripts; without one, every tab script fails.
    std::shared_ptr<platform::RandomBytes> random;
    /// The program's one relay session, held weakly: a tab reaches none of its ports on this
    /// machine. Once the program is ending and the session is gone, every tab URL is refused.
    std::weak_ptr<const relay_session::RelaySessionRecord> relay_session;
    /// A command to the sidecar that answers no request: a tab's page-load report.
    std::function<void(ipc::IpcCommand)> send;
    /// The one answer of a tab script, into the run its request came from and no other.
    std::function<void(std::uint64_t run_id, ipc::IpcCommand)> send_for_run;
};

class Tabs : public std::enable_shared_from_this<Tabs> {
  public:
    /// Held shared: the windows' page-load and navigation handlers hold the tabs weakly, and
    /// once the tabs are gone their reports are dropped and their navigations refused.
    static std::shared_ptr<Tabs> create(TabsEnv env);

    /// The replies to a browser request, in order; nothing when the event is not one (script
    /// evaluation included, which runs as a task of its own: `run_script`).
    std::optional<std::vector<ipc::IpcCommand>> handle(const framework::AppHandle& app,
                                                       const ipc::IpcEvent& event);

    /// The task of one BROWSER_EVAL_SCRIPT: exactly one answer, into `run_id` only.
    void run_script(const framework::AppHandle& app, std::uint64_t run_id,
                    const ipc::event::BrowserEvalScript& request);

    /// The policy tabs are judged by now: the current relay ports, this machine's addresses and
    /// names, the app's own pages. None once the program is ending.
    std::optional<TabUrlPolicy> policy(const framework::AppHandle& app) const;

    /// Forgets every tab and destroys its window; gives how many there were. Ids go on from
    /// where they were.
    std::size_t close_all(const framework::AppHandle& app);

    /// Runs `read` on the registry under the tabs' lock and gives a copy of its result; `read`
    /// must not wait.
    template <class F>
    auto with_registry(F&& read) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(read)(registry_);
    }

  private:
    explicit Tabs(TabsEnv env) : env_(std::move(env)) {}

    std::vector<ipc::IpcCommand> create_tab(const framework::AppHandle& app,
                                            const ipc::event::BrowserCreateTab& request);
    std::vector<ipc::IpcCommand> close_tab(const framework::AppHandle& app,
                                           const ipc::event::BrowserCloseTab& request);
    std::vector<ipc::IpcCommand> navigate_tab(const framework::AppHandle& app,
                                              const ipc::event::BrowserNavigate& request);
    std::vector<ipc::IpcCommand> activate_tab(const framework::AppHandle& app,
                                              const ipc::event::BrowserActivateTab& request);
    framework::PageLoadHandler page_load_handler(std::string tab_id);
    void on_page_event(runtime::SerialQueue& events, const std::string& tab_id, std::string url,
                       std::string title, bool loading,
                       std::optional<std::string> error = std::nullopt);

    TabsEnv env_;
    /// Held only briefly, never across a window's call.
    mutable std::mutex mutex_;
    TabRegistry registry_;
};

/// Evaluates a snippet in a tab's window and waits for its value until `deadline` on `clock`.
/// A script that throws or does not compile answers "null".
TabEvalReply eval_in_tab(const std::optional<framework::WebviewWindow>& window,
                         const std::string& snippet, runtime::Clock& clock,
                         runtime::SteadyTime deadline);

}  // namespace tovrel::browser
