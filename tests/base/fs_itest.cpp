// Whole-file replacement on real files: what the new file looks like and what is refused.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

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

// A small tree below `base`: files in folders at several depths, and a file at the top.
void make_tree(const std::filesystem::path& base) {
    for (const char* folder : {"a/b/c", "a/d"}) std::filesystem::create_directories(base / folder);
    for (const auto& [name, bytes] :
         std::vector<std::pair<const char*, std::string>>{{"a/x", "1"},
                                                          {"a/b/y", "22"},
                                                          {"a/b/c/z", "333"},
                                                          {"a/d/w", "4444"},
                                                          {"e", "55555"}}) {
        tovrel::testing::write_file(base / name, bytes);
    }
}

std::string shown(const std::expected<StatInfo, std::error_code>& info) {
    if (!info) return "error " + info.error().message();
    return (info->regular     ? "file "
            : info->directory ? "folder "
            : info->link      ? "link "
                              : "other ") +
           std::to_string(info->size);
}

// Every name answered as the one-name lookup answers it, in the order asked, whatever the order
// of the walk: names in folders visited before and after, faults of every kind among them.
TEST(StatAllBeneath, AnswersEachNameAsTheSingleLookupDoes) {
    TempDir dir;
    make_tree(dir / "base");
    const std::vector<std::string> names = {
        "a/b/c/z", "a/x",  "e", "a/b/y", "a/d/w",     "a/b/nope", "a/x/under-a-file",
        "a/../e",  "a//x", "",  "a/b",   "missing/q", "a/d/w/",   "a/b/c/z"};
    const auto all = stat_all_beneath(dir / "base", names);
    ASSERT_EQ(all.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(shown(all[i]), shown(stat_beneath(dir / "base", names[i]))) << names[i];
    }
    EXPECT_EQ(shown(all[0]), "file 3");
    EXPECT_EQ(shown(all[4]), "file 4");
    const auto missing_base = stat_all_beneath(dir / "nothing", names);
    for (const auto& info : missing_base) EXPECT_EQ(shown(info), "error No such file or directory");
}

TEST(StatAllBeneath, RefusesALinkAtEachLevelWhileOtherFoldersAreHeld) {
    // Each row puts a link to an equal copy where a folder or file was, so that following it
    // would pass; the names below it fail as linked and the others keep their answers.
    struct Row {
        const char* part;
        std::vector<std::string> expected;  // for the names below, in order
    };
    const std::vector<std::string> names = {"a/x", "a/b/y", "a/b/c/z", "a/d/w", "e"};
    const std::string looped = "error Too many levels of symbolic links";
    const std::vector<Row> rows = {
        {"", {looped, looped, looped, looped, looped}},
        {"a", {looped, looped, looped, looped, "file 5"}},
        {"a/b", {"file 1", looped, looped, "file 4", "file 5"}},
        {"a/b/c", {"file 1", "file 2", looped, "file 4", "file 5"}},
        {"a/b/c/z", {"file 1", "file 2", "link", "file 4", "file 5"}},
        {"a/d", {"file 1", "file 2", "file 3", looped, "file 5"}},
    };
    for (const auto& row : rows) {
        TempDir dir;
        make_tree(dir / "real");
        std::filesystem::copy(dir / "real", dir / "base", std::filesystem::copy_options::recursive);
        const bool whole = std::string_view(row.part).empty();
        const auto part = whole ? dir / "base" : dir / "base" / row.part;
        std::filesystem::remove_all(part);
        std::filesystem::create_symlink(whole ? dir / "real" : dir / "real" / row.part, part);
        const auto all = stat_all_beneath(dir / "base", names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string got = shown(all[i]);
            EXPECT_EQ(got.substr(0, row.expected[i].size()), row.expected[i])
                << row.part << ": " << names[i];
            EXPECT_EQ(got, shown(stat_beneath(dir / "base", names[i])))
                << row.part << ": " << names[i];
        }
    }
}

}  // namespace
}  // namespace tovrel::fs
