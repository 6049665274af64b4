/*
 * Runs the context builder on its own thread, then starts the real desktop executable as child
 * processes and judges them from outside. The Program tests give every launch the same
 * environment, whose runtime and config folders lie in one temporary directory, so all launches of
 * a test share them. What the program did is read back from its desktop.log. Each of these tests
 * waits for the first launch to log its power monitor line before it signals it or launches
 * another, and reaps the children it started with wait_child.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <regex>

#include "base/text.hpp"
#include "lib/lib.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::lib {
namespace {

using tovrel::testing::read_file;
using tovrel::testing::TempDir;

TEST(ContextThread, RunsTheBodyOnAnEightMebibyteStackAndReturnsItsContext) {
    std::size_t stack = 0;
    AssetSet assets{{"/index.html", "<html>"}};
    AppContext context = build_context_on_thread(
        [&](AssetSet given) {
            // The attributes have to be read inside the body, since pthread_self names the calling
            // thread; read outside, they would describe the test's own stack. pthread_getattr_np
            // may allocate, so the attributes are destroyed after use.
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
            return generated_context(std::move(given));
        },
        assets);
    EXPECT_GE(stack, kContextThreadStack);
    // The body got its own AssetSet and moved from that, so the original is still whole here to
    // compare with.
    EXPECT_EQ(context.framework.assets, assets);
    ASSERT_TRUE(context.framework.access_check);
}

TEST(ContextThreadDeathTest, AFailingBodyEndsTheProgramWithCode101) {
    // EXPECT_EXIT runs the statement in a child process, so the exit with 101 does not end the
    // test run. The message is matched against the child's stderr and must carry the text of the
    // thrown exception.
    EXPECT_EXIT(build_context_on_thread(
                    [](AssetSet) -> AppContext { throw std::runtime_error("bad pattern"); }, {}),
                ::testing::ExitedWithCode(101),
                "the generated context failed during creation: bad pattern");
}

// The real program, started twice in a private folder.
class Program : public ::testing::Test {
  protected:
    TempDir tmp;
    // Uses tmp in its initializer, so it must stay declared after it: members are initialised in
    // declaration order.
    std::map<std::string, std::string> env{{"TOVREL_BACKEND", "sim"},
                                           {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                                           {"XDG_CONFIG_HOME", (tmp / "cfg").string()},
                                           {"TOVREL_LOG", ""}};
    Program() {
        std::filesystem::create_directories(tmp / "run");
        // Leaves mode 0700, which the XDG rules ask of a runtime directory.
        std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
    }
    std::string log() const { return read_file(tmp / "cfg" / "tovrel" / "desktop.log"); }

    pid_t start_first() {
        const pid_t pid = tovrel::testing::spawn_child(TOVREL_DESKTOP_EXE, {{}, env, std::nullopt});
        // An EXPECT, not an ASSERT: ASSERT can't be used in a function that returns a value, and
        // the caller needs the pid even when the wait fails.
        EXPECT_TRUE(tovrel::testing::eventually([&] {
            return log().find("Power monitor: ") != std::string::npos;
        })) << log();
        return pid;
    }
};

TEST_F(Program, RunsItsLoopAndExitsCleanlyOnSigint) {
    const pid_t pid = start_first();
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    // The same stop passed on by a wrapper as well: the exit is asked for and logged once,
    // for whichever of the two came first.
    (void)::kill(pid, SIGTERM);
    EXPECT_EQ(tovrel::testing::wait_child(pid), 0);
    EXPECT_EQ(read_file(tmp / "cfg" / "tovrel" / "debug-started.txt"),
              "Log dir: " + (tmp / "cfg" / "tovrel").string() + "\n");
    // Read only after the child has ended, so the checks below all see the same, finished log.
    const std::string text = log();
    // The pieces must appear in this order with any lines between them: [\s\S]* also crosses line
    // ends, which a dot does not. Signal 2 is SIGINT and 15 is SIGTERM.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO tovrel_lib: "
                         "Tovrel Desktop starting log_dir=[^\n]*\n"
                         "[\\s\\S]*INFO tovrel_lib: Resolved sidecar config [^\n]*\n"
                         "[\\s\\S]*INFO tovrel_lib: Exit signal received signal=(2|15)\n"
                         "[\\s\\S]*INFO tovrel_lib: App exit requested \u2014 stopping sidecar "
                         "gracefully\n")))
        << text;
    // The exit request and the exit that follows it stop the sidecar once.
    EXPECT_EQ(text.find("App exit requested"), text.rfind("App exit requested"));
    // First and last position agree only for a single occurrence; the regex above has already
    // ruled out that both are npos.
    EXPECT_EQ(text.find("Exit signal received"), text.rfind("Exit signal received")) << text;
}

TEST_F(Program, ASecondLaunchHandsItsArgumentsToTheFirstAndExitsZero) {
    const pid_t first = start_first();
    const pid_t second = tovrel::testing::spawn_child(
        TOVREL_DESKTOP_EXE,
        {{"tovrel://hub/install/p", "--use-installed-version"}, env, tmp.path()});
    EXPECT_EQ(tovrel::testing::wait_child(second), 0);
    EXPECT_TRUE(tovrel::testing::eventually(
        [&] { return log().find("Another instance was launched") != std::string::npos; }));
    // The link reached the hub-link handling of the running program.
    EXPECT_TRUE(tovrel::testing::eventually([&] {
        return log().find("tovrel://hub/install received \u2014 packageId=\"p\" name=None") !=
               std::string::npos;
    })) << log();
    // Arguments are bytes: the log stays UTF-8 whatever a link holds.
    const pid_t third =
        tovrel::testing::spawn_child(TOVREL_DESKTOP_EXE, {{"tovrel://x\xFF\xFE"}, env, tmp.path()});
    EXPECT_EQ(tovrel::testing::wait_child(third), 0);
    // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes one U+FFFD: two bad bytes, two
    // replacement characters.
    EXPECT_TRUE(tovrel::testing::eventually([&] {
        return log().find("Ignoring unrecognized tovrel:// URL: \"tovrel://x\uFFFD\uFFFD\"") !=
               std::string::npos;
    })) << log();
    EXPECT_TRUE(text::is_valid_utf8(log()));
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(tovrel::testing::wait_child(first), 0);
    // The second launch's arguments show up as steps of the first, the link and the flag in the
    // order they were given, after the step that shows the window.
    EXPECT_NE(log().find("INFO tovrel_lib: Another instance was launched; this one acts for it "
                         "steps=[ShowWindow, ForwardHubLink(\"tovrel://hub/install/p\"), "
                         "UseInstalledVersion]\n"),
              std::string::npos)
        << log();
}

}  // namespace
}  // namespace tovrel::lib
