#include <gtest/gtest.h>

#include <gio/gio.h>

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

}  // namespace
}  // namespace tovrel::power
