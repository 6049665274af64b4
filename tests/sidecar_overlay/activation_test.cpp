/*
 * Builds sidecar bundles on disk, activates them and compares the activated bundle or the exact
 * refusal sentence, and in many tests also the state file left behind. A test alters the fixture's
 * manifest, state, build facts or files in memory, f.write() puts them on disk, and f.activate()
 * then judges what is there; later changes are made on the disk itself. An accepted start is
 * counted in attempts and liveness, while a condemned publish is added to bad and current becomes
 * null. As the state lives on disk, a second activate() on the same fixture plays the next start
 * of the program.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bundle_fixture.hpp"
#include "platform/sim/faulty_files.hpp"

namespace tovrel::sidecar_overlay {
namespace {

using json::Value;
using testing::BundleFixture;

TEST(ActivateSidecarBundle, ACompleteBundleRunsAndItsBootIsCounted) {
    BundleFixture f;
    f.manifest["compat"]["spawn"] =
        Value::parse(R"({"entry":"lib/x.js","args":["--max-old-space-size=4096"]})");
    f.write();
    const auto activated = f.activate();
    ASSERT_TRUE(activated.has_value()) << activated.error();
    // The spawn entry is relative in the manifest and comes back joined to the relay folder; the
    // arguments are passed on unchanged.
    EXPECT_EQ(*activated,
              (ActivatedBundle{
                  "p-41", f.relay(), f.relay() / "lib" / "x.js", {"--max-old-space-size=4096"}}));
    const Value saved = f.saved_state();
    // A first start writes 1 to both counters. The since member is the present moment of the
    // fixture, from which later starts measure the age of the liveness record.
    EXPECT_EQ(saved["attempts"], Value::parse(R"({"p-41":1})"));
    EXPECT_EQ(saved["liveness"], Value::parse(R"({"attempt":"2025-03-01T10:00:00.000Z",
        "boots":1,"publishId":"p-41","since":"2025-03-01T10:00:00.000Z"})"));
    // Members the shell does not own survive the rewrite.
    EXPECT_EQ(saved["highWater"], f.state["highWater"]);
    EXPECT_EQ(saved["current"], f.state["current"]);
}

TEST(ActivateSidecarBundle, ALinuxBundleMayRequireWhatTheLinuxHostSends) {
    BundleFixture f;
    // The ids are derived from the Linux capability lists instead of being typed in, so this test
    // fails if one of the two commands required below leaves those lists.
    f.host = {
        "linux", disclosure::capability_ids("linux", disclosure::capability_lists("linux")), {}};
    f.manifest["compat"]["requires"]["native"] = {"linux:command.BROWSER_REGISTER",
                                                  "linux:command.STOP"};
    f.write();
    const auto activated = f.activate();
    EXPECT_TRUE(activated.has_value()) << activated.error();
}

TEST(ActivateSidecarBundle, EveryRefusalHasItsOwnSentence) {
    // A row breaks a complete bundle in one respect. The change runs before write(), so it can
    // reach the state, the manifest, the build facts and the relay files alike.
    struct Row {
        std::string name;
        std::function<void(BundleFixture&)> change;
        std::string expected;
    };
    const std::string p = "sidecar bundle p-41";
    const std::vector<Row> rows = {
        {"no state", [](auto& f) { f.state = Value::object(); }, "no sidecar bundle activated"},
        {"empty id", [](auto& f) { f.state["current"]["publishId"] = ""; },
         "no sidecar bundle activated"},
        {"null current", [](auto& f) { f.state["current"] = nullptr; },
         "no sidecar bundle activated"},
        {"bad",
         [](auto& f) {
             // The id stands second in the list, so looking at the first entry alone would miss
             // it.
             f.state["bad"] = {"p-40", "p-41"};
         },
         p + " is marked bad"},
        {"attempts", [](auto& f) { f.state["attempts"]["p-41"] = 3; },
         p + " failed to boot 3 times; marked bad"},
        {"no manifest", [](auto& f) { f.manifest = Value::array(); }, p + " has no manifest"},
        {"no kind", [](auto& f) { f.manifest.erase("kind"); },
         p + ": kind null is not a sidecar-bundle"},
        {"ui kind", [](auto& f) { f.manifest["kind"] = "ui-bundle"; },
         p + ": kind \"ui-bundle\" is not a sidecar-bundle"},
        {"neither", [](auto& f) { f.build = Value::parse(R"({"version":"1.4.0"})"); },
         "this package carries neither admission facts nor sidecar OTA stamps"},
        {"stamp hash of 63 digits",
         [](auto& f) {
             f.use_stamps();
             // One digit short of 64: the hash does not count as a stamp, and the package is then
             // treated as having no facts to compare with.
             f.build["runtimeLockHash"] = std::string(63, 'b');
         },
         "this package carries neither admission facts nor sidecar OTA stamps"},
        {"stamps protocol 4.0",
         [](auto& f) {
             f.use_stamps();
             // With stamps the protocol must be the same number of the same kind: 4.0 is refused
             // against 4, and the sentence keeps the spelling 4.0 so that the difference can be
             // seen.
             f.manifest["compat"]["protocol"] = 4.0;
         },
         p + ": protocol 4.0 != host 4"},
        {"stamps protocol missing",
         [](auto& f) {
             f.use_stamps();
             // A missing member is reported as null, in the same sentence as a wrong value.
             f.manifest["compat"].erase("protocol");
         },
         p + ": protocol null != host 4"},
        {"stamps identity",
         [](auto& f) {
             f.use_stamps();
             // The value has the length of a full digest, and the refusal speaks of inequality,
             // not of a malformed hash.
             f.manifest["compat"]["migrationIdentity"] = std::string(64, 'A');
         },
         p + ": migrationIdentity does not equal the package's"},
        {"stamps lock hash",
         [](auto& f) {
             f.use_stamps();
             f.manifest["compat"]["runtimeLockHash"] = std::string(64, 'b');
         },
         p + ": runtimeLockHash does not equal the package's"},
        {"protocol below", [](auto& f) { f.manifest["compat"]["protocol"] = 3; },
         p + ": protocol 3 is not an integer at or above the package's 4"},
        {"protocol text", [](auto& f) { f.manifest["compat"]["protocol"] = "4"; },
         p + ": protocol \"4\" is not an integer at or above the package's 4"},
        {"package protocol missing", [](auto& f) { f.build.erase("protocol"); },
         p + ": protocol 4 is not an integer at or above the package's (unreadable)"},
        {"admission",
         [](auto& f) {
             // The sentence names the missing id together with the group that required it, here
             // native.
             f.manifest["compat"]["requires"]["native"] = {"windows:command.BROWSER_REGISTER"};
         },
         p + ": refused by admission: missing (native: windows:command.BROWSER_REGISTER)"},
        {"no sequence", [](auto& f) { f.manifest["publish"]["sequence"] = "5"; },
         p + ": no integer publish.sequence"},
        {"high water",
         [](auto& f) {
             // The mark is looked up under the channel of the current entry. Beta stands at 10, so
             // sequence 9 is refused.
             f.state["current"]["channel"] = "beta";
             f.state["highWater"]["beta"] = 10;
             f.manifest["publish"]["sequence"] = 9;
         },
         p + ": publish 9 is below the beta channel's high-water 10"},
        {"older version", [](auto& f) { f.manifest["version"] = "1.3.9"; },
         p + " (1.3.9, created 2025-03-01T00:00:00Z) is older than the packaged 1.4.0 (built "
             "2025-02-01T00:00:00Z)"},
        {"same version, created earlier as a prefix",
         [](auto& f) {
             // With equal versions the dates decide, and they are compared as text: "2025-02-01"
             // is a prefix of "2025-02-01T00:00:00Z" and therefore sorts before it, although both
             // name the same moment.
             f.manifest["version"] = "1.4.0";
             f.manifest["createdAt"] = "2025-02-01";
         },
         p + " (1.4.0, created 2025-02-01) is older than the packaged 1.4.0 (built "
             "2025-02-01T00:00:00Z)"},
        {"same version, no build date",
         [](auto& f) {
             // 1.4 and 1.4.0 are equal versions, so the dates would have to decide. Without a
             // build date the bundle counts as the older one, and the sentence shows a question
             // mark for the date.
             f.manifest["version"] = "1.4";
             f.build.erase("buildDate");
         },
         p + " (1.4, created 2025-03-01T00:00:00Z) is older than the packaged 1.4.0 (built ?)"},
        {"args null",
         [](auto& f) {
             f.use_stamps();
             // A null is not read as an empty list of arguments.
             f.manifest["compat"]["spawn"] = Value::parse(R"({"entry":"lib/x.js","args":null})");
         },
         p + ": malformed spawn"},
        {"entry with dots",
         [](auto& f) {
             f.use_stamps();
             // The entry is refused for its form, even though it names a place inside the relay
             // folder.
             f.manifest["compat"]["spawn"] = Value::parse(R"({"entry":"lib/../x.js"})");
         },
         p + ": malformed spawn"},
        {"no files", [](auto& f) { f.manifest["files"] = Value::object(); },
         p + ": manifest lists no files"},
        {"entry not listed",
         [](auto& f) { f.manifest["files"] = Value::parse(R"([{"path":"/lib/x.js","size":20}])"); },
         p + ": spawn entry server-bundle.cjs is not one of its files"},
        {"not plain",
         [](auto& f) {
             // After JSON parsing the path holds one quote and one backslash. The sentence prints
             // it as a JSON string, which escapes both again, so a strange path cannot blur where
             // the quoted text ends.
             f.manifest["files"] = Value::parse(
                 R"([{"path":"/server-bundle.cjs","size":22},{"path":"/a/../b\"\\.js","size":1}])");
         },
         p + ": manifest path \"/a/../b\\\"\\\\.js\" is not a plain relative path"},
        {"no size",
         [](auto& f) {
             // The file really is 20 bytes long, so the refusal is about the kind of number: 20.0
             // is not accepted as a size.
             f.manifest["files"] = Value::parse(
                 R"([{"path":"/server-bundle.cjs","size":22},{"path":"/lib/x.js","size":20.0}])");
         },
         p + ": /lib/x.js has no size"},
        {"missing",
         [](auto& f) {
             f.manifest["files"] = Value::parse(
                 R"([{"path":"/server-bundle.cjs","size":22},{"path":"/lib/y.js","size":1}])");
         },
         p + ": /lib/y.js missing"},
        {"one byte longer",
         [](auto& f) {
             // The content is 11 bytes against a listed 10. The size must match exactly, so a
             // longer file is refused like a shorter one.
             f.relay_files["lib/x.js"] = "0123456789A";
             f.manifest["files"] = Value::parse(
                 R"([{"path":"/server-bundle.cjs","size":22},{"path":"/lib/x.js","size":10}])");
         },
         p + ": /lib/x.js is 11 bytes, manifest says 10"},
        {"no node_modules", [](auto& f) { f.node_modules = false; },
         p + ": node_modules link missing or dangling"},
        {"liveness",
         [](auto& f) {
             // From 09:00 on 28 February to 10:00 on 1 March 2025 is 25 hours, and five boots are
             // on record, so both conditions for condemning the publish hold.
             f.state["liveness"] = Value::parse(R"({"publishId":"p-41","boots":5,
                 "attempt":"2025-03-01T10:00:00.000Z","since":"2025-02-28T09:00:00.000Z"})");
         },
         p + " never recorded a poll attempt in 5 boots over 25 h; marked bad"},
    };
    for (const auto& row : rows) {
        // Every row gets a new fixture, so a count or a bad mark written by one row cannot change
        // the answer of the next.
        BundleFixture f;
        row.change(f);
        f.write();
        const auto activated = f.activate();
        ASSERT_FALSE(activated.has_value()) << row.name;
        EXPECT_EQ(activated.error(), row.expected) << row.name;
    }

    BundleFixture f;
    f.write();
    // The build facts are passed as an argument here, so their absence can be tested with a bundle
    // that is otherwise complete.
    EXPECT_EQ(activate_sidecar_bundle_in(f.disk, f.root, std::nullopt, f.host, f.now),
              std::unexpected(std::string("this package has no build-info.json")));
}

TEST(ActivateSidecarBundle, APublishIdIsOnePlainNameOrItIsCondemned) {
    // Each id leads to a complete bundle that would run if the id were taken as a path.
    for (const std::string& id :
         {std::string("../../outside"), std::string("ABSOLUTE"), std::string("nested/p-41"),
          std::string("."), std::string(".."), std::string(".hidden"), std::string("p\n41")}) {
        BundleFixture f;
        // The absolute path lies in the fixture's own temporary folder and is known only once the
        // fixture exists, so the list holds a placeholder for it.
        f.id = id == "ABSOLUTE" ? (f.dir / "abs").string() : id;
        f.state["current"]["publishId"] = f.id;
        f.write();
        const auto activated = f.activate();
        ASSERT_FALSE(activated.has_value()) << id;
        // Only the ending is compared, because the beginning quotes the id, which differs from row
        // to row.
        EXPECT_TRUE(activated.error().ends_with(": publish id is not a plain name; marked bad"))
            << activated.error();
        const Value saved = f.saved_state();
        // The id is condemned before a boot is counted: it goes to the bad list and current
        // becomes null, but no attempts member appears.
        EXPECT_EQ(saved["bad"], Value::array({f.id})) << id;
        EXPECT_TRUE(saved["current"].is_null()) << id;
        EXPECT_FALSE(saved.contains("attempts")) << id;
    }
    // One id is checked with its whole sentence. It is printed in quotes, unlike the plain p-41
    // elsewhere, so that odd characters stay visible.
    BundleFixture f;
    f.id = "../../outside";
    f.state["current"]["publishId"] = f.id;
    f.write();
    EXPECT_EQ(f.activate().error(),
              "sidecar bundle \"../../outside\": publish id is not a plain name; marked bad");
}

TEST(ActivateSidecarBundle, ThreeStartsWithoutReadyCondemnThePublish) {
    BundleFixture f;
    // Two starts are on record, so the next one is the third and still runs. The count of p-9 is
    // already past the limit, but it belongs to another publish and must neither matter nor
    // change.
    f.state["attempts"] = Value::parse(R"({"p-41":2,"p-9":7})");
    f.write();
    ASSERT_TRUE(f.activate().has_value());
    EXPECT_EQ(f.saved_state()["attempts"], Value::parse(R"({"p-41":3,"p-9":7})"));

    // The count is judged before it is raised: this start finds 3 and is refused, so the bundle
    // gets three tries and not two.
    EXPECT_EQ(f.activate().error(), "sidecar bundle p-41 failed to boot 3 times; marked bad");
    const Value saved = f.saved_state();
    EXPECT_EQ(saved["bad"], Value::parse(R"(["p-41"])"));
    EXPECT_EQ(saved["lastBad"],
              Value::parse(R"({"reason":"failed to boot 3 times","version":"p-41"})"));
    // The member must stay in the file with the value null, which reading its value alone might
    // not tell from a member that was erased.
    ASSERT_TRUE(saved.contains("current"));
    EXPECT_TRUE(saved["current"].is_null());
    // With current cleared, a further start reports that nothing is activated and does not repeat
    // the condemnation.
    EXPECT_EQ(f.activate().error(), "no sidecar bundle activated");
}

TEST(ActivateSidecarBundle, CountsWrittenAsFractionsOrNegativeAreZero) {
    // 3.0 and 3e0 have the value of the limit and would condemn the publish if they were read as
    // numbers. Just a plain non-negative integer counts; these all become zero, and this start
    // makes it 1.
    for (const char* count : {"2.5", "3.0", "-1", "\"3\"", "3e0"}) {
        BundleFixture f;
        f.state["attempts"]["p-41"] = Value::parse(count);
        f.write();
        ASSERT_TRUE(f.activate().has_value()) << count;
        EXPECT_EQ(f.saved_state()["attempts"]["p-41"], 1) << count;
    }
}

TEST(ActivateSidecarBundle, LivenessCondemnsOnlyAfterFiveBootsAndADay) {
    // The record is seeded with since, boots and attempt, and next_boots is the count expected
    // after one more start.
    struct Row {
        std::string since;
        int boots;
        std::string attempt;            // the record's copy of the last poll attempt, as JSON
        std::optional<int> next_boots;  // none: condemned
    };
    // Now is 2025-03-01T10:00:00.000Z.
    const std::vector<Row> rows = {
        {"2025-02-28T11:00:00.000Z", 5, R"("2025-03-01T10:00:00.000Z")", 6},             // 23 h
        {"2025-02-28T09:00:00.000Z", 5, R"("2025-03-01T10:00:00.000Z")", std::nullopt},  // 25 h
        {"2025-02-28T09:00:00.000Z", 4, R"("2025-03-01T10:00:00.000Z")", 5},
        {"2025-03-02T09:00:00.000Z", 9, R"("2025-03-01T10:00:00.000Z")", 10},  // clock set back
        {"2025-02-20T09:00:00.000Z", 9, R"("2025-02-20T00:00:00.000Z")", 1},   // poller moved on
        {"2025-02-20T09:00:00.000Z", 9, R"(null)", 1},
        {"2025-02-20T09:00:00Z", 9, R"("2025-03-01T10:00:00.000Z")", 1},  // unreadable since
    };
    for (const auto& row : rows) {
        BundleFixture f;
        f.state["liveness"] = {{"publishId", "p-41"},
                               {"boots", row.boots},
                               {"attempt", Value::parse(row.attempt)},
                               {"since", row.since}};
        f.write();
        const auto activated = f.activate();
        // A condemned row has no new count to compare, so the bad list is checked instead.
        if (!row.next_boots) {
            EXPECT_FALSE(activated.has_value()) << row.since;
            EXPECT_EQ(f.saved_state()["bad"], Value::parse(R"(["p-41"])"));
            continue;
        }
        ASSERT_TRUE(activated.has_value()) << row.since << " " << activated.error();
        EXPECT_EQ(f.saved_state()["liveness"]["boots"], *row.next_boots) << row.since;
    }

    // Number kinds matter: a poll attempt of 1 is not the 1.0 that the record copied.
    const Value record = Value::parse(R"({"publishId":"p","boots":7,"attempt":1.0,
        "since":"2025-01-01T00:00:00.000Z","extra":true})");
    // The time given is 2025-03-01T10:00:00Z in milliseconds. From 1 January that is 59 days and
    // 10 hours, or 59 * 24 + 10 = 1426 hours, the figure in the sentence below. With the integer 1
    // the record starts over; with 1.0 it is kept, and 7 boots over that time condemn it.
    EXPECT_EQ((*next_liveness(record, "p", Value(1), 1'740'823'200'000))["boots"], 1);
    const auto kept = next_liveness(record, "p", Value(1.0), 1'740'823'200'000);
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error(), "never recorded a poll attempt in 7 boots over 1426 h");
    // A record of another publish is not carried over, so q starts with a record of its own.
    EXPECT_EQ((*next_liveness(record, "q", Value(1.0), 0))["publishId"], "q");
}

TEST(ActivateSidecarBundle, WhatIsOnDiskDecides) {
    {  // A folder listed as a file.
        BundleFixture f;
        f.manifest["files"] =
            Value::parse(R"([{"path":"/server-bundle.cjs","size":22},{"path":"/lib","size":0}])");
        f.write();
        // Only the start of the sentence is compared; what follows about the folder is left open.
        EXPECT_TRUE(f.activate().error().starts_with("sidecar bundle p-41: /lib is "));
    }
    {  // A node_modules link whose target was removed.
        BundleFixture f;
        // The fixture leaves out its own node_modules, so that the test can put a link there whose
        // target it controls.
        f.node_modules = false;
        f.write();
        std::filesystem::create_directories(f.dir / "modules");
        std::filesystem::create_directory_symlink(f.dir / "modules", f.relay() / "node_modules");
        // The link is accepted while its target exists, which shows that the later refusal comes
        // from the removed target and not from the link itself.
        ASSERT_TRUE(f.activate().has_value());
        std::filesystem::remove(f.dir / "modules");
        EXPECT_EQ(f.activate().error(),
                  "sidecar bundle p-41: node_modules link missing or dangling");
    }
    {  // A failed write of the boot attempt refuses the bundle and changes nothing on disk.
        BundleFixture f;
        f.write();
        // The raw text is kept and not the parsed value, so even a rewrite with the same meaning
        // would be noticed.
        const std::string before = testing::read_file(f.root / "sidecar-ota" / "state.json");
        platform::sim::FaultyFiles files{f.disk};
        // The boot must be on record before the bundle may run. If a start went ahead uncounted, a
        // bundle that crashes each time would never reach the limit of three.
        files.fail(platform::sim::FileOp::ReplaceFile);
        EXPECT_EQ(f.activate(files).error(),
                  "sidecar bundle p-41: could not record the boot attempt: Input/output error "
                  "(os error 5)");
        EXPECT_EQ(testing::read_file(f.root / "sidecar-ota" / "state.json"), before);
    }
}

TEST(ActivateSidecarBundle, NothingIsReachedThroughALink) {
    // Each row swaps a part of a complete bundle for a link to a copy of it outside, which
    // would pass every check if the link were followed.
    struct Row {
        std::string name;
        // The part is found by a function because its path depends on the temporary folder of a
        // fixture that does not exist yet when the table is built.
        std::filesystem::path (*part)(const BundleFixture&);
        std::string expected;
    };
    const std::string p = "sidecar bundle p-41";
    // A link in the place of the manifest, or of the folder that holds it, reads as a missing
    // manifest. Links further down are reported with the listed file that they affect.
    const std::vector<Row> rows = {
        {"entry", [](const BundleFixture& f) { return f.relay() / "server-bundle.cjs"; },
         p + ": /server-bundle.cjs is a symbolic link, not a file"},
        {"folder of a file", [](const BundleFixture& f) { return f.relay() / "lib"; },
         p + ": /lib/x.js is reached through a symbolic link"},
        {"relay folder", [](const BundleFixture& f) { return f.relay(); },
         p + ": /lib/x.js is reached through a symbolic link"},
        {"manifest", [](const BundleFixture& f) { return f.bundle_dir() / "manifest.json"; },
         p + " has no manifest"},
        {"bundle folder", [](const BundleFixture& f) { return f.bundle_dir(); },
         p + " has no manifest"},
    };
    for (const auto& row : rows) {
        BundleFixture f;
        f.write();
        const auto part = row.part(f);
        const auto outside = f.dir / "outside";
        // The recursive option serves folders, and a single file is copied just the same. The copy
        // is taken before the part is removed, since the link needs the free name.
        std::filesystem::copy(part, outside, std::filesystem::copy_options::recursive);
        std::filesystem::remove_all(part);
        std::filesystem::create_symlink(outside, part);
        const auto activated = f.activate();
        ASSERT_FALSE(activated.has_value()) << row.name;
        EXPECT_EQ(activated.error(), row.expected) << row.name;
        // A bundle refused for a link has not been started, so no boot may be counted against it.
        EXPECT_FALSE(f.saved_state().contains("attempts")) << row.name;
    }
}

TEST(ActivateSidecarBundle, ALinkBelowAFolderAlreadyWalkedIsRefusedToo) {
    // The files are looked up in one walk that keeps each folder open for the files in it:
    // lib is open for /lib/x.js when the walk reaches lib/z, which must still not be followed.
    BundleFixture f;
    f.relay_files["lib/z/y.js"] = "module.exports = 2;\n";
    f.write();
    const auto outside = f.dir / "outside";
    // Without the recursive option a folder is copied with the files directly in it, which is
    // enough for the single file in z.
    std::filesystem::copy(f.relay() / "lib" / "z", outside);
    std::filesystem::remove_all(f.relay() / "lib" / "z");
    std::filesystem::create_directory_symlink(outside, f.relay() / "lib" / "z");
    EXPECT_EQ(f.activate().error(),
              "sidecar bundle p-41: /lib/z/y.js is reached through a symbolic link");
}

TEST(ActivateSidecarBundle, TheFirstFaultInListedOrderIsTheRefusal) {
    // Faults found in the listing and faults found on disk are told in the order of the files.
    struct Row {
        const char* files;
        std::string expected;
    };
    const std::string p = "sidecar bundle p-41: ";
    // The first two rows hold the same pair of bad entries in opposite order, and the answer
    // changes with the order. The last two do this with sizes: a wrong size on disk comes before a
    // missing size in the listing, and a missing size before a missing file. Checking the whole
    // listing first and the disk afterwards would fail the first and third rows.
    const std::vector<Row> rows = {
        {R"([{"path":"/server-bundle.cjs","size":22},{"path":"/lib/gone.js","size":1},
             {"path":"/lib/../x.js","size":1}])",
         p + "/lib/gone.js missing"},
        {R"([{"path":"/server-bundle.cjs","size":22},{"path":"/lib/../x.js","size":1},
             {"path":"/lib/gone.js","size":1}])",
         p + "manifest path \"/lib/../x.js\" is not a plain relative path"},
        {R"([{"path":"/server-bundle.cjs","size":22},{"path":"/lib/x.js","size":3},
             {"path":"/lib/gone.js"}])",
         p + "/lib/x.js is 20 bytes, manifest says 3"},
        {R"([{"path":"/server-bundle.cjs","size":22},{"path":"/lib/x.js"},
             {"path":"/lib/gone.js","size":1}])",
         p + "/lib/x.js has no size"},
    };
    for (const auto& row : rows) {
        BundleFixture f;
        f.manifest["files"] = Value::parse(row.files);
        f.write();
        EXPECT_EQ(f.activate().error(), row.expected) << row.files;
    }
}

TEST(ActivateSidecarBundle, AStateFileOverTheCapCountsAsEmpty) {
    BundleFixture f;
    f.write();
    const auto path = f.root / "sidecar-ota" / "state.json";
    const std::string text = f.state.dump();
    // Leading spaces are valid JSON whitespace, so the padding changes the length and not the
    // meaning. The text is one byte over the cap here and exactly at the cap below, where it must
    // still be read.
    testing::write_file(path, std::string(kMaxJsonFileBytes + 1 - text.size(), ' ') + text);
    EXPECT_EQ(f.activate().error(), "no sidecar bundle activated");
    testing::write_file(path, std::string(kMaxJsonFileBytes - text.size(), ' ') + text);
    EXPECT_TRUE(f.activate().has_value());
}

TEST(ActivateSidecarBundle, AgeAndHighWaterRules) {
    // The columns are the bundle's version and creation date, the package's version and build
    // date, and whether the bundle is older. A higher version wins without dates, and a lower one
    // loses even with a date of 2030. Equal versions need a later creation date; an empty creation
    // date or no build date counts as older. So does a version that cannot be read, on either
    // side: 1.5 against an empty package version is older.
    const std::vector<
        std::tuple<std::string, std::string, std::string, std::optional<std::string>, bool>>
        rows = {
            {"1.5", "", "1.4.0", std::nullopt, false},
            {"1.4.0", "2025-01-03", "1.4", "2025-01-02", false},
            {"1.4.0", "2025-01-02", "1.4", "2025-01-02T00:00:00Z", true},
            {"1.4.0", "", "1.4", "2025-01-02", true},
            {"1.4.0", "2025-01-03", "1.4", std::nullopt, true},
            {"1.3", "2030", "1.4", "2025", true},
            {"x", "2030", "1.4", "2025", true},
            {"1.5", "2030", "", "2025", true},
        };
    for (const auto& [bundle, created, package, built, older] : rows) {
        EXPECT_EQ(is_older_than_package(bundle, created, package, built), older)
            << bundle << " " << created;
    }
    const Value state = Value::parse(R"({"highWater":{"a":10,"b":10.0,"c":10.5,"d":-1,"e":"1"}})");
    // A whole number is accepted here in either spelling, 10 or 10.0, unlike the boot counts,
    // where 3.0 is taken as zero.
    EXPECT_EQ(channel_high_water(state, "a"), 10u);
    EXPECT_EQ(channel_high_water(state, "b"), 10u);
    // A fraction, a negative number, a text and an absent channel give no mark at all, which
    // differs from a mark of zero.
    for (const char* channel : {"c", "d", "e", "z"}) {
        EXPECT_EQ(channel_high_water(state, channel), std::nullopt) << channel;
    }
}

}  // namespace
}  // namespace tovrel::sidecar_overlay
