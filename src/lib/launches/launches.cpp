#include "lib/launches/launches.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "lib/shared_state/shared_state.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "tray/tray.hpp"
#include "window/window.hpp"

namespace tovrel::lib {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

std::string log_debug(const LaunchAction& action) {
    return std::visit(
        Overloaded{
            [](const ShowWindow&) { return std::string("ShowWindow"); },
            [](const ForwardHubLink& a) { return "ForwardHubLink(" + log::quote(a.link) + ")"; },
            [](const UseInstalledVersion&) { return std::string("UseInstalledVersion"); },
        },
        action);
}

std::string launch_actions_debug(const std::vector<LaunchAction>& actions) {
    std::string out = "[";
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (i > 0) out += ", ";
        out += log_debug(actions[i]);
    }
    return out + "]";
}

bool has_use_installed_version_flag(const std::vector<std::string>& args) {
    // Exact bytes: a prefix, a suffix or another letter case is a different argument, and
    // bytes that are not text can never equal the ASCII switch.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == kUseInstalledVersionFlag) return true;
    }
    return false;
}

std::vector<LaunchAction> launch_actions_from_args(const std::vector<std::string>& args) {
    std::vector<LaunchAction> actions{ShowWindow{}};
    for (std::size_t i = 1; i < args.size(); ++i) {
        // A byte comparison: "TOVREL://" or a link behind a blank is some other argument.
        if (args[i].starts_with(kLinkPrefix)) actions.emplace_back(ForwardHubLink{args[i]});
    }
    if (has_use_installed_version_flag(args)) actions.emplace_back(UseInstalledVersion{});
    return actions;
}

void perform_launch_action(const framework::AppHandle& app, const LaunchAction& action) {
    if (const auto* link = std::get_if<ForwardHubLink>(&action)) {
        // Needs no state: before setup the request is kept until the page is ready.
        handle_deep_link(app, link->link);
        return;
    }
    const auto state = app_state(app);
    if (std::holds_alternative<ShowWindow>(action)) {
        if (!state) {
            // Setup creates and shows the side panel itself.
            LOG_WARN(kLogTarget,
                     "A second launch arrived before setup; the starting window will show");
            return;
        }
        window::show_or_create_sidepanel(app, state->relay_session->port());
        if (const auto tray = tray::find_tray(app)) tray->rebuild_menu(app);
        return;
    }
    if (!state) {
        LOG_WARN(kLogTarget, "--use-installed-version arrived before setup; ignored");
        return;
    }
    // Neither awaited nor kept: the restart reports its own outcome. It drives the new run's
    // event loop for the life of that sidecar, so it is blocking work.
    const auto host = app.state<SidecarHost>();
    host.pool->spawn_blocking(
        [app, state, host] { restart_server_with_installed_version(app, state, host); });
}

void on_second_instance(framework::AppHandle& app, framework::SecondLaunch launch) {
    const auto actions = launch_actions_from_args(launch.args);
    LOG_INFO(kLogTarget, "Another instance was launched; this one acts for it",
             log::display("steps", launch_actions_debug(actions)));
    for (const auto& action : actions) perform_launch_action(app, action);
}

void on_toggle_shortcut(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
                        framework::ShortcutState shortcut_state) {
    if (shortcut_state != framework::ShortcutState::Pressed) return;
    (void)window::toggle_sidebar(app, state->relay_session->port());
    if (const auto tray = tray::find_tray(app)) tray->rebuild_menu(app);
}

}  // namespace tovrel::lib
