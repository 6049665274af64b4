#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <condition_variable>
#include <thread>

#include "base/log.hpp"
#include "lib/shared_state/app_state.hpp"
#include "lib/sidecar_fixture.hpp"
#include "platform/linux/logind_power_events.hpp"
#include "platform/linux/logind_sleep_hold.hpp"
#include "power/bus_peers.hpp"
#include "power/power.hpp"
#include "support/child_process.hpp"

namespace tovrel::power {
namespace {

using platform::linux_os::LogindSleepHold;
using testing::FakeLogind;
using testing::PrivateBus;

// The inhibitor locks fake-logind still holds, asked over the bus.
int held_locks(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        ADD_FAILURE() << error->message;
        g_clear_error(&error);
        return -1;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "ListInhibitors", nullptr, G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        ADD_FAILURE() << error->message;
        g_clear_error(&error);
        return -1;
    }
    GVariant* list = g_variant_get_child_value(reply, 0);
    const int count = static_cast<int>(g_variant_n_children(list));
    g_variant_unref(list);
    g_variant_unref(reply);
    return count;
}

TEST(LogindSleepHold, TheLockStaysOpenWhileHeldAndEndsWithTheHold) {
    PrivateBus bus;
    FakeLogind logind(bus);
    LogindSleepHold port(bus.address());

    auto hold = port.take_hold();
    ASSERT_TRUE(hold) << hold.error();
    ASSERT_TRUE(logind.wait_for("inhibit taken"));
    EXPECT_EQ(held_locks(bus.address()), 1);
    EXPECT_EQ(logind.count("inhibit released"), 0u);

    hold->reset();
    ASSERT_TRUE(logind.wait_for("inhibit released"));
    EXPECT_EQ(held_locks(bus.address()), 0);
}

TEST(LogindSleepHold, ThroughThePowerModuleEnablingTwiceTakesOneLock) {
    PrivateBus bus;
    FakeLogind logind(bus);
    const platform::StandardFiles files;
    HomeHubPower power(
        PowerEnvironment{&files, "/nonexistent", std::make_shared<LogindSleepHold>(bus.address())});
    ASSERT_TRUE(power.enable_sleep_prevention());
    ASSERT_TRUE(power.enable_sleep_prevention());
    ASSERT_TRUE(logind.wait_for("inhibit taken"));
    EXPECT_EQ(held_locks(bus.address()), 1);
    power.disable_sleep_prevention();
    ASSERT_TRUE(logind.wait_for("inhibit released"));
    EXPECT_EQ(logind.count("inhibit taken"), 1u);
}

TEST(LogindSleepHold, WithoutLogindOrABusNoHoldIsReported) {
    PrivateBus bus;  // nobody owns logind's name on it
    auto refused = LogindSleepHold(bus.address()).take_hold();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("logind refused the sleep inhibitor: "))
        << refused.error();

    auto unreachable = LogindSleepHold("unix:path=/nonexistent/bus").take_hold();
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("cannot reach the system bus: "))
        << unreachable.error();
}

TEST(LogindPowerEvents, PrepareForSleepFromLogindArrivesInOrder) {
    PrivateBus bus;
    FakeLogind logind(bus);
    platform::linux_os::LogindPowerEvents events(bus.address());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<platform::PowerEvent> seen;
    std::thread listener([&] {
        auto ran = events.run([&](platform::PowerEvent e) {
            std::lock_guard lock(mutex);
            seen.push_back(e);
            changed.notify_all();
        });
        EXPECT_TRUE(ran) << ran.error();
    });
    using platform::PowerEvent;
    // The subscription is in place once a whole round arrives in order. A round signalled before
    // it may have lost its first half, so an arrival count alone would mistake that for order.
    const auto ends_with_a_round = [&] {
        return seen.size() >= 2 && seen[seen.size() - 2] == PowerEvent::GoingToSleep &&
               seen.back() == PowerEvent::Woke;
    };
    const auto wait = [&](auto&& done, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, done);
    };
    bool subscribed = false;
    for (int i = 0; i < 50 && !subscribed; ++i) {
        ASSERT_EQ(::kill(logind.child()->id(), SIGUSR1), 0);
        subscribed = wait(ends_with_a_round, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(subscribed);
    {
        std::lock_guard lock(mutex);
        seen.clear();
    }
    // Rounds still in flight from the loop above arrive whole, so everything seen from here on
    // is rounds of going to sleep and then waking, this one's last.
    ASSERT_EQ(::kill(logind.child()->id(), SIGUSR1), 0);
    EXPECT_TRUE(wait(ends_with_a_round, std::chrono::seconds(10)));
    events.stop();
    listener.join();
    // The wait may have ended on a round still in flight from the loop above; the stop can then
    // fall between the halves of this one.
    if (seen.size() % 2 == 1 && seen.back() == PowerEvent::GoingToSleep) seen.pop_back();
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.size() % 2, 0u);
    for (std::size_t i = 0; i < seen.size(); i += 2) {
        EXPECT_EQ(seen[i], PowerEvent::GoingToSleep) << "at " << i;
        EXPECT_EQ(seen[i + 1], PowerEvent::Woke) << "at " << i + 1;
    }
}

