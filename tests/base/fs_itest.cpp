// Whole-file replacement on real files: what the new file looks like and what is refused.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::fs {
namespace {

using tovrel::testing::read_file;
using tovrel::testing::TempDir;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(ReplaceFile, TheNewFileIsTheOwnersOnlyEvenOverALeftoverTemporary) {
    TempDir dir;
    const auto target = dir / "state.json";
    const auto temp = dir / "state.json.tmp";
    const mode_t old_mask = ::umask(0);
    tovrel::testing::write_file(target, "old");
    ::chmod(target.c_str(), 0644);
    // What an earlier run left behind, readable by everyone.
    tovrel::testing::write_file(temp, "half");
    ::chmod(temp.c_str(), 0666);
    const auto replaced = replace_file(target, temp, "new");
    ::umask(old_mask);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(ReplaceFile, ASymbolicLinkAtTheTemporaryNameIsRefusedAndItsTargetUntouched) {
    TempDir dir;
    const auto target = dir / "state.json";
    const auto elsewhere = dir / "elsewhere";
    tovrel::testing::write_file(target, "old");
    tovrel::testing::write_file(elsewhere, "keep");
    std::filesystem::create_symlink(elsewhere, dir / "state.json.tmp");
    EXPECT_FALSE(replace_file(target, dir / "state.json.tmp", "new"));
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(elsewhere), "keep");
}

}  // namespace
}  // namespace tovrel::fs
