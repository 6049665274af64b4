#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "computer_use_overlay/engine/overlay_thread.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/sim/sim_backend.hpp"
#include "lib/commands/commands.hpp"
#include "lib/startup/startup.hpp"
#include "log_rotation/log_rotation.hpp"
#include "platform/linux/atspi_ui_automation.hpp"
#include "platform/linux/exit_signals.hpp"
#include "platform/linux/gnome_power_settings.hpp"
#include "platform/linux/linux_random_bytes.hpp"
#include "platform/linux/linux_socket_owners.hpp"
#include "platform/linux/linux_system_facts.hpp"
#include "platform/linux/linux_window_effects.hpp"
#include "platform/linux/logind_power_events.hpp"
#include "platform/linux/logind_sleep_hold.hpp"
#include "platform/linux/net_info.hpp"
#include "platform/linux/process.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_focus.hpp"
#include "platform/linux/x11_key_hook.hpp"
#include "platform/linux/x11_overlay_windows.hpp"
#include "platform/linux/x11_screen.hpp"
#include "platform/linux/xtest_input.hpp"

namespace tovrel::lib {

namespace {

// The logger's byte sink. The logger serialises calls, so the file needs no lock of its own.
class RotatingLogSink : public log::Sink {
  public:
    explicit RotatingLogSink(log_rotation::RotatingLogFile file) : file_(std::move(file)) {}

    std::expected<void, std::string> write(std::string_view line) override {
        if (auto written = log_rotation::write_rotating(file_, line); !written) {
            return std::unexpected(fs::error_text(written.error()));
        }
        return {};
    }

