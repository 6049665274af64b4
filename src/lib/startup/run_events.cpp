#include <fmt/format.h>

#include "base/log.hpp"
#include "computer_use/computer_use.hpp"
#include "lib/commands/commands.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "lib/startup/startup.hpp"
#include "window/window.hpp"

namespace tovrel::lib {

namespace {

void on_exit_event(const framework::AppHandle& app) {
    // The panel's last move or resize may still wait for its quiet time.
    window::flush_sidepanel_state(app);
    const auto state = app_state(app);
    if (!state) return;
    const auto& host = app.state<SidecarHost>();
    // Nothing restarts the sidecar from here on.
    state->stop_requested.store(true);
    // The exit's own flag: `stop_requested` is also set by a server restart for the seconds
    // of its stop, and a sidecar that restart spawns, or one that ignores STOP, must not
    // outlive the program. Stopping an already stopped sidecar does nothing.
    if (state->exit_begun.exchange(true)) {
        computer_use::end_session(*state->computer_use_controller, std::nullopt);
        return;
    }
    LOG_INFO(kLogTarget, "App exit requested \u2014 stopping sidecar gracefully");
    stop_sidecar_on_exit(state, host);
}

}  // namespace

void on_run_event(framework::AppHandle& app, framework::RunEvent& event) {
    // An exit request is never prevented: the program always lets the framework exit.
    switch (event.kind()) {
        case framework::RunEvent::Kind::ExitRequested:
        case framework::RunEvent::Kind::Exit:
            on_exit_event(app);
            break;
        case framework::RunEvent::Kind::Ready:
            break;
    }
}

}  // namespace tovrel::lib
