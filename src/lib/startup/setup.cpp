#include <fmt/format.h>

#include "base/log.hpp"
#include "computer_use/computer_use.hpp"
#include "computer_use_overlay/computer_use_overlay.hpp"
#include "framework/clipboard_port.hpp"
#include "framework/theme_port.hpp"
#include "lib/commands/commands.hpp"
#include "lib/sidecar_host/browser_tabs.hpp"
#include "lib/sidecar_host/sidecar_host.hpp"
#include "lib/startup/startup.hpp"
#include "power/power.hpp"
#include "updater/updater.hpp"
#include "voice_hotkey/voice_hotkey.hpp"
#include "window/window.hpp"

namespace tovrel::lib {

namespace {

// The relay's port check as the side panel asks it, for the tray: a port found lost anywhere
// also takes the panel off a page of that port. Empty where the program cannot tell.
relay_session::PortOwnerCheck tray_port_check(const framework::AppHandle& app,
                                              const RelayWiring& relay) {
    if (!relay.port_held) return {};
    return [weak = std::weak_ptr<framework::Core>(app.core())](
               std::uint16_t port) -> std::expected<void, std::string> {
        const auto core = weak.lock();
        if (!core) return std::unexpected("the program is ending");
        return window::relay_port_held(framework::AppHandle(core), port);
    };
}

}  // namespace

RelayWiring relay_wiring(const SetupInputs& inputs) {
    RelayWiring relay;
    // The sidecar's configuration, resolved in setup, keeps the default port.
    relay.session =
        std::make_shared<relay_session::RelaySessionRecord>(sidecar::SidecarConfig{}.port);
    relay.published = std::make_shared<PublishedState>();
    if (inputs.socket_owners) {
        relay.port_held = [owners = inputs.socket_owners, published = relay.published](
                              std::uint16_t port) -> std::expected<void, std::string> {
            const auto state = published->get();
            if (!state) return std::unexpected("the program is ending");
            return platform::port_held_by_group(*owners, port,
                                                state->sidecar_state.process_group());
        };
    }
    return relay;
}

std::shared_ptr<AppState> PublishedState::get() const {
    std::lock_guard lock(mutex_);
    return state_.lock();
}

void PublishedState::set(const std::shared_ptr<AppState>& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

window::WindowEnv side_panel_env(const SetupInputs& inputs, const RelayWiring& relay) {
    window::WindowEnv panel;
    panel.relay_session = relay.session;
    panel.relay_port_held = relay.port_held;
    if (inputs.facts) {
        panel.data_root = sidecar::app_data_root(*inputs.facts);
        panel.ui_languages = inputs.facts->ui_languages();
    }
    panel.clock = inputs.clock;
    panel.effects = inputs.window_effects;
    panel.automation = inputs.ui_automation;
    panel.tracking_thread = true;
    panel.host_disclosure = [](const framework::AppHandle& a) { return host_disclosure(a); };
    panel.spawn = [pool = inputs.pool](std::function<void()> task) {
        pool->spawn(std::move(task));
    };
    panel.desktop = inputs.desktop;
    panel.spawn_blocking = [pool = inputs.pool](std::function<void()> task) {
        pool->spawn_blocking(std::move(task));
    };
    return panel;
}

namespace {

// The power monitor's way to the sidecar: SYSTEM_WAKE through the outbox; the monitor logs a
// failure itself.
std::function<std::expected<void, std::string>()> wake_sender(Outbox outbox) {
    return [outbox = std::move(outbox)]() -> std::expected<void, std::string> {
        auto sent = outbox.send(ipc::command::SystemWake{}, std::nullopt);
        if (!sent) return std::unexpected(sent.error().display());
        return {};
    };
}

// The overlay's stop button: ends any session and cancels the agent's run.
void end_computer_use_on_stop(const std::shared_ptr<AppState>& state, const SidecarHost& host,
                              const std::optional<std::string>& session_id) {
    LOG_INFO(kLogTarget,
             "Computer-use stop requested by user; ending session and sending global CANCEL_RUN",
             log::debug("thread_id", session_id));
    computer_use::end_session(*state->computer_use_controller, std::nullopt);
    // Called from the overlay's thread, which must not wait for `sidecar_state`.
    host.pool->spawn_blocking([outbox = Outbox(state, host)] {
        (void)outbox.send(ipc::command::CancelRun{std::nullopt});
    });
}

}  // namespace

namespace {

// Where the sidecar and its relay are, and what a launch asking for the installed version
// condemns first.
sidecar::SidecarConfig resolve_config(framework::AppHandle& app, const SetupInputs& inputs) {
    std::optional<std::filesystem::path> resources;
    if (auto dir = app.resource_dir()) resources = std::move(*dir);
    sidecar::SidecarConfig config = resolve_sidecar_paths(*inputs.facts, resources);
    config.group_guard = inputs.guardian;

    if (has_use_installed_version_flag(inputs.args)) {
        const auto choice = sidecar_overlay::condemn_for_installed_version(
            *inputs.files, config.data_dir, inputs.clock->wall_now());
        LOG_WARN(kLogTarget, "Launched with --use-installed-version: current publish condemned",
                 log::debug("choice", choice));
        show_installed_version_notice(app, choice);
    }

    std::optional<std::string> ui_dist;
    if (config.ui_dist) ui_dist = sidecar::path_text(*config.ui_dist);
    LOG_INFO(kLogTarget, "Resolved sidecar config", log::display("node", config.node_path),
             log::display("bundle", config.bundle_path), log::debug("ui_dist", ui_dist),
             log::display("port", config.port));
    return config;
}

// Builds the root's record and puts it where the framework's callbacks find it.
std::shared_ptr<AppState> publish_state(framework::AppHandle& app, const SetupInputs& inputs,
                                        const RelayWiring& relay,
                                        const sidecar::SidecarConfig& config,
                                        const SidecarHost& host) {
    auto state = std::make_shared<AppState>(config, *inputs.pool, *inputs.clock,
                                            computer_use::DesktopPorts{inputs.input, inputs.screen},
                                            relay.session);
    state->tabs = new_agent_tabs(state, host);
    // Registered before the state is published: whatever finds the state (a later launch asking
    // for the installed version, the tray's restart) also finds how to start the sidecar.
    app.manage(host);
    {
        auto& slot = app.state<AppStateSlot>();
        std::lock_guard lock(slot.mutex);
        slot.state = state;
        slot.host_disclosure = config.host_disclosure;
    }
    relay.published->set(state);

    // The overlay lives inside the state, so its handler holds the state weakly; the slot keeps
    // the state alive for the whole process.
    auto on_stop = [weak = std::weak_ptr<AppState>(state),
                    host](std::optional<std::string> session) {
        if (auto held = weak.lock()) end_computer_use_on_stop(held, host, session);
    };
    computer_use_overlay::set_stop_handler(
        *state->computer_use_controller->overlay,
        std::make_shared<computer_use_overlay::StopHandler>(std::move(on_stop)));
    computer_use_overlay::set_overlay_thread_starter(*state->computer_use_controller->overlay,
                                                     inputs.overlay_starter);
    return state;
}

std::shared_ptr<tray::Tray> create_tray(framework::AppHandle& app, const SetupInputs& inputs,
                                        const std::shared_ptr<AppState>& state,
                                        const SidecarHost& host, const RelayWiring& relay) {
    tray::TrayPorts tray_ports{
        inputs.theme ? inputs.theme : std::make_shared<framework::ToolkitThemePort>(app.backend()),
        inputs.net_info, inputs.clock, app_log_dir(*inputs.facts), inputs.read_files};
    tray_ports.power_settings = inputs.power_settings;
    tray_ports.home_hub = std::make_shared<power::HomeHubPower>(power::PowerEnvironment{
        inputs.files, sidecar::app_data_root(*inputs.facts), inputs.sleep_hold});
    tray_ports.relay_port_held = tray_port_check(app, relay);
    tray_ports.pool = inputs.pool;
    tray::TraySinks tray_sinks;
    tray_sinks.quit = [host, state](const framework::AppHandle& a) { quit_app(a, state, host); };
    tray_sinks.restart_server = [host, state](const framework::AppHandle& a) {
        restart_server(a, state, host);
    };
    tray_sinks.use_installed_version = [host, state](const framework::AppHandle& a) {
        restart_server_with_installed_version(a, state, host);
    };
    tray_sinks.toggle_sidebar = [](const framework::AppHandle& a, std::uint16_t relay_port) {
        (void)window::toggle_sidebar(a, relay_port);
    };
    tray_sinks.check_updates = [](const framework::AppHandle& a) {
        updater::spawn_manual_check(a);
    };
    const auto tray =
        std::make_shared<tray::Tray>(std::move(tray_ports), relay.session, std::move(tray_sinks));
    app.manage(tray::ManagedTray{tray});
    tray->create(app);
    return tray;
}

void start_dictation(framework::AppHandle& app, const SetupInputs& inputs, const AppState& state) {
    // The page is reached through a weak handle: dictation is the application's own state, and
    // a strong one would keep the application alive through it.
    app.manage(voice_hotkey::VoiceHotkey(
        {.key_hook = inputs.voice_key_hook,
         .clock = inputs.clock,
         .pool = inputs.pool,
         .delivery = {.input = inputs.input,
                      .clipboard = std::make_shared<framework::ClipboardPortAdapter>(
                          app.backend().clipboard()),
                      .focus = inputs.focus,
                      .permit = state.computer_use_controller->computer_use_permit,
                      .eval = [core = std::weak_ptr(app.core())](const std::string& script) {
                          if (auto held = core.lock())
                              voice_hotkey::eval_in_sidepanel(framework::AppHandle(held), script);
                      }}}));
    app.state<voice_hotkey::VoiceHotkey>().start();
}

void listen_for_shortcut_and_links(framework::AppHandle& app,
                                   const std::shared_ptr<AppState>& state) {
    auto& shortcuts = app.state<framework::Service<framework::GlobalShortcuts>>();
    if (auto registered = shortcuts->register_shortcut(
            std::string(kToggleShortcut),
            [app, state](const std::string&, framework::ShortcutState pressed) {
                on_toggle_shortcut(app, state, pressed);
            });
        !registered) {
        LOG_WARN(kLogTarget,
                 fmt::format("Failed to register Cmd+Shift+P shortcut: {}", registered.error()));
    }

    auto& links = app.state<framework::Service<framework::DeepLinks>>();
    links->on_open_url(
        [app](const std::vector<std::string>& urls) { on_deep_link_event(app, urls); });
}

}  // namespace

std::expected<void, std::string> setup_app(framework::AppHandle& app, const SetupInputs& inputs,
                                           const RelayWiring& relay) {
    SidecarHost host{inputs.facts, inputs.clock, inputs.pool, inputs.files};
    host.random = inputs.random;
    const auto spawn =
        inputs.spawn ? inputs.spawn : [pool = inputs.pool](runtime::TaskPool::Task task) {
            pool->spawn_blocking(std::move(task));
        };

    const sidecar::SidecarConfig config = resolve_config(app, inputs);
    const auto state = publish_state(app, inputs, relay, config, host);

    // The panel comes first: its web process starts loading the boot page while the tray, the
    // shortcuts and the rest are set up, and its first paint waits for none of them.
    window::show_sidepanel_on_boot_page(app, config.port);

    const auto tray = create_tray(app, inputs, state, host, relay);
    register_updater(app, inputs, state, host);
    spawn([app] { updater::scheduled_update_loop(app); });
    start_dictation(app, inputs, *state);
    listen_for_shortcut_and_links(app, state);

    spawn([app, tray] { tray->poll_relay_status(app); });
    spawn([app, state, host] { supervise_sidecar(app, state, host); });
    app.manage(power::PowerMonitor({.events = inputs.power_events,
                                    .pool = inputs.pool,
                                    .send_wake = wake_sender(Outbox(state, host))}));
    app.state<power::PowerMonitor>().start();
    return {};
}

}  // namespace tovrel::lib