  private:
    log_rotation::RotatingLogFile file_;
};

}  // namespace

std::filesystem::path app_log_dir(const platform::SystemFacts& facts) {
    if (!facts.roaming_app_data()) {
        LOG_ERROR(kLogTarget,
                  "roaming data folder lookup returned None \u2014 falling back to the current "
                  "directory; logs will not be in the usual platform data directory");
    }
    return sidecar::app_data_root(facts);
}

std::filesystem::path start_logging(const platform::SystemFacts& facts) {
    const std::filesystem::path dir = app_log_dir(facts);

    // The log carries private text, and the folder may be one another user reached first (the
    // current folder is the fallback): only a folder of this user's that nobody else may write
    // to is used. A folder that could not be made at all is left for the log's open to report.
    if (auto private_dir = fs::ensure_private_dir(dir); !private_dir && fs::exists(dir)) {
        fatal("cannot use the data folder: " + private_dir.error());
    }
    (void)fs::write_private_file(dir / kMarkerFileName, fmt::format("Log dir: {}\n", dir.string()));

    auto file =
        log_rotation::open_rotating_log(dir, std::string(kLogFileName), kLogCapBytes, kLogArchives);
    if (!file) {
        fatal(fmt::format("cannot open {}: {}", (dir / kLogFileName).string(),
                          fs::error_text(file.error())));
    }

    auto filter = log::Filter::from_env_value(facts.env_var(kLogFilterVariable));
    if (!log::install(std::make_shared<RotatingLogSink>(std::move(*file)), std::move(filter))) {
        fatal("Unable to install global subscriber");
    }
    return dir;
}

framework::Builder configure_builder(std::unique_ptr<framework::Backend> backend,
                                     SetupInputs inputs) {
    namespace plugins = framework::plugins;
    framework::Builder builder(std::move(backend));
    builder.manage_emplace<AppStateSlot>();
    // Before setup: a hub link that a later launch hands over early waits in the panel.
    // The relay's session and its port check come first: the panel holds them from the start.
    RelayWiring relay = relay_wiring(inputs);
    builder.manage(window::make_side_panel(side_panel_env(inputs, relay)));
    builder.plugin(plugins::shell())
        .plugin(plugins::updater())
        .plugin(plugins::dialog())
        .plugin(plugins::notification())
        .plugin(plugins::global_shortcut())
        .plugin(plugins::launch_at_login({}))
        .plugin(plugins::deep_link({std::string(kDeepLinkScheme)}))
        .plugin(plugins::single_instance(std::string(kSingleInstanceName), on_second_instance));
    builder.invoke_handler(invoke_handler)
        .setup([inputs = std::move(inputs), relay = std::move(relay)](framework::AppHandle& app) {
            return setup_app(app, inputs, relay);
        });
    return builder;
}

namespace {

/// Set to "sim" to run without a display: windows, the tray and dialogs then exist only in
/// memory.
constexpr std::string_view kBackendVariable = "TOVREL_BACKEND";

// The simulated backend keeps windows in memory, while the single instance is real.
std::unique_ptr<framework::Backend> headless_backend() {
    auto backend = std::make_unique<framework::sim::SimBackend>();
    backend->set_single_instance(std::make_shared<platform::linux_os::LinuxSingleInstance>());
    if (auto exe = platform::linux_os::executable_path()) {
        backend->set_resource_dir(exe->parent_path());
    }
    return backend;
}

// Real windows on the X display, unless asked to run headless. Without a display the program
// ends with the reason rather than running unseen.
std::unique_ptr<framework::Backend> choose_backend(const platform::SystemFacts& facts,
                                                   const std::vector<std::string>& args) {
    if (facts.env_var(kBackendVariable) == "sim") {
        LOG_WARN(kLogTarget,
                 "Running on the simulated backend: no window, tray or dialog appears on screen",
                 log::display("variable", kBackendVariable));
        return headless_backend();
    }
    framework::gtk::GtkOptions options;
    options.identifier = std::string(config::kIdentifier);
    options.product_name = std::string(config::kProductName);
    if (auto exe = platform::linux_os::executable_path()) {
        options.executable = *exe;
        options.resource_dir = exe->parent_path();
    }
    options.launch_args = args;
    options.single_instance = std::make_shared<platform::linux_os::LinuxSingleInstance>();
    auto backend = framework::gtk::open_gtk_backend(std::move(options));
    if (!backend) fatal(backend.error());
    return std::move(*backend);
}

// The guardian beside the program, which cleans up after it however it ends; empty when it is
// missing (the sidecar's group is then guarded by a copy of this program, and a crash may leave
// keys down).
std::filesystem::path guardian_program(const platform::SystemFacts& facts) {
    const auto exe = facts.executable_path();
    if (!exe) return {};
    auto guardian = exe->parent_path() / "tovrel-guardian";
    if (fs::exists(guardian)) return guardian;
    LOG_WARN(kLogTarget, "The guardian program is missing",
             log::display("path", guardian.string()));
    return {};
}

// The overlay's windows and its Esc presses on the X display, as the other desktop ports use it
// whatever the backend; without a display a session runs with no overlay (a warning says so).
computer_use_overlay::OverlayThreadStarter overlay_starter(runtime::Clock& clock) {
    computer_use_overlay::engine::OverlayThreadOptions options;
    options.make_port = [] { return std::make_shared<platform::linux_os::X11OverlayWindows>(); };
    options.key_hook = std::make_shared<platform::linux_os::X11KeyHookPort>();
    return computer_use_overlay::engine::make_overlay_thread_starter(clock, std::move(options));
}

}  // namespace

void run() {
    // Before any thread or child exists: a write to a sidecar that has gone must fail, not end
    // the shell.
    process::ignore_sigpipe();
    const auto facts = std::make_shared<const platform::linux_os::LinuxSystemFacts>();
    const auto log_dir = start_logging(*facts);
    LOG_INFO(kLogTarget, "Tovrel Desktop starting", log::display("log_dir", log_dir));

    // The program's one clock, task pool and file adapters, handed to everything below. Never
    // destroyed: `run` ends with the process, and detached pool threads may still use them
    // while it exits.
    static auto* const clock = new runtime::SystemClock;
    static auto* const pool = new runtime::TaskPool;
    static const auto* const files = new platform::StandardFiles;
    static const auto* const read_files = new platform::StandardReadFiles;

    const auto args = platform::linux_os::own_launch().args;
    const auto guardian = guardian_program(*facts);
    const auto desktop = std::make_shared<platform::linux_os::X11Desktop>();
    framework::Builder builder = configure_builder(
        choose_backend(*facts, args),
        SetupInputs{
            .facts = facts,
            .args = args,
            .input = std::make_shared<platform::linux_os::XTestInput>(std::string{}, guardian),
            .clock = clock,
            .pool = pool,
            .overlay_starter = overlay_starter(*clock),
            .screen = std::make_shared<platform::linux_os::X11Screen>(),
            .window_effects = std::make_shared<platform::linux_os::LinuxWindowEffects>(),
            .random = std::make_shared<platform::linux_os::LinuxRandomBytes>(),
            .voice_key_hook = std::make_shared<platform::linux_os::X11KeyHookPort>(),
            .focus = std::make_shared<platform::linux_os::X11Focus>(),
            .net_info = std::make_shared<platform::linux_os::LinuxNetInfo>(),
            .sleep_hold = std::make_shared<platform::linux_os::LogindSleepHold>(),
            .power_events = std::make_shared<platform::linux_os::LogindPowerEvents>(),
            .power_settings = std::make_shared<platform::linux_os::GnomePowerSettings>(),
            .desktop = desktop,
            .ui_automation = std::make_shared<platform::linux_os::AtspiUiAutomation>(desktop),
            .socket_owners = std::make_shared<platform::linux_os::LinuxSocketOwners>(),
            .read_files = read_files,
            .files = files,
            .guardian = guardian});
    AppContext context = build_context_on_thread(context_thread_main, compiled_assets());
    auto app = std::move(builder).build(std::move(context.framework));
    if (!app) fatal("building the application failed: " + log::quote(app.error()));

    const framework::AppHandle handle = app->handle();
    // One stop may arrive as two signals: a terminal's Ctrl+C goes to the whole process group,
    // and wrappers (timeout, session and display runners) pass theirs on as well. The exit is
    // asked for once; it is bounded, so a later signal has nothing to hurry.
    if (!platform::linux_os::watch_exit_signals(
            [handle, requested = false](int signal_number) mutable {
                if (std::exchange(requested, true)) {
                    LOG_DEBUG(kLogTarget, "Another exit signal; the exit is already under way",
                              log::display("signal", signal_number));
                    return;
                }
                LOG_INFO(kLogTarget, "Exit signal received", log::display("signal", signal_number));
                handle.request_exit();
            })) {
        LOG_WARN(kLogTarget, "Could not watch SIGINT and SIGTERM; they end the program at once");
    }
    app->run(on_run_event);
}

}  // namespace tovrel::lib
