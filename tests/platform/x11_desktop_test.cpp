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
    EXPECT_TRUE(linux_process_image_path(static_cast<std::uint32_t>(::getpid()))
                    .ends_with("/platform_tests"));
    EXPECT_EQ(linux_process_image_path(0), "");
    EXPECT_EQ(linux_process_image_path(0x7FFFFFF0), "");
}

TEST(WorkAreaWithin, StrutsReachOnlyTheMonitorsAlongTheirSpan) {
    // Two 1920 x 1080 monitors side by side on a 3840 x 1080 screen.
    const ScreenRect left_monitor{0, 0, 1920, 1080}, right_monitor{1920, 0, 1920, 1080};
    auto strut = [](std::array<std::uint32_t, 12> v) { return Strut(v); };
    struct Case {
        const char* name;
        ScreenRect monitor;
        std::vector<Strut> struts;
        ScreenRect want;
    };
    const Case cases[] = {
        {"no strut", left_monitor, {}, left_monitor},
        {"bottom dock across the screen",
         left_monitor,
         {strut({0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 3839})},
         {0, 0, 1920, 1040}},
        {"bottom dock on the right monitor only",
         left_monitor,
         {strut({0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 1920, 3839})},
         left_monitor},
        {"bottom dock on the right monitor only, seen from it",
         right_monitor,
         {strut({0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 1920, 3839})},
         {1920, 0, 1920, 1040}},
        {"left panel of the left monitor",
         right_monitor,
         {strut({48, 0, 0, 0, 0, 1079, 0, 0, 0, 0, 0, 0})},
         right_monitor},
        {"right panel and top bar",
         right_monitor,
         {strut({0, 60, 30, 0, 0, 0, 0, 1079, 0, 3839, 0, 0})},
         {1920, 30, 1860, 1050}},
        {"a strut that swallows the monitor",
         left_monitor,
         {strut({0, 0, 0, 1080, 0, 0, 0, 0, 0, 0, 0, 3839})},
         left_monitor},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(work_area_within(c.monitor, c.struts, 3840, 1080), c.want) << c.name;
    }
}

}  // namespace
}  // namespace tovrel::platform::linux_os
