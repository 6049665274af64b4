#include <fmt/format.h>

#include "base/log.hpp"
#include "computer_use/computer_use.hpp"
#include "lib/lib.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"

namespace tovrel::lib {

namespace {

void on_exit_event(const framework::AppHandle& app) {
    const auto state = app_state(app);
    if (!state) return;
    // The exchange tells, without a race against the tray's Quit and the server restarts,
    // whether another part of the program has already begun a stop.
    if (state->stop_requested.exchange(true)) {
        computer_use::end_session(*state->computer_use_controller, std::nullopt);
        return;
    }
    LOG_INFO(kLogTarget, "App exit requested \u2014 stopping sidecar gracefully");
    stop_sidecar_on_exit(state);
}

void on_resumed(const framework::AppHandle& app) {
    LOG_INFO(kLogTarget, "System resumed from sleep \u2014 sending SYSTEM_WAKE to sidecar");
    auto state = app_state(app);
    if (!state) return;
    // The send may wait for `sidecar_state`, so it gets a thread of its own.
    runtime::process_pool().spawn_blocking([state = std::move(state)] { send_system_wake(state); });
}

}  // namespace

void on_run_event(framework::AppHandle& app, framework::RunEvent& event) {
    // An exit request is never prevented: the program always lets the framework exit.
    switch (event.kind()) {
        case framework::RunEvent::Kind::ExitRequested:
        case framework::RunEvent::Kind::Exit:
            on_exit_event(app);
            break;
        case framework::RunEvent::Kind::Resumed:
            on_resumed(app);
            break;
        case framework::RunEvent::Kind::Ready:
            break;
    }
}

}  // namespace tovrel::lib
