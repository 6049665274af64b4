#include "lib/sidecar_host/browser_tabs.hpp"

namespace tovrel::lib {

std::shared_ptr<browser::Tabs> new_agent_tabs(const std::shared_ptr<app_state::AppState>& state,
                                              const SidecarHost& host) {
    const std::weak_ptr<app_state::AppState> weak = state;
    browser::TabsEnv env;
    env.facts = host.facts;
    env.clock = host.clock;
    env.pool = host.pool;
    env.random = host.random;
    env.relay_ports = [weak]() -> std::optional<std::vector<std::uint16_t>> {
        auto live = weak.lock();
        if (!live) return std::nullopt;
        return live->relay_session.ports();
    };
    env.send = [weak](ipc::IpcCommand command) {
        if (auto live = weak.lock()) send_ipc_command(live->sidecar_state, std::move(command));
    };
    env.send_for_run = [weak](std::uint64_t run_id, ipc::IpcCommand command) {
        if (auto live = weak.lock()) {
            send_ipc_command_for_run(live->sidecar_state, run_id, std::move(command));
        }
    };
    return browser::Tabs::create(std::move(env));
}

}  // namespace tovrel::lib
