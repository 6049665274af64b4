#pragma once
// A framework application on the simulated backend with the launch-at-login plugin, the relay's
// session record, the tray's simulated host (theme, network, a manual clock) and the power
// module's files and sleep hold in a temporary folder. `build_tray()` builds the tray object on
// them; `create()` also builds its icon.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "framework/sim/sim_backend.hpp"
#include "framework/support.hpp"
#include "platform/sim/sim_net_info.hpp"
#include "platform/sim/sim_power_settings.hpp"
#include "platform/sim/sim_sleep_hold.hpp"
#include "platform/sim/sim_theme.hpp"
#include "power/power.hpp"
#include "relay_session/relay_session.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray.hpp"

namespace tovrel::tray::testing {

class TrayFixture : public ::testing::Test {
  protected:
    TrayFixture() {
        sim.builder.plugin(framework::plugins::dialog());
        sim.builder.plugin(framework::plugins::launch_at_login({}));
        running.emplace(framework::testing::build(std::move(sim.builder)));
    }
    ~TrayFixture() override { running.reset(); }

    void squat(std::optional<std::string> why) {
        std::lock_guard lock(squat_mutex);
        squatter = std::move(why);
    }

    /// What the event loop does with one of the relay's events: the session and the tray's
    /// status each take their part.
    void report(const ipc::IpcEvent& event) {
        (void)session->apply(event);
        (void)subject->apply_event(event);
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
        ports.home_hub = home_hub;
        ports.pool = &pool;
        ports.relay_port_held = [this](std::uint16_t) -> std::expected<void, std::string> {
            std::lock_guard lock(squat_mutex);
            if (squatter) return std::unexpected(*squatter);
            return {};
        };
        return ports;
    }
    virtual TraySinks tray_sinks() { return {}; }
    void build_tray() { subject = std::make_shared<Tray>(tray_ports(), session, tray_sinks()); }
    /// Builds the tray object first unless the test already did.
    void create() {
        if (!subject) build_tray();
        ASSERT_TRUE(
            app().run_on_main_wait([&] { subject->create(app()); }, std::chrono::seconds(10)));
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
    /// The power module's files and hold, in the temporary folder.
    std::shared_ptr<power::HomeHubPower> home_hub = std::make_shared<power::HomeHubPower>(
        power::PowerEnvironment{&platform::standard_files(), dir.path(), sleep_hold});
    std::shared_ptr<platform::sim::SimPowerSettings> power_settings =
        std::make_shared<platform::sim::SimPowerSettings>();
    framework::testing::SimApp sim;
    std::optional<framework::testing::RunningApp> running;
    /// Where the relay listens, as its events said: the configured port until READY.
    std::shared_ptr<relay_session::RelaySessionRecord> session =
        std::make_shared<relay_session::RelaySessionRecord>(3847);
    /// The tray under test, once built.
    std::shared_ptr<Tray> subject;
    std::mutex squat_mutex;
    /// Set: another process holds the relay's port, for this reason.
    std::optional<std::string> squatter;
};

}  // namespace tovrel::tray::testing
