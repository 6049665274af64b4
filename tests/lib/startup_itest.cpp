/*
 * Checks which folder the log goes to and what start_logging writes, filters, protects and refuses
 * there. The folder tests call app_log_dir directly on simulated system facts. The others run
 * start_logging inside a gtest death test, and the parent then inspects what the child left under
 * a temporary root. Only files, the exit code and standard error come back from the child, so
 * facts and prepared folders must be in place before it starts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "lib/lib.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::lib {
namespace {

using platform::sim::SimSystemFacts;
using tovrel::testing::read_file;
using tovrel::testing::TempDir;

TEST(AppLogDir, FallsBackFromRoamingToCurrentToTemporaryFolder) {
    SimSystemFacts facts;
    // All three folders are set at first, and each later step takes away the one that won, so
    // every result shows the next choice in the order.
    facts.roaming = "/home/u/.config";
    facts.cwd = std::filesystem::path("/work");
    facts.temp = "/tmp";
    EXPECT_EQ(app_log_dir(facts), "/home/u/.config/tovrel");

    facts.roaming.reset();
    EXPECT_EQ(app_log_dir(facts), "/work/tovrel");

    // The current folder is an expected value, so its absence is an error code and not an empty
    // optional.
    facts.cwd = std::unexpected(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(app_log_dir(facts), "/tmp/tovrel");
}

TEST(AppLogDir, TheMissingFolderIsReportedOnceLoggingExists) {
    log::ScopedCapture capture;
    SimSystemFacts facts;
    (void)app_log_dir(facts);
    // An assertion, because the next statement indexes the first line and must not run on an empty
    // capture.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("ERROR tovrel_lib: roaming data folder lookup returned None "
                                      "\u2014 falling back to the current directory"),
              std::string::npos);
}

// start_logging installs a process-wide logger, so each run happens in a child process.
class StartLoggingTest : public ::testing::Test {
  protected:
    TempDir root;
    SimSystemFacts facts;
    // With the roaming folder at the temporary root, app_log_dir resolves to the path that dir()
    // returns, and no test writes to the real data folder.
    StartLoggingTest() { facts.roaming = root.path(); }

    std::filesystem::path dir() const { return root / "tovrel"; }

    // Logs three probes for the filter tests: a debug line of the program's own, a debug line of a
    // library, and a warning whose value contains a newline. The empty pattern accepts whatever
    // the child prints to standard error.
    void start_and_log() {
        EXPECT_EXIT(
            {
                start_logging(facts);
                LOG_DEBUG("tovrel_lib::window", "own module", log::display("n", 1));
                LOG_DEBUG("hyper::client", "library detail");
                LOG_WARN("sidecar::stderr", "relay said", log::debug("line", std::string("a\nb")));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
};

TEST_F(StartLoggingTest, WritesTheMarkerAndFormattedLinesWithTheDefaultFilter) {
    // Two runs tell overwriting from appending: the marker must hold a single line afterwards,
    // while the log must hold both runs.
    start_and_log();
    start_and_log();
    EXPECT_EQ(read_file(dir() / "debug-started.txt"), "Log dir: " + dir().string() + "\n");

    const std::string log = read_file(dir() / "desktop.log");
    // regex_match must cover the whole file, so a stray line fails the test. The level is padded
    // to five columns, hence two spaces before WARN, and the newline in the value is written as an
    // escape to keep one event on one line.
    EXPECT_TRUE(std::regex_match(
        log,
        std::regex(
            "(" +
            std::string(
                R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG tovrel_lib::window: own module n=1
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN sidecar::stderr: relay said line="a\\nb"
)") + "){2}")))
        << log;
    EXPECT_EQ(log.find("library detail"), std::string::npos);
}

TEST_F(StartLoggingTest, AValidFilterAloneDecides) {
    // The filter replaces the default and does not add to it: the library line appears, and the
    // program's own debug line is gone.
    facts.env["TOVREL_LOG"] = "hyper=debug";
    start_and_log();
    const std::string log = read_file(dir() / "desktop.log");
    EXPECT_NE(log.find("hyper::client: library detail"), std::string::npos);
    EXPECT_EQ(log.find("own module"), std::string::npos);
}

TEST_F(StartLoggingTest, AFilterThatDoesNotParseGivesTheDefault) {
    // "chatty" is not a level, so the whole setting is dropped and the result equals that of the
    // default filter.
    facts.env["TOVREL_LOG"] = "tovrel=chatty";
    start_and_log();
    const std::string log = read_file(dir() / "desktop.log");
    EXPECT_NE(log.find("own module"), std::string::npos);
    EXPECT_EQ(log.find("library detail"), std::string::npos);
}

TEST_F(StartLoggingTest, WithoutARoamingFolderLogsUnderTheCurrentDirectory) {
    facts.roaming.reset();
    facts.cwd = root.path();
    start_and_log();
    EXPECT_TRUE(std::filesystem::exists(root / "tovrel" / "desktop.log"));
}

TEST_F(StartLoggingTest, AnUnwritableLogDirectoryIsFatal) {
    // A file where the data folder must be: nothing can be created beneath it.
    tovrel::testing::write_file(root / "blocked", "");
    facts.roaming = root / "blocked";
    EXPECT_EXIT(start_logging(facts), ::testing::ExitedWithCode(101),
                "cannot open .*/blocked/tovrel/desktop.log: Not a directory \\(os error 20\\)");
}

