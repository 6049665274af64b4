#pragma once
// A framework application on the simulated backend with the launch-at-login plugin, the shared
// state, the tray's simulated host (theme, network, a manual clock) and the power module's files
// and sleep hold in a temporary folder. `create()` builds the tray icon.

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "base/log.hpp"
#include "framework/sim/sim_backend.hpp"
#include "framework/support.hpp"
#include "platform/sim/sim_net_info.hpp"
#include "platform/sim/sim_power_settings.hpp"
#include "platform/sim/sim_sleep_hold.hpp"
#include "platform/sim/sim_theme.hpp"
#include "power/power.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray.hpp"

namespace tovrel::tray::testing {

class TrayFixture : public ::testing::Test {
  protected:
    TrayFixture() {
        power::install_environment(
            power::PowerEnvironment{&platform::standard_files(), dir.path(), sleep_hold});
        sim.builder.plugin(framework::plugins::dialog());
        sim.builder.plugin(framework::plugins::launch_at_login({}));
        running.emplace(framework::testing::build(std::move(sim.builder)));
        state = std::make_shared<app_state::AppState>(sidecar::SidecarConfig{}, pool, clock);
    }
    ~TrayFixture() override {
        running.reset();
        power::install_environment({});
    }

    void squat(std::optional<std::string> why) {
        std::lock_guard lock(squat_mutex);
        squatter = std::move(why);
    }

    /// What the event loop does with one of the relay's events: the session and the tray's
    /// status each take their part.
    void report(const ipc::IpcEvent& event) {
        (void)state->relay_session.apply(event);
        std::lock_guard lock(state->tray_status_mutex);
        (void)apply_tray_status(state->tray_status, event);
    }
    /// The relay reports READY on `port` (HTTPS on the next one), with `secret` when given.
    void relay_ready(std::uint16_t port, std::optional<std::string> secret = std::nullopt) {
        ipc::event::Ready ready{port, static_cast<std::uint16_t>(port + 1), std::nullopt,
                                std::nullopt};
        if (secret) ready.relay_session_secret = ipc::SessionSecret(std::move(*secret));
        report(ready);
    }

    const framework::AppHandle& app() const { return running->handle(); }
    framework::sim::SimTray& tray() { return sim.sim->sim_tray(); }
    virtual TrayPorts tray_ports() {
        TrayPorts ports{theme,     net_port ? net_port : net, &clock, dir / "logs", read_files,
                        "tovrel2_"};
        ports.power_settings = power_settings;
        ports.pool = &pool;
        ports.relay_port_held = [this](std::uint16_t) -> std::expected<void, std::string> {
            std::lock_guard lock(squat_mutex);
            if (squatter) return std::unexpected(*squatter);
            return {};
        };
        return ports;
    }
    void install_ports() { install_tray_ports(app(), tray_ports()); }
    void create() {
        install_ports();
        ASSERT_TRUE(
            app().run_on_main_wait([&] { create_tray(app(), state); }, std::chrono::seconds(10)));
    }
    std::vector<framework::MenuItem> menu() { return tray().menu(); }
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& line : capture.lines())
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

    log::ScopedCapture capture;
    ::tovrel::testing::TempDir dir;
    runtime::ManualClock clock;
    runtime::TaskPool pool;
    std::shared_ptr<platform::sim::SimTheme> theme = std::make_shared<platform::sim::SimTheme>();
    std::shared_ptr<platform::sim::SimNetInfo> net = std::make_shared<platform::sim::SimNetInfo>();
    /// Given to the tray in place of `net` when set before `create()`.
    std::shared_ptr<platform::NetInfoPort> net_port;
    /// Given to the tray when set before the ports are installed.
    const platform::ReadFiles* read_files = nullptr;
    std::shared_ptr<platform::sim::SimSleepHold> sleep_hold =
        std::make_shared<platform::sim::SimSleepHold>();
    std::shared_ptr<platform::sim::SimPowerSettings> power_settings =
        std::make_shared<platform::sim::SimPowerSettings>();
    framework::testing::SimApp sim;
    std::optional<framework::testing::RunningApp> running;
    std::shared_ptr<app_state::AppState> state;
    std::mutex squat_mutex;
    /// Set: another process holds the relay's port, for this reason.
    std::optional<std::string> squatter;
};

}  // namespace tovrel::tray::testing
