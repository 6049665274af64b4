/*
 * Host-name matching is checked from a table, and the lookup of a process's executable path
 * against the running test itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/x11_desktop.hpp"

namespace tovrel::platform::linux_os {
namespace {

TEST(SameHost, ShortAndFullNamesOfOneMachineMatch) {
    struct Case {
        std::string_view a, b;
        bool want;
    };
    // Case is ignored and a domain suffix may be missing on either side, but the first label must
    // match whole.
    const Case cases[] = {
        {"box", "box", true},
        {"Box", "box", true},
        {"box.example.org", "box", true},
        {"box", "box.local", true},
        {"boxer", "box", false},
        {"box2.example.org", "box", false},
        {"elsewhere.invalid", "box", false},
        {"", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_host(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(ProcessImagePath, ThisProcessByItsExecutableAndNothingForNoProcess) {
    // This ties the test to a binary named `platform_tests`.
    EXPECT_TRUE(linux_process_image_path(static_cast<std::uint32_t>(::getpid()))
                    .ends_with("/platform_tests"));
    EXPECT_EQ(linux_process_image_path(0), "");
    // The number lies above Linux's highest process id.
    EXPECT_EQ(linux_process_image_path(0x7FFFFFF0), "");
}

}  // namespace
}  // namespace tovrel::platform::linux_os
