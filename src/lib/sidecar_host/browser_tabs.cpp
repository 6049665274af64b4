#include "lib/sidecar_host/browser_tabs.hpp"

namespace tovrel::lib {

std::shared_ptr<browser::Tabs> new_agent_tabs(const std::shared_ptr<AppState>& state,
                                              const SidecarHost& host) {
    const std::weak_ptr<AppState> weak = state;
    browser::TabsEnv env;
    env.facts = host.facts;
    env.clock = host.clock;
    env.pool = host.pool;
    env.random = host.random;
    // The session as the state holds it: once the state is gone, so is the tabs' hold on it,
    // though the side panel and the tray still keep the record.
    env.relay_session =
        std::shared_ptr<const relay_session::RelaySessionRecord>(state, state->relay_session.get());
    // The outbox is built per call from the weak record: one kept in the sinks would hold the
    // record, which holds the tabs, which hold the sinks.
    env.send = [weak, host](ipc::IpcCommand command) {
        if (auto live = weak.lock()) (void)Outbox(live, host).send(std::move(command));
    };
    env.send_for_run = [weak, host](std::uint64_t run_id, ipc::IpcCommand command) {
        if (auto live = weak.lock()) Outbox(live, host).send_for_run(run_id, std::move(command));
    };
    return browser::Tabs::create(std::move(env));
}

}  // namespace tovrel::lib
