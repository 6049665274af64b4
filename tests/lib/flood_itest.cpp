// The real program against a relay that stops reading its input and then floods the program
// with computer-use actions: every answer waits for room that never comes.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>

#include "base/runtime.hpp"
#include "support/program_tree.hpp"

namespace tovrel::lib {
namespace {

using namespace std::chrono_literals;

TEST(RelayFlood, ActionsFromARelayThatStoppedReadingHoldABoundedNumberOfThreads) {
    tovrel::testing::ProgramTree tree(
        TOVREL_DESKTOP_EXE,
        std::filesystem::path(TOVREL_SOURCE_DIR) / "tests/fixtures/sidecar/test-sidecar.cjs");
    const auto go = tree.tmp / "go";
    const pid_t pid = tree.start({{"TEST_SIDECAR_MODE", "action-flood"},
                                  {"TEST_SIDECAR_FLOOD", "5000"},
                                  {"TEST_SIDECAR_GO", go.string()}});
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        return tree.log().find("Sidecar event event=Ready") != std::string::npos;
    })) << tree.log();
    // The program's own threads with the run started: everything but the blocking work.
    const int fixed = tovrel::testing::thread_count(pid);

    std::ofstream(go).put('\n');
    int most = 0;
    const bool handled = tovrel::testing::eventually(
        [&] {
            most = std::max(most, tovrel::testing::thread_count(pid));
            return tree.log().find("request_id=a4999") != std::string::npos;
        },
        120s);
    most = std::max(most, tovrel::testing::thread_count(pid));
    EXPECT_TRUE(handled) << "the event loop did not take all 5,000 actions";
    EXPECT_LE(most, fixed + int(runtime::TaskPoolOptions::kDefaultBlockingThreads))
        << "fixed=" << fixed;

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(tovrel::testing::wait_child(pid, 12s), 0) << "the program did not end within 12 s";
}

}  // namespace
}  // namespace tovrel::lib
