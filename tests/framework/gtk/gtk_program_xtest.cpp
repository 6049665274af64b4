// The whole program on the GTK backend, on Xvfb under openbox, with the development relay on a
// port of its own: the side panel shows the boot page and then the relay's page, whose command
// calls are answered and end up in the program's log; Ctrl+Shift+P hides and shows the panel;
// one SIGINT ends it, logged once.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/program_tree.hpp"
#include "support/xvfb_display.hpp"

namespace tovrel::framework::testing {
namespace {

using namespace std::chrono_literals;
using tovrel::testing::eventually;

TEST(GtkProgram, ShowsTheRelaysPageAnswersItsCallsAndTogglesWithTheShortcut) {
    tovrel::testing::XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    const std::filesystem::path source(TOVREL_SOURCE_DIR);
    tovrel::testing::ProgramTree tree(TOVREL_DESKTOP_EXE, source / "tools/dev-relay/server.cjs");
    // The relay serves the page beside its own folder.
    std::filesystem::copy_file(source / "tools/dev-relay/sidepanel.html",
                               tree.tmp / "app" / "sidepanel.html");
    const pid_t pid = tree.start_on_display(display.name(), {{"TOVREL_DEV_RELAY_PORT", "0"}});

    const auto panel = display.wait_for_window({.title = "Tovrel", .class_name = ""}, 30s);
    ASSERT_TRUE(panel) << tree.log();
    EXPECT_TRUE(eventually([&] {
        return std::regex_search(tree.log(), std::regex("First page painted elapsed_ms=\\d+"));
    })) << tree.log();

    // The relay's page made its three calls and posted what came back, after the boot page.
    std::smatch report;
    std::string log;
    ASSERT_TRUE(eventually(
        [&] {
            log = tree.log();
            return std::regex_search(log, report, std::regex("client log: ([^\n]*)"));
        },
        60s))
        << tree.log();
    const auto created = log.find("Creating sidepanel window");
    ASSERT_NE(created, std::string::npos) << log;
    EXPECT_NE(log.find("url=app://localhost/index.html", created), std::string::npos) << log;
    EXPECT_LT(created, static_cast<std::size_t>(report.position(0)));
    const std::string answers = report[1].str();
    EXPECT_TRUE(std::regex_search(answers, std::regex(R"("get_app_version":\{"ok":"[0-9.]+")")))
        << answers;
    EXPECT_NE(
        answers.find(
            R"("plugin:dialog|open":{"error":"Command plugin:dialog|open not allowed by ACL"})"),
        std::string::npos)
        << answers;
    EXPECT_NE(answers.find(R"("plugin:image|new":{"error":"Command plugin:image|new not found"})"),
              std::string::npos)
        << answers;

    // The shortcut hides the panel (the window manager lets go of it), then brings it back.
    auto listed = [&] {
        const auto all = display.client_windows();
        return std::find(all.begin(), all.end(), *panel) != all.end();
    };
    ASSERT_EQ(display.run_tool({"xdotool", "key", "ctrl+shift+p"}), 0);
    EXPECT_TRUE(display.wait_until([&] { return !listed(); })) << tree.log();
    ASSERT_EQ(display.run_tool({"xdotool", "key", "ctrl+shift+p"}), 0);
    EXPECT_TRUE(display.wait_until([&] { return listed(); })) << tree.log();

    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(tovrel::testing::wait_child(pid), 0);
    EXPECT_EQ(tovrel::testing::occurrences(tree.log(), "Exit signal received"), 1u) << tree.log();
    EXPECT_EQ(tovrel::testing::occurrences(tree.log(), "App exit requested"), 1u) << tree.log();
}

}  // namespace
}  // namespace tovrel::framework::testing
