// The display harness against a plain Xlib client: the window manager is up, managed windows
// are found by title and class, tools reach the same display, and a missing window is reported
// as missing at the bound.

#include <gtest/gtest.h>

#include "support/xvfb_display.hpp"

namespace tovrel::testing {
namespace {

using namespace std::chrono_literals;

// A second connection, as a program under test would have.
struct Client {
    explicit Client(const std::string& display) : x(::XOpenDisplay(display.c_str())) {}
    ~Client() {
        if (x != nullptr) ::XCloseDisplay(x);
    }
    ::Window open(const char* title, const char* res_name, const char* res_class) {
        ::Window w = ::XCreateSimpleWindow(x, DefaultRootWindow(x), 10, 20, 300, 200, 0, 0, 0);
        ::XStoreName(x, w, title);
        ::XClassHint hint{const_cast<char*>(res_name), const_cast<char*>(res_class)};
        ::XSetClassHint(x, w, &hint);
        ::XMapWindow(x, w);
        ::XFlush(x);
        return w;
    }
    ::Display* x;
};

TEST(XvfbDisplay, FindsManagedWindowsByTitleOrClassAndMovesThemWithTools) {
    XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    Client client(display.name());
    ASSERT_NE(client.x, nullptr);
    const ::Window first = client.open("First window", "first", "Harness");
    const ::Window second = client.open("Second window", "second", "Harness");

    struct Case {
        WindowMatch match;
        ::Window expected;
    };
    for (const auto& [match, expected] :
         {Case{{"Second window", ""}, second}, Case{{"", "first"}, first},
          Case{{"", "Harness"}, first}, Case{{"Second window", "Harness"}, second}}) {
        auto found = display.wait_for_window(match);
        ASSERT_TRUE(found.has_value()) << match.title << "/" << match.class_name;
        EXPECT_EQ(*found, expected) << match.title << "/" << match.class_name;
    }
    EXPECT_EQ(display.title(second), "Second window");

    // openbox has framed the window and says how thick the frame is.
    EXPECT_NE(display.frame_of(first), first);
    EXPECT_TRUE(display.wait_until(
        [&] { return display.long_property(first, "_NET_FRAME_EXTENTS").size() == 4; }));

    ASSERT_EQ(display.run_tool({"xdotool", "windowmove", std::to_string(second), "400", "300"}), 0);
    EXPECT_TRUE(display.wait_until([&] {
        const auto frame = display.root_geometry(display.frame_of(second));
        return frame.x == 400 && frame.y == 300;
    }));
}

TEST(XvfbDisplay, ReportsAMissingWindowAtTheBound) {
    XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    Client client(display.name());
    client.open("Present", "present", "Harness");
    ASSERT_TRUE(display.wait_for_window({"Present", ""}).has_value());
    EXPECT_FALSE(display.wait_for_window({"Absent", ""}, 200ms).has_value());
    EXPECT_FALSE(display.wait_for_window({"Present", "other-class"}, 200ms).has_value());
}

TEST(XvfbDisplay, TwoDisplaysAtOnceAreApart) {
    XvfbDisplay one;
    XvfbDisplay two({.screen = "800x600x24", .window_manager = false});
    ASSERT_TRUE(one.ok()) << one.error();
    ASSERT_TRUE(two.ok()) << two.error();
    EXPECT_NE(one.name(), two.name());
    EXPECT_EQ(DisplayWidth(two.x(), DefaultScreen(two.x())), 800);
    EXPECT_TRUE(two.long_property(two.root(), "_NET_SUPPORTING_WM_CHECK").empty());
}

}  // namespace
}  // namespace tovrel::testing
