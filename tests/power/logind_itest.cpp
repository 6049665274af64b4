#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <condition_variable>
#include <thread>

#include "platform/linux/logind_power_events.hpp"
#include "platform/linux/logind_sleep_hold.hpp"
#include "power/bus_peers.hpp"
#include "power/power.hpp"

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
    install_environment(PowerEnvironment{&platform::standard_files(), "/nonexistent",
                                         std::make_shared<LogindSleepHold>(bus.address())});
    ASSERT_TRUE(enable_sleep_prevention());
    ASSERT_TRUE(enable_sleep_prevention());
    ASSERT_TRUE(logind.wait_for("inhibit taken"));
    EXPECT_EQ(held_locks(bus.address()), 1);
    disable_sleep_prevention();
    ASSERT_TRUE(logind.wait_for("inhibit released"));
    EXPECT_EQ(logind.count("inhibit taken"), 1u);
    install_environment({});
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
    // The subscription is in place once a first round arrives; keep signalling until it does.
    const auto signalled = [&](std::size_t n, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return seen.size() >= n; });
    };
    bool first = false;
    for (int i = 0; i < 50 && !first; ++i) {
        ASSERT_EQ(::kill(logind.child()->id(), SIGUSR1), 0);
        first = signalled(2, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(first);
    {
        std::lock_guard lock(mutex);
        seen.clear();
    }
    ASSERT_EQ(::kill(logind.child()->id(), SIGUSR1), 0);
    EXPECT_TRUE(signalled(2, std::chrono::seconds(10)));
    events.stop();
    listener.join();
    EXPECT_EQ(seen, (std::vector<platform::PowerEvent>{platform::PowerEvent::GoingToSleep,
                                                       platform::PowerEvent::Woke}));
}

TEST(LogindPowerEvents, AnUnreachableBusIsReportedAndAStopBeforeTheRunIsKept) {
    platform::linux_os::LogindPowerEvents unreachable("unix:path=/nonexistent/bus");
    EXPECT_FALSE(unreachable.run([](platform::PowerEvent) {}));

    PrivateBus bus;
    platform::linux_os::LogindPowerEvents events(bus.address());
    events.stop();
    EXPECT_TRUE(events.run([](platform::PowerEvent) {}));  // returns at once
}

}  // namespace
}  // namespace tovrel::power
