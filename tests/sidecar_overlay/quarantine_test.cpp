/*
 * Checks how a publish is marked bad and how choosing the installed version condemns both
 * downloaded bundles. The sidecar half records its verdict inside its own `state.json`, while the
 * UI half appends a line to `quarantine.log` and then moves `current` to `previous` in its state
 * file. Each test lays out an `OtaFolder`, calls the function and compares the files left on disk,
 * often byte for byte. Failures are brought about with `FaultyFiles` and read back from the
 * captured log lines, since the calls report them there and carry on.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/log.hpp"
#include "bundle_fixture.hpp"
#include "platform/sim/faulty_files.hpp"

namespace tovrel::sidecar_overlay {
namespace {

using json::Value;
using platform::sim::FaultyFiles;
using platform::sim::FileOp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The last millisecond of a leap day: a slip in rounding or in the calendar would show as another
// date in the log entry.
const auto kNow = testing::at_millis(1'709'251'199'999);  // 2024-02-29T23:59:59.999Z

// The folder starts out empty and `put` creates parents as needed, so a test can also check that a
// call on an empty folder creates nothing.
struct OtaFolder {
    platform::StandardFiles disk;
    TempDir dir;
    std::filesystem::path root = dir.path();
    std::filesystem::path sidecar_state = root / "sidecar-ota" / "state.json";
    std::filesystem::path ui_state = root / "ui-ota" / "state.json";
    std::filesystem::path log = root / "ui-ota" / "quarantine.log";

    void put(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        write_file(path, text);
    }
    Value json_at(const std::filesystem::path& path) const { return Value::parse(read_file(path)); }
};

TEST(ResetBootAttempts, OnlyACountAboveZeroIsRewritten) {
    // Each text is spliced in raw, which gives a zero, a string, a float, a negative number and a
    // null. None of them is an integer above zero.
    for (const char* count : {"0", "\"2\"", "2.0", "-1", "null"}) {
        OtaFolder f;
        const std::string text = std::string(R"({"attempts":{"p":)") + count + "}}";
        f.put(f.sidecar_state, text);
        reset_boot_attempts(f.disk, f.root, "p");
        // The input is compact and a save writes indented lines, so equal bytes show that the file
        // was not rewritten, even with the same values.
        EXPECT_EQ(read_file(f.sidecar_state), text) << count;
    }
    OtaFolder f;
    f.put(f.sidecar_state,
          R"({"attempts":{"p":2,"q":5},"highWater":{"beta":1.0},"lastPollAttemptAt":7})");
    // The count of `p` drops from 2 to 0 while `q` keeps its 5. The rest of the document must
    // survive the rewrite, including `1.0`, which must not turn into `1`.
    reset_boot_attempts(f.disk, f.root, "p");
    EXPECT_EQ(read_file(f.sidecar_state),
              "{\n  \"attempts\": {\n    \"p\": 0,\n    \"q\": 5\n  },\n  \"highWater\": {\n"
              "    \"beta\": 1.0\n  },\n  \"lastPollAttemptAt\": 7\n}");
    // With no state file there is no count to reset, and the call must not create the folder
    // either.
    OtaFolder none;
    reset_boot_attempts(none.disk, none.root, "p");
    EXPECT_FALSE(std::filesystem::exists(none.root / "sidecar-ota"));
}

TEST(MarkBad, KeepsOneEntryAndClearsOnlyTheCurrentPublish) {
    struct Row {
        std::string before;
        std::string id;
        std::string after;
    };
    // In the first row `p` is already listed, so it is not added twice, and `current` stays
    // because it names `q`. In the second, a `bad` that is not an array is replaced by a fresh
    // one, and the matching `current` becomes null. In the third, the foreign entry `1` is kept,
    // `lastBad` is overwritten, and no `current` key is invented where there was none.
    const std::vector<Row> rows = {
        {R"({"bad":["p"],"current":{"publishId":"q"}})", "p",
         R"({"bad":["p"],"current":{"publishId":"q"},"lastBad":{"reason":"r","version":"p"}})"},
        {R"({"bad":"p","current":{"publishId":"p","channel":"c"}})", "p",
         R"({"bad":["p"],"current":null,"lastBad":{"reason":"r","version":"p"}})"},
        {R"({"bad":[1,"x"],"lastBad":{"reason":"old","version":"x"}})", "p",
         R"({"bad":[1,"x","p"],"lastBad":{"reason":"r","version":"p"}})"},
    };
    for (const auto& row : rows) {
        Value state = Value::parse(row.before);
        mark_bad(state, row.id, "r");
        EXPECT_EQ(state, Value::parse(row.after)) << row.before;
    }
}

TEST(InstalledVersionChoice, CondemnsBothBundlesByteForByte) {
    OtaFolder f;
    f.put(f.sidecar_state, R"({"bad":[],"current":{"publishId":"p-41","channel":"stable"}})");
    // The 16-character revision is cut to its first 12, `0123456789ab`, in the returned choice,
    // while the log entry below keeps it whole. `keep` stands for keys the function does not know
    // and must carry over.
    f.put(f.ui_state, R"({"current":{"version":"1.4.0","revision":"0123456789abcdef"},"keep":1})");
    const auto choice = condemn_for_installed_version(f.disk, f.root, kNow);
    EXPECT_EQ(choice, (InstalledVersionChoice{"p-41", "1.4.0 (0123456789ab)"}));
    EXPECT_EQ(
        log_debug(choice),
        R"x(InstalledVersionChoice { sidecar: Some("p-41"), ui: Some("1.4.0 (0123456789ab)") })x");
    EXPECT_EQ(read_file(f.sidecar_state),
              "{\n  \"bad\": [\n    \"p-41\"\n  ],\n  \"current\": null,\n  \"lastBad\": {\n"
              "    \"reason\": \"the user chose the installed version\",\n    \"version\": "
              "\"p-41\"\n  }\n}");
    EXPECT_EQ(read_file(f.log),
              R"({"at":"2024-02-29T23:59:59.999Z","reason":"the user chose the installed version",)"
              R"("revision":"0123456789abcdef","version":"1.4.0"})"
              "\n");
    // The two halves clear `current` differently: the sidecar state keeps the key with a null,
    // while here the key is gone and `previous` holds the bare version without the revision.
    EXPECT_EQ(read_file(f.ui_state), "{\n  \"keep\": 1,\n  \"previous\": \"1.4.0\"\n}");

    // A second choice finds nothing current on either side and adds nothing.
    const auto again = condemn_for_installed_version(f.disk, f.root, kNow);
    EXPECT_EQ(again, (InstalledVersionChoice{std::nullopt, std::nullopt}));
    EXPECT_EQ(log_debug(again), "InstalledVersionChoice { sidecar: None, ui: None }");
    const std::string log = read_file(f.log);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

    // Missing state files count as nothing current, and neither the two folders nor the log may
    // appear as a side effect.
    OtaFolder empty;
    EXPECT_EQ(condemn_for_installed_version(empty.disk, empty.root, kNow),
              (InstalledVersionChoice{}));
    EXPECT_TRUE(std::filesystem::is_empty(empty.root));
}

TEST(InstalledVersionChoice, TheLogIsSearchedByRevisionOrVersionAndATornLineIsEnded) {
    struct Row {
        std::string log;
        std::string current;
        bool appended;
        std::string ui;
    };
    // An entry counts as present if its revision matches, even under another version (row three).
    // In row four the versions match, but the entry has a revision and the current bundle has
    // none, so a new line is added. Lines that are not JSON or whose version is not a string are
    // passed over, and a CRLF ending does no harm. The last row shows that the cut to 12 counts
    // characters, not bytes: each one here takes two bytes.
    const std::vector<Row> rows = {
        {"", R"({"version":"2.0"})", true, "2.0"},
        {"{\"version\":\"2.0\"}\r\n", R"({"version":"2.0"})", false, "2.0"},
        {"{\"revision\":\"r9\",\"version\":\"1.0\"}\n", R"({"version":"2.0","revision":"r9"})",
         false, "2.0 (r9)"},
        {"{\"revision\":\"r9\",\"version\":\"2.0\"}\n", R"({"version":"2.0"})", true, "2.0"},
        {"not json\n{\"version\":7}\n", R"({"version":"2.0"})", true, "2.0"},
        {"",
         "{\"version\":\"3\",\"revision\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}",
         true,
         "3 (\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9)"},
    };
    for (const auto& row : rows) {
        OtaFolder f;
        f.put(f.log, row.log);
        f.put(f.ui_state, R"({"current":)" + row.current + "}");
        const auto choice = condemn_for_installed_version(f.disk, f.root, kNow);
        EXPECT_EQ(choice.ui, row.ui) << row.log;
        const std::string after = read_file(f.log);
        // The log only ever grows by an append in these rows, so its size tells whether an entry
        // was added.
        EXPECT_EQ(after.size() > row.log.size(), row.appended) << row.log;
        // The UI state moves on in every row, also when the log already held the entry and nothing
        // was appended.
        EXPECT_EQ(
            f.json_at(f.ui_state),
            Value::parse(R"({"previous":)" + Value::parse(row.current)["version"].dump() + "}"));
    }

    // A last line cut short is ended before the new entry, so that both lines parse.
    OtaFolder f;
    // The text has no newline at its end. Appending straight after it would put two objects on one
    // line, and neither entry could then be parsed by line.
    f.put(f.log, R"({"version":"0.9"})");
    f.put(f.ui_state, R"({"current":{"version":"2.0"}})");
    (void)condemn_for_installed_version(f.disk, f.root, kNow);
    const std::string log = read_file(f.log);
    ASSERT_TRUE(log.ends_with("\n"));
    const auto newline = log.find('\n');
    EXPECT_EQ(Value::parse(log.substr(0, newline))["version"], "0.9");
    // The rest after the first newline must parse as one document, so a further entry would fail
    // here. The closing newline is plain whitespace to the parser.
    EXPECT_EQ(Value::parse(log.substr(newline + 1))["version"], "2.0");
}

TEST(InstalledVersionChoice, NothingIsReadOrWrittenThroughALink) {
    // A link in the data folder aimed at a file of the user's, such as a shell's start-up
    // file, must leave that file as it was.
    const std::string profile = "# start-up\n";
    // The version is a shell command on purpose: appended to a start-up file through the link, it
    // would be run by the next shell.
    const std::string ui_state = R"x({"current":{"version":"$(touch pwned)"}})x";
    const std::string sidecar_state = R"({"current":{"publishId":"p-41"}})";
    struct Row {
        std::string name;
        std::filesystem::path link;    // relative to the data folder
        std::filesystem::path target;  // relative to the outside folder
        InstalledVersionChoice choice;
    };
    // The first row links the log file itself, the other two a whole folder, where the empty
    // target means the outside folder. The linked side reports nothing, while the other side is
    // still condemned.
    const std::vector<Row> rows = {
        {"quarantine.log", "ui-ota/quarantine.log", "profile", {"p-41", std::nullopt}},
        {"ui-ota", "ui-ota", "", {"p-41", std::nullopt}},
        {"sidecar-ota", "sidecar-ota", "", {std::nullopt, "$(touch pwned)"}},
    };
    for (const auto& row : rows) {
        OtaFolder f;
        TempDir outside;
        // The outside folder holds a valid state file for the linked side. Had the link been
        // followed, the choice would name a bundle, so an empty half shows that the state was not
        // read through it.
        const std::map<std::string, std::string> outside_files = {
            {"profile", profile},
            {"state.json", row.name == "sidecar-ota" ? sidecar_state : ui_state},
            {"quarantine.log", profile}};
        for (const auto& [name, text] : outside_files) write_file(outside / name, text);
        f.put(f.sidecar_state, sidecar_state);
        f.put(f.ui_state, ui_state);
        // `create_symlink` fails if the path exists, so the real folder has to go first. For the
        // log there is nothing to remove, which `remove_all` accepts.
        std::filesystem::remove_all(f.root / row.link);
        std::filesystem::create_symlink(outside.path() / row.target, f.root / row.link);
        const auto choice = condemn_for_installed_version(f.disk, f.root, kNow);
        EXPECT_EQ(choice, row.choice) << row.name;
        for (const auto& [name, text] : outside_files) {
            EXPECT_EQ(read_file(outside / name), text) << row.name << " " << name;
        }
    }
}

TEST(InstalledVersionChoice, EachFailureIsLoggedAndLeavesItsHalfAsTheTableSays) {
    struct Row {
        std::string name;
        FileOp op;
        std::string suffix;
        std::string line;
        InstalledVersionChoice choice;
        bool sidecar_unchanged;
        bool ui_unchanged;
        bool logged;
    };
    // The rows follow the order of the work: sidecar state, log, UI state. A failed sidecar save
    // does not stop the UI half. A failed append leaves the UI state alone, so `current` is not
    // dropped without a log entry. Once the entry is written, a failed UI save is just a warning
    // and the choice still names 1.4.0.
    const std::vector<Row> rows = {
        {"sidecar save",
         FileOp::ReplaceFile,
         "sidecar-ota/state.json",
         " ERROR tovrel_lib::sidecar_overlay: sidecar-ota: could not condemn p-41 for the "
         "installed version: Input/output error (os error 5)",
         {std::nullopt, "1.4.0"},
         true,
         false,
         true},
        {"log append",
         FileOp::AppendFlush,
         "quarantine.log",
         " ERROR tovrel_lib::sidecar_overlay: ui-ota: could not quarantine 1.4.0 for the "
         "installed version: Input/output error (os error 5)",
         {"p-41", std::nullopt},
         false,
         true,
         false},
        {"ui save",
         FileOp::ReplaceFile,
         "ui-ota/state.json",
         " WARN tovrel_lib::sidecar_overlay: ui-ota: quarantined 1.4.0, but state.json could "
         "not be updated: Input/output error (os error 5)",
         {"p-41", "1.4.0"},
         false,
         true,
         true},
    };
    for (const auto& row : rows) {
        OtaFolder f;
        const std::string sidecar_before = R"({"current":{"publishId":"p-41"}})";
        const std::string ui_before = R"({"current":{"version":"1.4.0"}})";
        f.put(f.sidecar_state, sidecar_before);
        f.put(f.ui_state, ui_before);
        FaultyFiles files{f.disk};
        // Both state files are saved with the same operation, so the suffix is needed to pick
        // which of the two saves fails.
        files.fail(row.op, row.suffix);
        log::ScopedCapture capture;
        EXPECT_EQ(condemn_for_installed_version(files, f.root, kNow), row.choice) << row.name;
        // An assertion that stops the test, since the next line indexes the first captured line.
        ASSERT_EQ(capture.lines().size(), 1u) << row.name;
        EXPECT_NE(capture.lines()[0].find(row.line), std::string::npos) << capture.lines()[0];
        EXPECT_EQ(read_file(f.sidecar_state) == sidecar_before, row.sidecar_unchanged) << row.name;
        EXPECT_EQ(read_file(f.ui_state) == ui_before, row.ui_unchanged) << row.name;
        EXPECT_EQ(std::filesystem::exists(f.log), row.logged) << row.name;
    }

    // The reset at READY and the quarantine by activation report their own failures.
    OtaFolder f;
    const std::string before = R"({"attempts":{"p-41":2},"current":{"publishId":"p-41"}})";
    f.put(f.sidecar_state, before);
    FaultyFiles files{f.disk};
    // No path is given this time, so the save fails for both calls below.
    files.fail(FileOp::ReplaceFile);
    log::ScopedCapture capture;
    reset_boot_attempts(files, f.root, "p-41");
    Value state = Value::parse(before);
    // The caller's `state` is changed even though the save fails. The checks at the end show both
    // sides: the file keeps its old bytes, while `current` in memory is already null.
    quarantine_publish(files, f.root, state, "p-41", "failed to boot 3 times");
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_NE(capture.lines()[0].find(" WARN tovrel_lib::sidecar_overlay: sidecar-ota: could not "
                                      "reset boot attempts for p-41: Input/output error"),
              std::string::npos);
    EXPECT_NE(capture.lines()[1].find(" ERROR tovrel_lib::sidecar_overlay: sidecar-ota: could "
                                      "not persist quarantine of p-41: Input/output error"),
              std::string::npos);
    EXPECT_EQ(read_file(f.sidecar_state), before);
    EXPECT_TRUE(state["current"].is_null());
}

}  // namespace
}  // namespace tovrel::sidecar_overlay
