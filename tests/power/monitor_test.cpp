#include <gtest/gtest.h>

#include <thread>
#include "base/log.hpp"
#include "platform/sim/sim_power_events.hpp"
#include "power/power.hpp"

namespace tovrel::power {
namespace {

using platform::PowerEvent;

class PowerMonitor : public ::testing::Test {
  protected:
    PowerMonitor() {
        install_environment(
            PowerEnvironment{&platform::standard_files(), "/nonexistent", nullptr, events});
    }
    ~PowerMonitor() override { install_environment({}); }

    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& line : capture.lines())
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }
    bool wait_count(std::string_view needle, std::size_t n) const {
        for (int i = 0; i < 1000; ++i) {
            if (count(needle) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    log::ScopedCapture capture;
    std::shared_ptr<platform::sim::SimPowerEvents> events =
        std::make_shared<platform::sim::SimPowerEvents>();
    runtime::TaskPool pool;
    runtime::ManualClock clock;
    std::shared_ptr<app_state::AppState> state =
        std::make_shared<app_state::AppState>(sidecar::SidecarConfig{}, pool, clock);
};

constexpr std::string_view kWake =
    "INFO tovrel_lib::power: Power monitor: system wake detected (event=PrepareForSleep false)\n";
constexpr std::string_view kNotRunning =
    "WARN tovrel_lib::power: Power monitor: failed to send SYSTEM_WAKE: sidecar is not running\n";

TEST_F(PowerMonitor, EveryWakeIsReportedAndSentAndSleepIsIgnored) {
    auto monitor = start_power_monitor(state);
    ASSERT_TRUE(monitor.running());
    ASSERT_TRUE(events->wait_running());
    events->inject(PowerEvent::GoingToSleep);
    events->inject(PowerEvent::Woke);
    events->inject(PowerEvent::Woke);
    ASSERT_TRUE(events->wait_delivered(3));
    EXPECT_EQ(count(kWake), 2u);
    // No sidecar runs here, so each send fails on its own.
    EXPECT_TRUE(wait_count(kNotRunning, 2));
    monitor.stop();
    EXPECT_FALSE(monitor.running());
}

TEST_F(PowerMonitor, AWakeWaitsForTheSidecarLock) {
    auto monitor = start_power_monitor(state);
    {
        auto held = state->sidecar_state.lock();
        events->inject(PowerEvent::Woke);
        ASSERT_TRUE(events->wait_delivered(1));
        ASSERT_TRUE(wait_count(kWake, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(count(kNotRunning), 0u);  // still waiting behind the held lock
    }
    EXPECT_TRUE(wait_count(kNotRunning, 1));
    monitor.stop();
}

TEST_F(PowerMonitor, AnUnreachableBusEndsOnlyTheMonitor) {
    events->fail_runs("no system bus here");
    auto monitor = start_power_monitor(state);
    EXPECT_TRUE(
        wait_count("WARN tovrel_lib::power: failed to connect to the system bus: no "
                   "system bus here\n",
                   1));
    monitor.stop();
    install_environment({});
    EXPECT_FALSE(start_power_monitor(state).running());
}

}  // namespace
}  // namespace tovrel::power
