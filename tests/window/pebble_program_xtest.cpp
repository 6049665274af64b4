// The whole program on Xvfb under openbox with the development relay on a port of its own, as a
// user drives it with window control words: push makes room for an xmessage window beside the
// docked panel, and for the next one the user opens; the pebble is refused until its gate opens,
// then shrinks the panel at the pointer, is stashed at the right edge, dragged with the real
// pointer to the left edge and stashed there, and restored.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "base/http.hpp"
#include "support/program_tree.hpp"
#include "support/xvfb_display.hpp"

namespace tovrel::window {
namespace {

using namespace std::chrono_literals;
using tovrel::testing::eventually;
using Rect = tovrel::testing::XvfbDisplay::Rect;

std::string text(const Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

TEST(PebbleProgram, PushThePebbleItsStashesADragAndTheRestore) {
    tovrel::testing::XvfbDisplay display({.screen = "1920x1080x24"});
    ASSERT_TRUE(display.ok()) << display.error();
    const pid_t work = tovrel::testing::spawn_child(
        "/usr/bin/xmessage",
        {{"-geometry", "300x100+500+300", "work window"}, {{"DISPLAY", display.name()}}, {}});
    const auto xmessage = display.wait_for_window({.title = "xmessage", .class_name = "Xmessage"});
    ASSERT_TRUE(xmessage);

    const std::filesystem::path source(TOVREL_SOURCE_DIR);
    tovrel::testing::ProgramTree tree(TOVREL_DESKTOP_EXE, source / "tools/dev-relay/server.cjs");
    std::filesystem::copy_file(source / "tools/dev-relay/sidepanel.html",
                               tree.tmp / "app" / "sidepanel.html");
    const pid_t pid = tree.start_on_display(display.name(), {{"TOVREL_DEV_RELAY_PORT", "0"}});
    const auto panel = display.wait_for_window({.title = "Tovrel", .class_name = ""}, 30s);
    ASSERT_TRUE(panel) << tree.log();
    std::smatch ready;
    std::string log;
    ASSERT_TRUE(eventually(
        [&] {
            log = tree.log();
            return std::regex_search(log, ready, std::regex(R"(event=Ready \{ port: (\d+))"));
        },
        30s))
        << log;
    const std::string control = "http://127.0.0.1:" + ready[1].str() + "/dev/window-control";
    auto client = http::Client::create();
    ASSERT_TRUE(client);
    const auto send = [&](const std::string& word) {
        const auto answer = client->request("POST", control, {{"content-type", "application/json"}},
                                            R"({"action":")" + word + R"("})");
        ASSERT_TRUE(answer) << word << ": " << answer.error();
        EXPECT_EQ(answer->status, 204) << word;
    };
    const auto panel_at = [&](const Rect& want) {
        Rect now;
        EXPECT_TRUE(display.wait_until([&] {
            return (now = display.root_geometry(*panel)) == want;
        })) << "panel at "
            << text(now) << ", not " << text(want) << "\n"
            << tree.log();
    };
    const Rect docked{1500, 0, 420, 1080};
    panel_at(docked);

    // The xmessage window's frame (its title bar and border included) fills the rest of the
    // work area, up to the panel's left edge.
    send("push_toggle");
    Rect frame;
    EXPECT_TRUE(display.wait_until([&] {
        return (frame = display.root_geometry(display.frame_of(*xmessage))) ==
               Rect{0, 0, 1500, 1080};
    })) << "xmessage frame at "
        << text(frame);
    // A window the user opens next takes the room once the tracking thread sees it in front.
    const pid_t next = tovrel::testing::spawn_child(
        "/usr/bin/xmessage", {{"-title", "next", "-geometry", "200x80+300+500", "next window"},
                              {{"DISPLAY", display.name()}},
                              {}});
    const auto next_window = display.wait_for_window({.title = "next", .class_name = ""});
    ASSERT_TRUE(next_window);
    EXPECT_TRUE(display.wait_until([&] {
        return (frame = display.root_geometry(display.frame_of(*next_window))) ==
               Rect{0, 0, 1500, 1080};
    })) << "next window's frame at "
        << text(frame);

    const std::string refused =
        "refusing window control pebble: the Desktop Pebble is closed to this account";
    send("pebble");
    EXPECT_TRUE(eventually([&] { return tree.log().find(refused) != std::string::npos; }))
        << tree.log();
    EXPECT_EQ(display.root_geometry(*panel), docked);

    send("pebble_gate_open");
    ASSERT_EQ(display.run_tool({"xdotool", "mousemove", "700", "400"}), 0);
    send("pebble");
    panel_at({660, 360, 80, 80});
    send("pebble_stash_right");
    panel_at({1872, 366, 48, 68});

    // Held on the tab 24 px from its left edge: at x = 10 the tab's centre is 10 from the left
    // edge, so the drop stashes it there.
    ASSERT_EQ(display.run_tool({"xdotool", "mousemove", "1896", "400", "mousedown", "1"}), 0);
    send("start_drag");
    EXPECT_TRUE(eventually([&] {
        return tree.log().find("Desktop Pebble drag started") != std::string::npos;
    })) << tree.log();
    for (const char* x : {"1400", "700", "10"}) {
        ASSERT_EQ(display.run_tool({"xdotool", "mousemove", x, "400"}), 0);
    }
    panel_at({-14, 366, 48, 68});
    ASSERT_EQ(display.run_tool({"xdotool", "mouseup", "1"}), 0);
    panel_at({0, 366, 48, 68});

    // Stashed at the edge away from the dock, the pebble gives back a floating panel of the
    // saved size; stashed at the docked edge, the docked panel.
    send("pebble_restore");
    Rect restored;
    EXPECT_TRUE(display.wait_until([&] {
        restored = display.root_geometry(*panel);
        return restored.width == 420 && restored.height == 700;
    })) << text(restored);
    send("dock_right");
    panel_at(docked);
    send("pebble");
    send("pebble_stash_right");
    panel_at({1872, 366, 48, 68});
    send("pebble_restore");
    panel_at(docked);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(tovrel::testing::wait_child(pid, 20s), 0);
    for (const pid_t xmessage_pid : {work, next}) {
        ::kill(xmessage_pid, SIGTERM);
        tovrel::testing::wait_child(xmessage_pid);
    }
}

}  // namespace
}  // namespace tovrel::window
