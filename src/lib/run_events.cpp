#include <fmt/format.h>

#include "base/log.hpp"
#include "lib/lib.hpp"

namespace tovrel::lib {

bool invoke_handler(framework::Invoke& call) {
    // The program's own commands come with later work; until then every name is unknown.
    (void)call;
    return false;
}

std::expected<void, std::string> setup_app(framework::AppHandle& app) {
    // The shared state and the long-lived parts start here once they exist; the slot stays
    // empty until then, and every reader treats that as "too early".
    (void)app.state<AppStateSlot>();
    LOG_INFO(kLogTarget, "Setup routine ran");
    return {};
}

void on_run_event(framework::AppHandle& app, framework::RunEvent& event) {
    (void)app;
    LOG_INFO(kLogTarget, "Run event",
             log::display("event", framework::run_event_name(event.kind())));
    // An exit request is never prevented: the program always lets the framework exit.
}

void on_second_instance(framework::AppHandle& app, framework::SecondLaunch launch) {
    (void)app;
    std::string args = "[";
    for (std::size_t i = 0; i < launch.args.size(); ++i) {
        if (i > 0) args += ", ";
        args += log::quote(launch.args[i]);
    }
    args += "]";
    LOG_INFO(kLogTarget, "Another instance was launched", log::display("args", args),
             log::debug("cwd", launch.cwd));
}

}  // namespace tovrel::lib
