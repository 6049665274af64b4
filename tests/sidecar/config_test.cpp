/*
 * Checks how the sidecar's files and folders are located and how its errors read. On a simulated
 * Windows machine, the search for an installed Node.js goes through a fixed list of places first,
 * and asks where only if none of them exists. The data root, the packaged Node.js, the cleaning of
 * where's output and the refusal of an over-the-air bundle are checked on their own.
 */
#include <gtest/gtest.h>

#include "platform/sim/sim_system_facts.hpp"
#include "sidecar/sidecar.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::sidecar {
namespace {

using platform::sim::SimSystemFacts;
using testing::TempDir;

TEST(SidecarError, DisplayTexts) {
    // An empty path is still a valid case: its text simply ends after the colon and the space.
    const std::pair<SidecarError, std::string_view> table[] = {
        {SidecarError::already_running(), "sidecar is already running"},
        {SidecarError::not_running(), "sidecar is not running"},
        {SidecarError::node_not_found(""), "Node.js not found at: "},
        {SidecarError::bundle_not_found("/r/server-bundle.cjs"),
         "server bundle not found at: /r/server-bundle.cjs"},
        {SidecarError::spawn_failed("no stdin"), "failed to start sidecar: no stdin"},
    };
    for (const auto& [error, text] : table) EXPECT_EQ(error.display(), text);
}

// The sidecar and the installer run in folders of their own: a relative data root would name
// a folder inside them.
TEST(SidecarPaths, DataRootFallsBackToTheCurrentFolderSpelledWholeThenTheTemporaryFolder) {
    SimSystemFacts facts;
    facts.roaming = "/home/u/.config";
    facts.cwd = std::filesystem::path("/work/run");
    facts.temp = "/tmp";
    EXPECT_EQ(app_data_root(facts), "/home/u/.config/tovrel");
    facts.roaming.reset();
    EXPECT_EQ(app_data_root(facts), "/work/run/tovrel");
    // An unreadable current folder is an error value, not an empty path; only then is the
    // temporary folder used.
    facts.cwd = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(app_data_root(facts), "/tmp/tovrel");
    // A byte that is not UTF-8 becomes U+FFFD, the three bytes EF BF BD, so the text can always be
    // logged or sent as UTF-8.
    EXPECT_EQ(path_text(std::filesystem::path("/a/\xff.cjs")), "/a/\xEF\xBF\xBD.cjs");
}

TEST(SidecarPaths, PackagedNodeUsesThePlatformsFileName) {
    TempDir dir;
    const SimSystemFacts facts;
    EXPECT_EQ(packaged_node_path(facts, dir.path()), std::nullopt);
    std::filesystem::create_directories(dir / "node");
    // An empty file is enough, since its presence is all that is looked at.
    testing::write_file(dir / "node/node.exe", "");
    EXPECT_EQ(packaged_node_path(facts, dir.path()), dir / "node/node.exe");
}

TEST(SidecarPaths, NodeCandidatesFollowTheUserFolders) {
    struct Case {
        std::map<std::string, std::string, std::less<>> env;
        std::vector<std::filesystem::path> expected;
    };
    const std::filesystem::path pf = "C:\\Program Files\\nodejs\\node.exe";
    const std::filesystem::path pf86 = "C:\\Program Files (x86)\\nodejs\\node.exe";
    // The two Program Files places come from facts of their own, so they lead in each row whatever
    // env holds. Variable names match without regard to case: "AppData" serves as APPDATA.
    const Case table[] = {
        {{}, {pf, pf86}},
        {{{"APPDATA", "C:\\U\\Roaming"}, {"LOCALAPPDATA", "C:\\U\\Local"}},
         {pf, pf86, "C:\\U\\Roaming\\nvm\\current\\node.exe",
          "C:\\U\\Local\\fnm_multishells\\default\\node.exe"}},
        // appended verbatim: a trailing backslash gives two
        {{{"AppData", "D:\\"}}, {pf, pf86, "D:\\\\nvm\\current\\node.exe"}},
        // a value that is not text only drops its own candidate
        {{{"APPDATA", "C:\\\xff"}, {"LOCALAPPDATA", "L:"}},
         {pf, pf86, "L:\\fnm_multishells\\default\\node.exe"}},
    };
    for (const auto& c : table) {
        SimSystemFacts facts;
        facts.env = c.env;
        EXPECT_EQ(node_candidates(facts), c.expected);
    }
}

// The simulated Windows candidates append their suffixes as text, so on this file system each
// is one file whose name holds the backslashes.
struct SystemNode : ::testing::Test {
    TempDir dir;
    SimSystemFacts facts;
    SystemNode() {
        facts.program_files = (dir / "pf").string();
        facts.program_files_x86 = (dir / "pf86").string();
        facts.env["APPDATA"] = (dir / "roaming").string();
        facts.env["LOCALAPPDATA"] = (dir / "local").string();
    }
    // No folder has to be made: root and suffix join into one name such as
    // roaming\nvm\current\node.exe, directly in dir.
    std::filesystem::path place(std::string_view suffix, std::string_view root) {
        std::filesystem::path p = (dir / root).string() + std::string(suffix);
        testing::write_file(p, "");
        return p;
    }
};

TEST_F(SystemNode, TheFirstExistingCandidateWinsWithoutAskingWhere) {
    const auto nvm = place("\\nvm\\current\\node.exe", "roaming");
    const auto pf = place("\\nodejs\\node.exe", "pf");
    facts.where_output["node"] = "C:\\elsewhere\\node.exe\r\n";
    // Both files exist, and the Program Files place wins because it stands earlier in the list.
    EXPECT_EQ(find_system_node(facts), pf);
    std::filesystem::remove(pf);
    EXPECT_EQ(find_system_node(facts), nvm);
    // where has an answer ready, so a count of zero shows that it is not even asked while a
    // candidate exists.
    EXPECT_EQ(facts.where_calls, 0);

    // Without APPDATA the nvm place is skipped and the fnm place is still tried.
    const auto fnm = place("\\fnm_multishells\\default\\node.exe", "local");
    facts.env.erase("APPDATA");
    EXPECT_EQ(find_system_node(facts), fnm);
}

TEST_F(SystemNode, WhereGivesItsFirstLineUnchecked) {
    facts.where_output["node"] =
        "  C:\\Program Files\\nodejs\\node.exe \r\nC:\\other\\node.exe\r\n";
    // No candidate was placed, so where decides. Its first line loses the blanks and the CR around
    // it and is returned although no such file exists here.
    EXPECT_EQ(find_system_node(facts),
              std::filesystem::path("C:\\Program Files\\nodejs\\node.exe"));
    EXPECT_EQ(facts.where_calls, 1);
    facts.where_output.clear();
    EXPECT_EQ(find_system_node(facts), std::nullopt);
}

TEST(SidecarPaths, FirstOutputLine) {
    // An empty or blank first line gives nothing; the search does not go on to the second.
    // Trimming follows Unicode, so U+3000, U+00A0 and U+2028 go as well, and an invalid byte
    // becomes U+FFFD.
    const std::pair<std::string_view, std::optional<std::string>> table[] = {
        {"C:\\a\\node.exe\r\nC:\\b\\node.exe\r\n", "C:\\a\\node.exe"},
        {"/usr/bin/node", "/usr/bin/node"},
        {" \t/x/node \u3000\n", "/x/node"},
        {"\u00a0/y/node\u2028", "/y/node"},
        {"/z/no\u200bde\n", "/z/no\u200bde"},  // a zero-width space is not white space
        {"\xff/z\n", "\uFFFD/z"},
        {"\r\n/second\n", std::nullopt},
        {"  \n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, line] : table) EXPECT_EQ(first_output_line(output), line) << output;
}

TEST(SidecarOverlay, RefusesUntilBundlesCanBeInstalled) {
    const platform::StandardFiles files;
    auto activated = sidecar_overlay::activate_sidecar_bundle_in(
        files, "/data/relay-data", std::nullopt, disclosure::HostDisclosure{"windows", {}, {}},
        std::chrono::system_clock::now());
    // The refusal is a plain reason, not a SidecarError: a start logs such a reason and goes on
    // with the packaged script.
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error(), "no sidecar bundle activated");
}

}  // namespace
}  // namespace tovrel::sidecar
