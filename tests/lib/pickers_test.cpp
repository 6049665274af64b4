/*
 * Checks how the files and folders a user picks become the JSON a page receives. The functions are
 * first tested directly on paths and temporary files: the media type lookup, the base64 contents,
 * the size limit and the folder's name. The later tests run the program on simulated parts: a page
 * call opens a dialog, the test answers the dialog, and the reply is found by its callback id.
 * That order matters, since a call that opens a dialog has no answer until the dialog has one.
 */
#include "lib/setup_fixture.hpp"
#include "platform/sim/sim_system_facts.hpp"
#include "support/child_process.hpp"

namespace tovrel::lib {
namespace {

using tovrel::testing::TempDir;
using tovrel::testing::write_file;

TEST(MimeTypes, TheLowerCasedExtensionOfTheLastComponentIsLookedUp) {
    platform::sim::SimSystemFacts facts;
    // The keys are lower case and carry no dot, so photo.PNG matches only after folding, and
    // archive.tar.gz is looked up as gz, not tar.gz. A path with no extension, or one without an
    // entry here, falls back to application/octet-stream.
    facts.media_types = {{"png", "image/png"}, {"md", "text/markdown"}, {"gz", "application/gzip"}};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/d/photo.PNG", "image/png"},
        {"/d/notes.md", "text/markdown"},
        {"/d/archive.tar.gz", "application/gzip"},
        {"/d/.bashrc", "application/octet-stream"},
        {"/d/.png", "application/octet-stream"},  // a leading dot starts no extension
        {"/d/README", "application/octet-stream"},
        {"/d/file.", "application/octet-stream"},
        {"/d/blob.unknownext", "application/octet-stream"},
        {"/d/bad.\xff", "application/octet-stream"},
        {"/d.png/plain", "application/octet-stream"},
        {"/d/photo.png/", "image/png"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path, facts), type) << path;
}

TEST(PickedFiles, EachFileIsReadWholeInTheDialogsOrder) {
    const platform::sim::SimSystemFacts facts;
    TempDir dir;
    write_file(dir / "b.txt", "hello");
    // The length is given because the bytes include a NUL, where a plain literal would end. The
    // six bytes 89 50 4E 47 00 FF encode to iVBORwD/ without padding, so a read that stopped at
    // the NUL would show.
    write_file(dir / "a.PNG", std::string("\x89PNG\0\xff", 6));
    write_file(dir / "empty", "");
    write_file(dir / "bad\xff.txt", "x");
    const auto bad = dir / "bad\xff.txt";
    const auto json = picked_files({dir / "b.txt", dir / "a.PNG", dir / "empty", bad}, facts);
    ASSERT_TRUE(json) << json.error();
    const std::string base = dir.path().string();
    // The name that is not UTF-8 becomes an empty string, while its path keeps the text with
    // U+FFFD for the bad byte; the type still comes from the intact txt extension. The base path
    // is pasted in unescaped, so it must hold nothing JSON would escape.
    EXPECT_EQ(
        *json,
        R"([{"name":"b.txt","mimeType":"text/plain","data":"aGVsbG8=","path":")" + base +
            R"(/b.txt"},{"name":"a.PNG","mimeType":"image/png","data":"iVBORwD/","path":")" + base +
            R"(/a.PNG"},{"name":"empty","mimeType":"application/octet-stream","data":"","path":")" +
            base + R"(/empty"},{"name":"","mimeType":"text/plain","data":"eA==","path":")" + base +
            "/bad\xef\xbf\xbd.txt\"}]");
}

TEST(PickedFiles, AnUnreadableFileOrTooMuchContentFailsTheWholeCall) {
    const platform::sim::SimSystemFacts facts;
    TempDir dir;
    write_file(dir / "six", "123456");
    write_file(dir / "four", "1234");
    // The first file is readable, yet nothing of it is returned: one failure replaces the whole
    // list with an error naming the path that failed.
    EXPECT_EQ(picked_files({dir / "six", dir / "missing"}, facts),
              std::unexpected("Failed to read " + (dir / "missing").string() +
                              ": No such file or directory (os error 2)"));
    // The limit is on all contents together: ten bytes pass, eleven do not.
    EXPECT_TRUE(picked_files({dir / "six", dir / "four"}, facts, 10));
    // Neither file exceeds 9 alone, but 6 + 4 = 10 does. The error text is fixed and does not
    // follow the limit argument.
    EXPECT_EQ(picked_files({dir / "six", dir / "four"}, facts, 9),
              std::unexpected(std::string("Selected files are too large (limit 256 MiB)")));
    EXPECT_EQ(picked_files({dir / "six"}, facts, 5),
              std::unexpected(std::string("Selected files are too large (limit 256 MiB)")));
}