mode_t mode_of(const std::filesystem::path& path) {
    // lstat looks at the entry itself, so a link would not pass with its target's mode. The zeroed
    // struct makes a failed call return 0, which matches none of the expected modes. The mask
    // removes the file type and keeps the permission and special bits.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(StartLoggingTest, TheFolderAndItsFilesAreMadePrivate) {
    start_and_log();
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(dir() / "desktop.log"), 0600u);
    EXPECT_EQ(mode_of(dir() / "debug-started.txt"), 0600u);

    // Left open by an earlier version: narrowed on the next start.
    ::chmod(dir().c_str(), 0755);
    ::chmod((dir() / "desktop.log").c_str(), 0644);
    ::chmod((dir() / "debug-started.txt").c_str(), 0644);
    // The mode given when opening a file applies only on creation, so existing entries need an
    // explicit change of mode to pass here.
    start_and_log();
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(dir() / "desktop.log"), 0600u);
    EXPECT_EQ(mode_of(dir() / "debug-started.txt"), 0600u);
}

TEST_F(StartLoggingTest, LinksInTheFolderAreNotFollowed) {
    std::filesystem::create_directories(dir());
    tovrel::testing::write_file(root / "victim", "precious\n");
    std::filesystem::create_symlink(root / "victim", dir() / "debug-started.txt");
    start_and_log();  // the marker is refused, and that is no reason to stop
    EXPECT_EQ(read_file(root / "victim"), "precious\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir() / "debug-started.txt"));

    // The run above created a real log file, and a link cannot be made over an existing name.
    std::filesystem::remove(dir() / "desktop.log");
    std::filesystem::create_symlink(root / "victim", dir() / "desktop.log");
    // Unlike the marker, a log file that is a link ends the program. The message is the system's
    // text for ELOOP, which open returns when told not to follow a link.
    EXPECT_EXIT(start_logging(facts), ::testing::ExitedWithCode(101),
                "cannot open .*/tovrel/desktop.log: Too many levels of symbolic links");
    EXPECT_EQ(read_file(root / "victim"), "precious\n");
}

TEST_F(StartLoggingTest, AFolderOthersOwnOrMayWriteIsRefused) {
    // The fallback is the current folder, where another user may have made `tovrel` first.
    facts.roaming.reset();
    facts.cwd = root.path();
    std::filesystem::create_directories(dir());
    ::chmod(dir().c_str(), 0777);
    EXPECT_EXIT(start_logging(facts), ::testing::ExitedWithCode(101),
                "cannot use the data folder: .*/tovrel can be written by other users \\(mode "
                "0777\\); refusing to use it");
    // Skipping leaves the test here, so without root only the check on the folder's mode has run.
    if (::geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
    constexpr uid_t kNobody = 65534;
    ::chmod(dir().c_str(), 0700);
    // The mode is back to 0700, so ownership is the only ground left for refusal.
    ASSERT_EQ(::chown(dir().c_str(), kNobody, kNobody), 0);
    EXPECT_EXIT(start_logging(facts), ::testing::ExitedWithCode(101),
                "cannot use the data folder: .*/tovrel belongs to another user \\(uid 65534");
    // The refusal comes before any log file is created. The folder therefore stays empty, which
    // the plain remove below relies on.
    EXPECT_FALSE(std::filesystem::exists(dir() / "desktop.log"));

    // A link made by another user, even to a folder of ours.
    std::filesystem::remove(dir());
    std::filesystem::create_directories(root / "mine");
    std::filesystem::create_directory_symlink(root / "mine", dir());
    // lchown changes the link itself; chown would follow it and give away the target, which must
    // stay ours for this case.
    ASSERT_EQ(::lchown(dir().c_str(), kNobody, kNobody), 0);
    EXPECT_EXIT(start_logging(facts), ::testing::ExitedWithCode(101),
                "is a symbolic link made by another user \\(uid 65534\\)");
    EXPECT_FALSE(std::filesystem::exists(root / "mine" / "desktop.log"));
}

TEST_F(StartLoggingTest, ASecondInstallationIsFatal) {
    // Both calls share one child, because the logger installed by the first must still be there
    // for the second to fail.
    EXPECT_EXIT(
        {
            start_logging(facts);
            start_logging(facts);
        },
        ::testing::ExitedWithCode(101), "Unable to install global subscriber");
}

}  // namespace
}  // namespace tovrel::lib
