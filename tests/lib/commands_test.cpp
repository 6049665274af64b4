/*
 * Checks how the build-info document is found and read, and how the side panel's information
 * commands answer. The first tests call the lookup functions directly on temporary folders,
 * covering the search order, the rules for each field and the error texts. The last one starts the
 * whole program with a simulated key hook and sends commands as the page would, then calls the
 * handler directly to get past the access table.
 */
#include "lib/setup_fixture.hpp"
#include "platform/sim/sim_key_hook.hpp"
#include "support/child_process.hpp"

namespace tovrel::lib {
namespace {

using tovrel::testing::TempDir;
using tovrel::testing::write_file;

constexpr std::string_view kNotFound =
    "build-info.json not found (neither bundled resource nor project dist/)";
constexpr std::string_view kNoName = "build-info.json is missing a non-empty \"buildName\" field";

// Creates the parent folders first, so a test can place a file anywhere under its temporary folder
// in one step.
void put(const std::filesystem::path& file, std::string_view content) {
    std::filesystem::create_directories(file.parent_path());
    write_file(file, std::string(content));
}

TEST(BuildInfo, TheDocumentDecidesTheBuildNameAndTheStamp) {
    struct Case {
        std::string document;
        std::expected<std::string, std::string> name;
        std::optional<BuildStamp> stamp;
    };
    // The two readers differ in strictness. The name must be a non-empty string or the read fails,
    // while the stamp leaves out each field that is empty or not a string and keeps the others, so
    // {"buildName":7,"buildDate":"d"} still gives a stamp with the date. Valid JSON that is not an
    // object gives an empty stamp, not a missing one.
    const auto no_name = std::unexpected(std::string(kNoName));
    const std::vector<Case> cases{
        {R"({"buildName":"2024.10.1-rc","buildDate":"2024-10-01"})", "2024.10.1-rc",
         BuildStamp{"2024.10.1-rc", "2024-10-01"}},
        {R"( {"buildName":"n","version":"1.2.3","admission":{}} )", "n", BuildStamp{"n", {}}},
        {R"({"buildName":"","buildDate":""})", no_name, BuildStamp{}},
        {R"({"buildName":7,"buildDate":"d"})", no_name, BuildStamp{{}, "d"}},
        {R"({})", no_name, BuildStamp{}},
        {R"([])", no_name, BuildStamp{}},
        {R"("just a string")", no_name, BuildStamp{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        TempDir dir;
        put(dir / "res" / "ui-dist" / "build-info.json", c.document);
        EXPECT_EQ(read_build_name(dir / "res", dir / "cwd"), c.name);
        EXPECT_EQ(read_build_stamp_from(dir / "res", dir / "cwd"), c.stamp);
    }
}

TEST(BuildInfo, TextThatIsNotJsonFailsWithTheReadersPositionAndGivesNoStamp) {
    // The UTF-16 sample needs its explicit length of 8, since it contains zero bytes that would
    // otherwise end the string early.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{\"buildName\":", "build-info.json is not valid JSON: "},
        // A byte-order mark and UTF-16 are parse failures, not read failures.
        {"\xEF\xBB\xBF{\"buildName\":\"n\"}", "build-info.json is not valid JSON: "},
        {std::string("\xFF\xFE{\0\"\0}\0", 8), "build-info.json is not valid JSON: "},
    };
    for (const auto& [document, prefix] : cases) {
        TempDir dir;
        put(dir / "res" / "ui-dist" / "build-info.json", document);
        const auto name = read_build_name(dir / "res", dir.path());
        ASSERT_FALSE(name);
        EXPECT_TRUE(name.error().starts_with(prefix)) << name.error();
        EXPECT_NE(name.error().find("line 1 column"), std::string::npos) << name.error();
        // Text that cannot be parsed gives no stamp at all, unlike valid JSON without usable
        // fields, which gives an empty one.
        EXPECT_EQ(read_build_stamp_from(dir / "res", dir.path()), std::nullopt);
    }
}

TEST(BuildInfo, TheResourceFileComesFirstThenDistFoldersUpToSixLevels) {
    TempDir dir;
    const auto deep = dir / "proj" / "app" / "src";
    std::filesystem::create_directories(deep);
    EXPECT_EQ(find_build_info(dir / "res", deep), std::nullopt);
    EXPECT_EQ(read_build_name(dir / "res", deep), std::unexpected(std::string(kNotFound)));

    put(dir / "proj" / "dist" / "build-info.json", R"({"buildName":"dev"})");
    // The search climbs from the start folder: src and app have no dist, so the one in proj is
    // used. A file in the resource folder wins over it, and a dist nearer to the start wins over
    // one further up.
    EXPECT_EQ(read_build_name(std::nullopt, deep), "dev");
    put(dir / "res" / "ui-dist" / "build-info.json", R"({"buildName":"packaged"})");
    EXPECT_EQ(read_build_name(dir / "res", deep), "packaged");
    put(deep / "dist" / "build-info.json", R"({"buildName":"nearest"})");
    EXPECT_EQ(read_build_name(std::nullopt, deep), "nearest");

    // The sixth folder counts, the seventh does not.
    const auto start = dir / "a" / "b" / "c" / "d" / "e" / "f";
    // Starting at f, the six folders looked at are f, e, d, c, b and a, so the dist beside a is
    // out of reach. Starting at e, the sixth is the temporary folder itself and the file is found.
    std::filesystem::create_directories(start);
    put(dir / "dist" / "build-info.json", R"({"buildName":"far"})");
    EXPECT_EQ(find_build_info(std::nullopt, start), std::nullopt);
    EXPECT_EQ(find_build_info(std::nullopt, start.parent_path()), dir / "dist" / "build-info.json");
}

TEST(BuildInfo, ADirectoryInThePlaceOfTheFileStopsTheSearchWithAReadFailure) {
    TempDir dir;
    std::filesystem::create_directories(dir / "res" / "ui-dist" / "build-info.json");
    // This usable file must not be reached: a resource path that exists but cannot be read ends
    // the search instead of falling through. Error 21 is EISDIR on Linux.
    put(dir / "dist" / "build-info.json", R"({"buildName":"dev"})");
    const auto path = dir / "res" / "ui-dist" / "build-info.json";
    EXPECT_EQ(
        read_build_name(dir / "res", dir.path()),
        std::unexpected("Failed to read " + path.string() + ": Is a directory (os error 21)"));
    EXPECT_EQ(read_build_stamp_from(dir / "res", dir.path()), std::nullopt);
}

struct OwnCommands : testing::ProgramFixture {
    // Sends a command as the side panel's page would and returns the newest answer. The program
    // must be running, and settle() has to come first so that the answer has arrived. The name is
    // put into the JSON unescaped, so it may not contain quotes or backslashes.
    framework::sim::SimAnswer call(const std::string& command) {
        const auto id = ++next_id;
        sim->page_call("sidepanel",
                       R"({"cmd":")" + command + R"(","callback":)" + std::to_string(id) + "}");
        running->settle();
        return sim->window("sidepanel")->answers.back();
    }
    std::uint64_t next_id = 0;
};

TEST_F(OwnCommands, TheInformationCommandsAnswerAtOnceAndOtherNamesAreNotFound) {
    // The hook has to be set before start() so that the program uses it; the test keeps its own
    // pointer to make the source fail later.
    auto keys = std::make_shared<platform::sim::SimKeyHookPort>(clock);
    key_hook = keys;
    start();
    EXPECT_EQ(call("get_app_version").json, R"("0.9.826")");
    EXPECT_EQ(call("voice_hotkey_status").json,
              R"({"active":true,"supported":true,"keyLabel":"Right Control"})");
    keys->lose_source();
    ASSERT_TRUE(keys->wait_for_ended_loops(1));
    // The status is polled because the ended loop may be reported slightly later. Only "active"
    // changes; "supported" and the key label stay.
    ASSERT_TRUE(tovrel::testing::eventually([&] {
        return call("voice_hotkey_status").json ==
               R"({"active":false,"supported":true,"keyLabel":"Right Control"})";
    }));

    const auto build = call("get_app_build");
    EXPECT_FALSE(build.ok);
    EXPECT_EQ(build.json, "\"" + std::string(kNotFound) + "\"");
    // The file appears while the program runs and the next call finds it, so the earlier failure
    // was not remembered.
    put(dir / "res" / "ui-dist" / "build-info.json", R"({"buildName":"b1"})");
    const auto built = call("get_app_build");
    EXPECT_TRUE(built.ok);
    EXPECT_EQ(built.json, R"("b1")");

    // Names are compared byte for byte; the access table already refuses another case.
    const auto other_case = call("Get_App_Version");
    EXPECT_FALSE(other_case.ok);
    EXPECT_EQ(other_case.json, R"("Command Get_App_Version not allowed by ACL")");
    // Calling the handler directly skips the access table, so a false result comes from the
    // handler's own name comparison. A trailing space is enough to miss, and pick_file is not one
    // of the names it answers.
    for (const char* name : {"Get_App_Version", "get_app_version ", "pick_file"}) {
        framework::Invoke direct{
            handle(),
            name,
            nlohmann::json::object(),
            {},
            framework::InvokeResolver(handle().core(), "sidepanel", 99, name, 0)};
        EXPECT_FALSE(invoke_handler(direct)) << name;
    }
}

}  // namespace
}  // namespace tovrel::lib
