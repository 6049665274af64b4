// The whole program on Xvfb under openbox with a relay that reports READY at once on a port
// where nothing serves: the side panel's boot page is painted, reported painted, and stays
// painted after the relay's page failed to load, and showing the panel again retries the load.
// What the panel shows is read off the X server, as a user would see it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <map>
#include <regex>
#include <utility>

#include "support/loopback_socket.hpp"
#include "support/program_tree.hpp"
#include "support/xvfb_display.hpp"

namespace tovrel::window {
namespace {

using namespace std::chrono_literals;
using tovrel::testing::eventually;

// The boot page's own background in light mode; a blank webview is plain white.
constexpr std::uint32_t kBootBackground = 0xf8fafc;

// The relay reports READY at once on a port whose page does not load; `failed` is what the
// program logs for that, once per try.
void boot_page_stays(tovrel::testing::XvfbDisplay& display,
                     const std::map<std::string, std::string>& env, const std::string& failed) {
    const std::filesystem::path source(TOVREL_SOURCE_DIR);
    tovrel::testing::ProgramTree tree(TOVREL_DESKTOP_EXE,
                                      source / "tests/fixtures/sidecar/test-sidecar.cjs");
    const pid_t pid = tree.start_on_display(display.name(), env);

    const auto panel = display.wait_for_window({.title = "Tovrel", .class_name = ""}, 30s);
    ASSERT_TRUE(panel) << tree.log();
    ASSERT_TRUE(eventually([&] { return tree.log().find(failed) != std::string::npos; }, 60s))
        << tree.log();
    EXPECT_TRUE(eventually([&] {
        return std::regex_search(tree.log(), std::regex("First page painted elapsed_ms=\\d+"));
    })) << tree.log();

    // The boot page fills the panel: its background is most of what the window shows.
    const auto boot_page_shown = [&] {
        const auto colours = display.colours(*panel);
        std::size_t all = 0;
        for (const auto& [colour, n] : colours) all += n;
        const auto it = colours.find(kBootBackground);
        return all > 0 && it != colours.end() && it->second * 2 > all;
    };
    EXPECT_TRUE(display.wait_until(boot_page_shown, 30s)) << tree.log();

    // Hiding and showing the panel retries the relay's page once; its failure leaves the boot
    // page where it was.
    const std::string retry = "Sidepanel's last navigation failed; navigating it to http://";
    const auto count = [&](const std::string& line) {
        return tovrel::testing::occurrences(tree.log(), line);
    };
    const auto retries = count(retry);
    const auto failures = count(failed);
    ASSERT_EQ(display.run_tool({"xdotool", "key", "ctrl+shift+p"}), 0);
    const auto listed = [&] {
        const auto all = display.client_windows();
        return std::find(all.begin(), all.end(), *panel) != all.end();
    };
    ASSERT_TRUE(display.wait_until([&] { return !listed(); })) << tree.log();
    ASSERT_EQ(display.run_tool({"xdotool", "key", "ctrl+shift+p"}), 0);
    ASSERT_TRUE(display.wait_until(listed)) << tree.log();
    EXPECT_TRUE(eventually(
        [&] { return count(retry) == retries + 1 && count(failed) == failures + 1; }, 60s))
        << tree.log();
    EXPECT_TRUE(display.wait_until(boot_page_shown, 30s)) << tree.log();

    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(tovrel::testing::wait_child(pid), 0);
}

TEST(PanelBoot, TheBootPageIsPaintedAndStaysWhenTheRelaysPageCannotLoad) {
    tovrel::testing::XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    {
        // The program does not even ask: no process of the sidecar's holds the port.
        SCOPED_TRACE("nothing listens on the relay's port");
        // Bound and never listening: every connection is refused, and nobody else takes it.
        testing::LoopbackSocket refusing(testing::LoopbackSocket::Mode::BoundOnly);
        ASSERT_NE(refusing.port, 0);
        boot_page_stays(display, {{"TEST_SIDECAR_PORT", std::to_string(refusing.port)}},
                        "Not loading the relay's page into the side panel: nothing listens on "
                        "port " +
                            std::to_string(refusing.port));
    }
    {
        SCOPED_TRACE("the relay's port answers with an error");
        boot_page_stays(display, {{"TEST_SIDECAR_MODE", "serve-404"}},
                        "sidepanel navigation failed; READY or Show Sidebar will retry "
                        "status=404");
    }
}

}  // namespace
}  // namespace tovrel::window