TEST(LogindPowerEvents, AnUnreachableBusIsReportedAndAStopBeforeTheRunIsKept) {
    platform::linux_os::LogindPowerEvents unreachable("unix:path=/nonexistent/bus");
    EXPECT_FALSE(unreachable.run([](platform::PowerEvent) {}));

    PrivateBus bus;
    platform::linux_os::LogindPowerEvents events(bus.address());
    events.stop();
    EXPECT_TRUE(events.run([](platform::PowerEvent) {}));  // returns at once
}

// The whole path of a wake: fake-logind's PrepareForSleep on a private bus, the monitor thread,
// and the development relay running as the sidecar, which says on its error stream what came.
TEST(PowerMonitorOnTheBus, EachWakeReachesTheRelayAndGoingToSleepNothing) {
    using namespace std::chrono_literals;
    runtime::SystemClock clock;
    runtime::TaskPool pool;
    const platform::StandardFiles files;
    log::ScopedCapture capture;
    PrivateBus bus;
    FakeLogind logind(bus);
    ::tovrel::testing::TestSidecar relay;
    relay.config.bundle_path =
        std::filesystem::path(TOVREL_SOURCE_DIR) / "tools/dev-relay/server.cjs";
    relay.config.port = 0;
    auto state = std::make_shared<lib::AppState>(relay.config, pool, clock);
    sidecar::EventReceiver events;
    {
        auto guard = state->sidecar_state.lock();
        auto started = sidecar::start_sidecar(
            *guard, {relay.facts, pool, clock, files, ::tovrel::testing::refuse_bundles()});
        ASSERT_TRUE(started) << started.error().display();
        events = std::move(*started);
    }
    auto ready = events.recv_for(20s);
    ASSERT_TRUE(ready && std::holds_alternative<ipc::event::Ready>(*ready));

    const auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (const auto& line : capture.lines())
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    };
    constexpr std::string_view kWake =
        "INFO tovrel_lib::power: Power monitor: system wake detected (event=PrepareForSleep "
        "false)\n";
    constexpr std::string_view kReceived = "sidecar::stderr: [dev-relay] SYSTEM_WAKE received";
    const auto seen = [&](std::size_t wakes, std::chrono::milliseconds bound) {
        return ::tovrel::testing::eventually(
            [&] { return count(kWake) >= wakes && count(kReceived) >= wakes; }, bound);
    };

    // As the program sends it: under the sidecar's lock.
    PowerMonitor monitor(
        {.events = std::make_shared<platform::linux_os::LogindPowerEvents>(bus.address()),
         .pool = &pool,
         .send_wake = [state]() -> std::expected<void, std::string> {
             auto sent =
                 sidecar::send_command(*state->sidecar_state.lock(), ipc::command::SystemWake{});
             if (!sent) return std::unexpected(sent.error().display());
             return {};
         }});
    monitor.start();
    // The subscription is in place once a first wake arrives; signal until one does.
    std::size_t signals = 0;
    const auto signal = [&] {
        ASSERT_EQ(::kill(logind.child()->id(), SIGUSR1), 0);
        ASSERT_TRUE(logind.wait_for("PrepareForSleep false", ++signals));
    };
    bool subscribed = false;
    for (int i = 0; i < 50 && !subscribed; ++i) {
        signal();
        subscribed = seen(1, 200ms);
    }
    ASSERT_TRUE(subscribed);
    ASSERT_TRUE(seen(count(kWake), 10s));  // every early wake has been answered
    const std::size_t before = count(kWake);

    // Each signal is PrepareForSleep true, then false: only the false is a wake.
    signal();
    signal();
    ASSERT_TRUE(seen(before + 2, 10s));
    EXPECT_EQ(logind.count("PrepareForSleep true"), signals);
    EXPECT_EQ(count(kWake), before + 2);
    EXPECT_EQ(count(kReceived), before + 2);
    // The wake line comes before the relay's line for it.
    std::size_t first_wake = 0, first_received = 0;
    const auto lines = capture.lines();
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].find(kWake) != std::string::npos) first_wake = i;
        if (lines[i].find(kReceived) != std::string::npos) first_received = i;
    }
    EXPECT_LT(first_wake, first_received);
    EXPECT_EQ(count("failed to send SYSTEM_WAKE"), 0u);

    monitor.stop();
    sidecar::stop_sidecar(*state->sidecar_state.lock(), 5s);
}

}  // namespace
}  // namespace tovrel::power
