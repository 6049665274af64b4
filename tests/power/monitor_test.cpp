/*
 * Checks that the power monitor logs each wake, passes it on from the task pool and ignores going
 * to sleep. Tests inject events into a simulated port, and the monitor's send_wake counts itself
 * in at_lock, waits for the sidecar mutex and then fails. The captured log shows what happened, so
 * the tests compare whole log lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "platform/sim/sim_power_events.hpp"
#include "power/power.hpp"
#include "support/child_process.hpp"

namespace tovrel::power {
namespace {

using platform::PowerEvent;

// The monitor on simulated announcements, with a sink that stands for the sidecar: it waits
// while `sidecar` is held, as the real send waits for the sidecar's lock, and then reports that
// no sidecar runs.
class PowerMonitorTest : public ::testing::Test {
  protected:
    // The sink holds its own shared pointers, so a send still running in the pool keeps the mutex
    // and the counter alive after the fixture's members are gone.
    PowerMonitor monitor(std::shared_ptr<platform::PowerEventsPort> port) {
        return PowerMonitor({.events = std::move(port),
                             .pool = &pool,
                             .send_wake = [sidecar = sidecar, at_lock = at_lock]()
                                 -> std::expected<void, std::string> {
                                 // Counted before locking, so that a test can see a send arrive
                                 // while the mutex is still held.
                                 ++*at_lock;
                                 std::lock_guard held(*sidecar);
                                 return std::unexpected("sidecar is not running");
                             }});
    }

    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& line : capture.lines())
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }
    // Polls up to 1000 times with 5 ms between, about five seconds, because the sends log from
    // other threads.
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
    std::shared_ptr<std::mutex> sidecar = std::make_shared<std::mutex>();
    /// How many sends have come to the sidecar's lock.
    std::shared_ptr<std::atomic<int>> at_lock = std::make_shared<std::atomic<int>>(0);
};

constexpr std::string_view kWake =
    "INFO tovrel_lib::power: Power monitor: system wake detected (event=PrepareForSleep false)\n";
constexpr std::string_view kNotRunning =
    "WARN tovrel_lib::power: Power monitor: failed to send SYSTEM_WAKE: sidecar is not running\n";

TEST_F(PowerMonitorTest, EveryWakeIsReportedAndSentAndSleepIsIgnored) {
    auto monitor = this->monitor(events);
    monitor.start();
    ASSERT_TRUE(monitor.running());
    ASSERT_TRUE(events->wait_running());
    events->inject(PowerEvent::GoingToSleep);
    events->inject(PowerEvent::Woke);
    events->inject(PowerEvent::Woke);
    ASSERT_TRUE(events->wait_delivered(3));
    // Three events were delivered but only the two wakes may log this line.
    EXPECT_EQ(count(kWake), 2u);
    // No sidecar runs here, so each send fails on its own.
    EXPECT_TRUE(wait_count(kNotRunning, 2));
    monitor.stop();
    EXPECT_FALSE(monitor.running());
}

TEST_F(PowerMonitorTest, AWakeWaitsForTheSidecarWithoutHoldingUpTheNext) {
    auto monitor = this->monitor(events);
    monitor.start();
    {
        // Holding the mutex stalls both sends. Were the monitor to send on its own listening
        // thread, the second wake could not be delivered and the wait below would fail.
        std::lock_guard held(*sidecar);
        events->inject(PowerEvent::Woke);
        events->inject(PowerEvent::Woke);
        ASSERT_TRUE(events->wait_delivered(2));
        ASSERT_TRUE(wait_count(kWake, 2));
        ASSERT_TRUE(testing::eventually([&] { return at_lock->load() == 2; }));
        EXPECT_EQ(count(kNotRunning), 0u);  // both waiting behind the held lock
    }
    // The sends can finish only now that the scope has released the mutex.
    EXPECT_TRUE(wait_count(kNotRunning, 2));
}

TEST_F(PowerMonitorTest, AnUnreachableBusEndsOnlyTheMonitor) {
    // Set before the start, so that the monitor's first run already fails.
    events->fail_runs("no system bus here");
    auto monitor = this->monitor(events);
    monitor.start();
    EXPECT_TRUE(
        wait_count("WARN tovrel_lib::power: failed to connect to the system bus: no "
                   "system bus here\n",
                   1));
    monitor.stop();
    // Without a port, start() leaves the monitor stopped and logs one warning.
    auto without = this->monitor(nullptr);
    without.start();
    EXPECT_FALSE(without.running());
    EXPECT_EQ(count("WARN tovrel_lib::power: Power monitor: no sleep and wake announcements on "
                    "this system"),
              1u);
}

}  // namespace
}  // namespace tovrel::power
