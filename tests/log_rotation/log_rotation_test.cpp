/*
 * Drives a size-capped log that moves its live file to desktop.log.1 and shifts older archives up
 * by one number. The cases open a log over a fresh temporary folder, push bytes through the
 * `write` helper, then compare the files on disk and the size the log reports. A rotation is
 * decided before the new bytes are appended, so the triggering line lands in the new live file,
 * after the header. The failure case follows the retry threshold through two failed attempts and
 * one that succeeds.
 */
#include "log_rotation/log_rotation.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tovrel::log_rotation {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Built by the code under test, so the other cases compare against this value and only
// HeaderNamesTheNewestArchive pins its text.
const std::string kHeader = rotated_header("desktop.log");

// Throws instead of asserting, because gtest's ASSERT macros need a function that returns void;
// gtest reports the exception as a test failure.
RotatingLogFile open_log(const TempDir& dir, std::uint64_t cap, std::size_t archives) {
    auto log = open_rotating_log(dir.path(), "desktop.log", cap, archives);
    if (!log) throw std::runtime_error("open failed: " + log.error().message());
    // `*log` is an lvalue inside the result object, so the move is needed to hand the log on
    // without copying it.
    return std::move(*log);
}

// A failed ASSERT leaves only this helper, not the test that called it.
void write(RotatingLogFile& log, const std::string& bytes) {
    auto n = write_rotating(log, bytes);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // The returned count covers the caller's bytes alone, even when a header or a failure line
    // goes to disk in the same call.
    EXPECT_EQ(*n, bytes.size());
}

TEST(RotatingLog, HeaderNamesTheNewestArchive) {
    EXPECT_EQ(kHeader, "[LOG ROTATED \u2014 older entries in desktop.log.1]\n");
    // 38 bytes of fixed text, in which the em dash takes three bytes in UTF-8, plus 11 for
    // "desktop.log": 49 in all.
    EXPECT_EQ(kHeader.size(), 38u + 11u);
}

TEST(RotatingLog, RotatesBeforeTheLineThatWouldPassTheCap) {
    TempDir dir;
    auto log = open_log(dir, 100, 1);
    const std::string first(60, 'a'), second(60, 'b');
    write(log, first);
    // 60 + 60 = 120 would pass 100, so the first line is archived before this one is written.
    write(log, second);
    EXPECT_EQ(read_file(dir / "desktop.log.1"), first);
    EXPECT_EQ(read_file(dir / "desktop.log"), kHeader + second);
    // The header counts towards the size: 49 + 60 = 109, already above the cap of 100, yet the
    // write that caused the rotation does not cause a second one.
    EXPECT_EQ(log.size(), kHeader.size() + 60);
}

TEST(RotatingLog, ReachingTheCapExactlyDoesNotRotateButOneMoreByteDoes) {
    TempDir dir;
    auto log = open_log(dir, 100, 1);
    write(log, std::string(100, 'x'));
    EXPECT_FALSE(std::filesystem::exists(dir / "desktop.log.1"));
    // 100 + 0 is still not above 100, so an empty write to a full file leaves it in place; the "y"
    // below makes 101.
    write(log, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "desktop.log.1"));
    write(log, "y");
    EXPECT_EQ(read_file(dir / "desktop.log.1"), std::string(100, 'x'));
    EXPECT_EQ(read_file(dir / "desktop.log"), kHeader + "y");
}

TEST(RotatingLog, ALineLongerThanTheCapIsWrittenWhole) {
    TempDir dir;
    auto log = open_log(dir, 10, 2);
    const std::string huge(50, 'h');
    write(log, huge);  // an empty live file is never rotated
    EXPECT_EQ(read_file(dir / "desktop.log"), huge);
    write(log, "next");
    EXPECT_EQ(read_file(dir / "desktop.log.1"), huge);
    EXPECT_EQ(read_file(dir / "desktop.log"), kHeader + "next");
}

TEST(RotatingLog, ShiftsTheArchiveChainAndDropsTheOldest) {
    TempDir dir;
    write_file(dir / "desktop.log", "live");
    for (int i = 1; i <= 4; ++i)
        write_file(dir / ("desktop.log." + std::to_string(i)), "old" + std::to_string(i));
    auto log = open_log(dir, 5, 4);
    EXPECT_EQ(log.size(), 4u);  // the existing file's length counts
    // 4 + 5 = 9 passes the cap of 5. With four archives kept, "old4" is the one dropped, and no
    // fifth file may appear.
    write(log, "line!");
    EXPECT_EQ(read_file(dir / "desktop.log.1"), "live");
    EXPECT_EQ(read_file(dir / "desktop.log.2"), "old1");
    EXPECT_EQ(read_file(dir / "desktop.log.3"), "old2");
    EXPECT_EQ(read_file(dir / "desktop.log.4"), "old3");
    EXPECT_FALSE(std::filesystem::exists(dir / "desktop.log.5"));
    EXPECT_EQ(read_file(dir / "desktop.log"), kHeader + "line!");
}

