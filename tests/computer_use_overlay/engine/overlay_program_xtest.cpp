// The whole program on Xvfb with no window manager and no compositor, against a relay that
// opens computer-use sessions in #10B981: what a root capture shows, the user's stops through
// XTEST (the Stop button, Ctrl+Shift+.; injected Esc presses do not count), and one overlay
// thread across sessions.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/program_tree.hpp"
// Xlib's macros come after every header that uses their words.
#include "computer_use_overlay/engine/x_windows.hpp"
#include "support/xvfb_display.hpp"

namespace tovrel::computer_use_overlay::engine {
namespace {

using namespace std::chrono_literals;

int threads_named(pid_t pid, const std::string& name) {
    int count = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        count += std::getline(comm, line) && line == name;
    }
    return count;
}

// Each start of the overlay thread says once that its windows show in screen captures. (The
// threads that libraries start from the overlay thread inherit its name, so names do not count
// threads.)
int thread_starts(const std::string& log) {
    int count = 0;
    for (std::size_t at = 0;
         (at = log.find("windows cannot be excluded from screen capture", at)) != std::string::npos;
         ++at) {
        ++count;
    }
    return count;
}

std::vector<std::string> cancels(const std::filesystem::path& record) {
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"CANCEL_RUN\"") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

TEST(OverlayProgram, SessionsShowTheOverlayAndTheUserStopsThem) {
    testing::XvfbDisplay display({.screen = "1280x1024x24", .window_manager = false});
    ASSERT_TRUE(display.ok()) << display.error();
    ::XSetWindowBackground(display.x(), display.root(), 0x336699);
    ::XClearWindow(display.x(), display.root());
    ::XSync(display.x(), False);

    testing::ProgramTree tree(TOVREL_DESKTOP_EXE, std::filesystem::path(TOVREL_SOURCE_DIR) /
                                                      "tests/fixtures/overlay/session-relay.cjs");
    const auto control = tree.tmp / "control";
    const auto record = tree.tmp / "record";
    std::filesystem::create_directories(control);
    const pid_t pid = tree.start({{"DISPLAY", display.name()},
                                  {"OVERLAY_RELAY_CONTROL", control.string()},
                                  {"OVERLAY_RELAY_RECORD", record.string()}});
    ASSERT_TRUE(testing::eventually([&] {
        return tree.log().find("Sidecar event event=Ready") != std::string::npos;
    })) << tree.log();
    auto session = [&, n = 0]() mutable {
        std::ofstream(control / ("begin-" + std::to_string(n++))).put('\n');
        return display.wait_until(
            [&] { return testing::viewable_overlay_windows(display.x()) == 5; });
    };

    ASSERT_TRUE(session()) << tree.log();
    ::XImage* image =
        ::XGetImage(display.x(), display.root(), 0, 0, 1280, 1024, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    auto rgb = [&](int px, int py) { return XGetPixel(image, px, py) & 0xFFFFFF; };
    // Shown opaque, a pixel's colour comes back from its premultiplied bytes: ±1 per channel.
    auto near = [](unsigned long got, unsigned long want) {
        for (int shift : {0, 8, 16}) {
            const long a = static_cast<long>((got >> shift) & 0xFF);
            const long b = static_cast<long>((want >> shift) & 0xFF);
            if (std::abs(a - b) > 1) return false;
        }
        return true;
    };
    // The HUD: centred, 24 px above the bottom of the work area (the whole screen here).
    EXPECT_TRUE(near(rgb(405 + 235, 946 + 4), 0x0F172A)) << std::hex << rgb(640, 950);
    EXPECT_EQ(rgb(404, 960), 0x336699u);
    EXPECT_EQ(rgb(405 + 470, 960), 0x336699u);
    EXPECT_EQ(rgb(640, 945), 0x336699u);
    // A green line along every edge, the desktop right inside it.
    for (auto [px, py] : {std::pair{0, 512}, {1279, 512}, {640, 0}, {640, 1023}}) {
        EXPECT_TRUE(near(rgb(px, py), 0x10B981))
            << px << "," << py << ": " << std::hex << rgb(px, py);
    }
    EXPECT_EQ(rgb(8, 512), 0x336699u);
    int black = 0;
    for (int y = 0; y < 1024; ++y) {
        for (int x = 0; x < 1280; ++x) black += rgb(x, y) == 0;
    }
    EXPECT_EQ(black, 0);
    XDestroyImage(image);

    // Esc twice from XTEST is the agent's kind of input: it stops nothing. Had it stopped, the
    // HUD would be gone before the Pause click that follows, and its rim would never turn
    // amber.
    auto rim_red = [&] {
        ::XImage* one =
            ::XGetImage(display.x(), display.root(), 640, 947, 1, 1, AllPlanes, ZPixmap);
        if (one == nullptr) return 0ul;
        const unsigned long red = (XGetPixel(one, 0, 0) >> 16) & 0xFF;
        XDestroyImage(one);
        return red;
    };
    EXPECT_LT(rim_red(), 0x40u) << "the rim starts in the session's green";
    ASSERT_EQ(display.run_tool({"xdotool", "key", "Escape", "Escape"}), 0);
    ASSERT_EQ(display.run_tool({"xdotool", "mousemove", "705", "973", "click", "1"}), 0);
    ASSERT_TRUE(display.wait_until([&] { return rim_red() > 0x90; })) << tree.log();
    EXPECT_EQ(testing::viewable_overlay_windows(display.x()), 5);
    EXPECT_TRUE(cancels(record).empty());

    // The Stop button stops, once, for any thread.
    ASSERT_EQ(display.run_tool({"xdotool", "mousemove", "825", "973", "click", "1"}), 0);
    ASSERT_TRUE(display.wait_until([&] {
        return testing::viewable_overlay_windows(display.x()) == 0;
    })) << tree.log();
    ASSERT_TRUE(testing::eventually([&] { return !cancels(record).empty(); }));
    EXPECT_EQ(cancels(record), (std::vector<std::string>{R"({"type":"CANCEL_RUN"})"}));

    // The next session shows the overlay again from the same thread; the hotkey stops it.
    ASSERT_TRUE(session()) << tree.log();
    EXPECT_GE(threads_named(pid, "cu-overlay"), 1);
    EXPECT_EQ(thread_starts(tree.log()), 1);
    ASSERT_EQ(display.run_tool({"xdotool", "key", "ctrl+shift+period"}), 0);
    ASSERT_TRUE(display.wait_until([&] {
        return testing::viewable_overlay_windows(display.x()) == 0;
    })) << tree.log();
    ASSERT_TRUE(testing::eventually([&] { return cancels(record).size() == 2; }));

    // A session the relay ends hides the overlay too.
    ASSERT_TRUE(session()) << tree.log();
    std::ofstream(control / "end-0").put('\n');
    EXPECT_TRUE(
        display.wait_until([&] { return testing::viewable_overlay_windows(display.x()) == 0; }));
    EXPECT_EQ(cancels(record).size(), 2u);
    EXPECT_EQ(thread_starts(tree.log()), 1);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(testing::wait_child(pid, 12s), 0);
}

}  // namespace
}  // namespace tovrel::computer_use_overlay::engine
