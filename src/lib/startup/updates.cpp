// The updater's wiring: the real ports, the compiled endpoint (or a loopback one for tests and
// staging), and what the program does around the installer: the sidecar is stopped before the
// installer starts, and started again when the installer cannot be.

#include <fmt/format.h>

#include "base/log.hpp"
#include "framework/updater.hpp"
#include "lib/commands/commands.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "lib/startup/startup.hpp"
#include "updater/live/live_updater.hpp"
#include "updater/updater.hpp"

namespace tovrel::lib {

void register_updater(framework::AppHandle& app, const SetupInputs& inputs,
                      std::shared_ptr<AppState> state, const SidecarHost& host) {
    const auto* service = app.try_state<framework::Service<framework::Updater>>();
    framework::Updater updater = service != nullptr && service->api
                                     ? *service->api
                                     : framework::Updater::from_settings(nullptr);
    const std::string compiled = updater.endpoints().empty() ? "" : updater.endpoints().front();
    auto choice = updater::choose_endpoint(
        compiled, inputs.facts->env_var(updater::kEndpointOverrideVariable));
    if (choice.warning) LOG_WARN(updater::kLogTarget, *choice.warning);

    updater::live::LiveUpdaterOptions options{std::move(choice.endpoint_template),
                                              std::move(updater),
                                              sidecar::app_data_root(*inputs.facts) / "updates",
                                              {}};

    // The host lives in the application's state, so what it keeps of the application is weak.
    const std::weak_ptr<framework::Core> weak_app = app.core();
    const auto live_app = [weak_app]() -> std::optional<framework::AppHandle> {
        auto core = weak_app.lock();
        if (!core) return std::nullopt;
        return framework::AppHandle(std::move(core));
    };

    updater::UpdaterHost updates;
    updates.port =
        std::make_shared<updater::live::LiveUpdaterPort>(*inputs.clock, std::move(options));
    updates.ui = std::make_shared<updater::live::FrameworkUiPort>(app);
    updates.clock = inputs.clock;
    updates.spawn = [pool = inputs.pool](std::function<void()> task) {
        pool->spawn_blocking(std::move(task));
    };
    updates.current_version = app.context().package.version;
    updates.read_build_record = [live_app]() -> std::optional<updater::BuildRecord> {
        const auto current = live_app();
        if (!current) return std::nullopt;
        auto stamp = read_build_stamp(*current);
        if (!stamp) return std::nullopt;
        return updater::BuildRecord{stamp->build_name, stamp->build_date};
    };
    updates.handoff.prepare = [state, host] { return begin_install_handoff(state, host); };
    updates.handoff.exit = [live_app] {
        if (const auto current = live_app()) current->exit(0);
    };
    updates.handoff.recover = [live_app, state, host] {
        const auto current = live_app();
        if (!current) return;
        host.pool->spawn_blocking(
            [app = *current, state, host] { abandon_install_handoff(app, state, host); });
    };
    app.manage(std::move(updates));
}

}  // namespace tovrel::lib