TEST(PickedFolder, TheNameIsTheLastComponentOrTheWholePathForARoot) {
    EXPECT_EQ(picked_folder("/home/user/Projects"),
              R"({"path":"/home/user/Projects","name":"Projects"})");
    // The path goes back exactly as given, slash included; only the name is taken without it.
    EXPECT_EQ(picked_folder("/home/user/Projects/"),
              R"({"path":"/home/user/Projects/","name":"Projects"})");
    EXPECT_EQ(picked_folder("/"), R"({"path":"/","name":"/"})");
    // Unlike a file's name, a folder's keeps its text with replacement characters.
    EXPECT_EQ(picked_folder("/d/caf\xe9"),
              "{\"path\":\"/d/caf\xef\xbf\xbd\",\"name\":\"caf\xef\xbf\xbd\"}");
}

struct Pickers : testing::ProgramFixture {
    // Fits only commands that answer without a dialog, because it waits for the answer before it
    // returns. The payload is inserted as raw text, so it has to be valid JSON.
    framework::sim::SimAnswer call(const std::string& command, const std::string& payload) {
        const auto id = ++next_id;
        sim->page_call("sidepanel", R"({"cmd":")" + command + R"(","callback":)" +
                                        std::to_string(id) + R"(,"payload":)" + payload + "}");
        running->settle();
        return answer(id);
    }
    /// Waits for the answer to call `id`; the picker tasks answer from a thread of their own.
    framework::sim::SimAnswer answer(std::uint64_t id) {
        // Stays default-constructed if the wait runs out: the expectation records the failure, but
        // the caller still gets a value.
        framework::sim::SimAnswer found;
        EXPECT_TRUE(tovrel::testing::eventually([&] {
            const auto answers = sim->window("sidepanel")->answers;
            for (const auto& a : answers) {
                if (a.call_id == id) {
                    found = a;
                    return true;
                }
            }
            return false;
        }));
        return found;
    }
    // The count must match exactly. False means it was not reached within ten seconds, so callers
    // assert the result before they touch the dialog.
    bool dialog_opened(std::size_t count) {
        return tovrel::testing::eventually([&] { return sim->sim_dialogs().pending() == count; },
                                           std::chrono::seconds(10));
    }
    // Raised before use, so the first id is 1.
    std::uint64_t next_id = 0;
};

TEST_F(Pickers, TheDialogsAnswerThePageWithFilesAFolderOrNothing) {
    start();
    TempDir files;
    write_file(files / "a.txt", "abc");

    // The callbacks 1 to 4 are written into the JSON below, so each ++next_id has to land on the
    // same number.
    const auto id = ++next_id;
    sim->page_call("sidepanel", R"({"cmd":"pick_files","callback":1,"payload":{"multiple":true}})");
    ASSERT_TRUE(dialog_opened(1));
    EXPECT_TRUE(sim->sim_dialogs().shown().back().multiple);
    ASSERT_TRUE(sim->sim_dialogs().answer_files(
        std::optional<std::vector<std::filesystem::path>>{{files / "a.txt"}}));
    const auto picked = answer(id);
    EXPECT_TRUE(picked.ok);
    EXPECT_EQ(picked.json, R"([{"name":"a.txt","mimeType":"text/plain","data":"YWJj","path":")" +
                               (files / "a.txt").string() + "\"}]");

    sim->page_call("sidepanel",
                   R"({"cmd":"pick_files","callback":2,"payload":{"multiple":false}})");
    ASSERT_TRUE(dialog_opened(1));
    EXPECT_FALSE(sim->sim_dialogs().shown().back().multiple);
    // With nothing chosen the page gets a success with an empty list, not an error; for a folder
    // the same case gives null.
    ASSERT_TRUE(sim->sim_dialogs().answer_files(std::nullopt));
    EXPECT_EQ(answer(++next_id), (framework::sim::SimAnswer{2, true, "[]"}));

    sim->page_call("sidepanel", R"({"cmd":"pick_folder","callback":3})");
    ASSERT_TRUE(dialog_opened(1));
    ASSERT_TRUE(sim->sim_dialogs().answer_folder(std::nullopt));
    EXPECT_EQ(answer(++next_id), (framework::sim::SimAnswer{3, true, "null"}));

    sim->page_call("sidepanel", R"({"cmd":"pick_folder","callback":4})");
    ASSERT_TRUE(dialog_opened(1));
    ASSERT_TRUE(sim->sim_dialogs().answer_folder(std::optional<std::filesystem::path>{"/srv/x"}));
    EXPECT_EQ(answer(++next_id),
              (framework::sim::SimAnswer{4, true, R"({"path":"/srv/x","name":"x"})"}));
}

TEST_F(Pickers, AMissingOrMistypedMultipleOpensNoDialog) {
    start();
    // Absent, a number and a string: 1 and "true" are not converted to a boolean, and the error
    // has to name the field.
    for (const std::string payload : {"{}", R"({"multiple":1})", R"({"multiple":"true"})"}) {
        const auto got = call("pick_files", payload);
        EXPECT_FALSE(got.ok) << payload;
        EXPECT_NE(got.json.find("multiple"), std::string::npos) << got.json;
    }
    // Looked at after all three answers have come, so a dialog opened by any of the calls would be
    // listed.
    EXPECT_TRUE(sim->sim_dialogs().shown().empty());
}

}  // namespace
}  // namespace tovrel::lib