TEST(RotatingLog, MissingArchivesAreSkipped) {
    TempDir dir;
    auto log = open_log(dir, 4, 4);
    write(log, "1111");
    // 4 + 4 = 8 passes the cap. No archive exists yet, so the gaps in the chain must not count as
    // errors.
    write(log, "2222");
    write(log, "3333");
    EXPECT_EQ(read_file(dir / "desktop.log.2"), "1111");
    // The header moves into the archive with the live file it opened.
    EXPECT_EQ(read_file(dir / "desktop.log.1"), kHeader + "2222");
    EXPECT_EQ(read_file(dir / "desktop.log"), kHeader + "3333");
    EXPECT_FALSE(std::filesystem::exists(dir / "desktop.log.3"));
}

TEST(RotatingLog, AFailedRotationLosesNoLineAndRetriesAfterAnEighthOfTheCap) {
    TempDir dir;
    // The oldest archive cannot be deleted while it is a folder with something in it.
    std::filesystem::create_directories(dir / "desktop.log.2" / "blocker");
    auto log = open_log(dir, 80, 2);
    write(log, std::string(70, 'a'));
    // 70 + 20 = 90 passes the cap of 80, so a rotation is tried and stops at the blocked archive.
    write(log, std::string(20, 'b'));  // rotation fails; the line still lands

    const std::string failure =
        "[log rotation failed: Directory not empty (os error 39); still appending to desktop.log "
        "and retrying]\n";
    std::string expected = std::string(70, 'a') + failure + std::string(20, 'b');
    EXPECT_EQ(read_file(dir / "desktop.log"), expected);
    EXPECT_EQ(log.size(), expected.size());
    EXPECT_EQ(log.retry_threshold(), 70u + 80 / 8);  // measured before the failure line

    // Past the threshold the next write tries again; the second failure adds no line.
    const std::uint64_t before_retry = log.size();
    // The size now includes the failure line and lies well past the threshold of 80, so this write
    // retries and sets the threshold 10 bytes beyond the size it found.
    write(log, "c");
    expected += "c";
    EXPECT_EQ(log.retry_threshold(), before_retry + 10);

    // Below the new threshold nothing is tried, even once rotation would succeed.
    std::filesystem::remove_all(dir / "desktop.log.2");
    write(log, "d");
    expected += "d";
    EXPECT_EQ(log.retry_threshold(), before_retry + 10);
    EXPECT_EQ(read_file(dir / "desktop.log"), expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "desktop.log.1"));

    // Fills the file up to the threshold exactly. A retry is due once the size is no longer below
    // it, so "g" rotates and resets the threshold to 0.
    while (log.size() < log.retry_threshold()) {
        write(log, "f");
        expected += "f";
    }
    write(log, "g");
    EXPECT_EQ(log.retry_threshold(), 0u);
    EXPECT_EQ(read_file(dir / "desktop.log"), kHeader + "g");
    EXPECT_EQ(read_file(dir / "desktop.log.1"), expected);
}

TEST(RotatingLog, OpenFailureIsReturned) {
    TempDir dir;
    write_file(dir / "not-a-folder", "x");
    // A plain file stands where the folder should be, and the system's own error code must reach
    // the caller.
    auto log = open_rotating_log(dir / "not-a-folder", "desktop.log", 100, 1);
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().value(), ENOTDIR);
}

// EXPECT_EXIT runs its statement in a child process, so ending the program there does not end the
// test run. With both arguments zero, the cap is reported first.
TEST(RotatingLogDeathTest, ZeroCapOrArchivesEndTheProgram) {
    TempDir dir;
    EXPECT_EXIT((void)open_rotating_log(dir.path(), "desktop.log", 0, 1),
                ::testing::ExitedWithCode(101), "log cap must be positive");
    EXPECT_EXIT((void)open_rotating_log(dir.path(), "desktop.log", 10, 0),
                ::testing::ExitedWithCode(101), "at least one archive is required");
    EXPECT_EXIT((void)open_rotating_log(dir.path(), "desktop.log", 0, 0),
                ::testing::ExitedWithCode(101), "log cap must be positive");
    // The arguments are checked before anything is created on disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "desktop.log"));
}

}  // namespace
}  // namespace tovrel::log_rotation
