/*
 * Checks which bundle manifests a host accepts, comparing verdicts as rendered text such as
 * "missing (externals: ext-b)". Most manifest cases are small patches on one sidecar manifest that
 * the sample host admits, so the patch alone explains a refusal. The spawn argument cases send one
 * argument at a time through the whole manifest check and confirm that the single-argument
 * validator agrees with it. The remaining tests call the helpers directly: version comparison,
 * integer reading, key listing and the building of host facts from their records.
 */
#include "admission/admission.hpp"

#include <gtest/gtest.h>

#include "spawn_option_rows.hpp"

namespace tovrel::admission {
namespace {

using json::Value;

// The verdict rows depend on these exact values, so a changed set or version can alter the result
// of rows that never mention it.
AdmissionFacts host_facts() {
    AdmissionFacts facts;
    facts.platform = "windows";
    // The base manifest provides exactly this id. A row that empties its provided migrations is
    // therefore refused with "not-provided (migrations: c1)".
    facts.contract_migration_ids = {"c1"};
    // The base manifest requires "windows:command.STOP", so without that entry even the unpatched
    // manifest would be refused.
    facts.sets["native"] = {"windows:command.STOP", "windows:event.READY"};
    facts.sets["migrations"] = {"m1", "m2"};
    facts.sets["externals"] = {"ext-a"};
    // The rows probe both sides of these versions. A minimum of 10.0.19045 is met by
    // 10.0.19045.3803, while 10.0.22000 is not, since 19045 is below 22000 in the third part.
    facts.facts = {{"windows:app", "1.4.0"},
                   {"windows:node", "20.11.0"},
                   {"windows:os", "10.0.19045.3803"},
                   {"windows:webview", "120.0"}};
    return facts;
}

// A sidecar bundle that is admitted on the host above; rows patch it (RFC 7386) or, when
// the text begins with "=", replace it.
Value manifest_from(const std::string& row) {
    // Replacement is the way to test an explicit null such as "compat":null, because a merge patch
    // would delete the key instead of storing the null.
    if (row.starts_with("=")) return Value::parse(row.substr(1));
    Value base = Value::parse(R"({"kind":"sidecar-bundle","compat":{"requires":{"native":
        ["windows:command.STOP"]},"provides":{"migrations":["c1"]}},
        "files":[{"path":"/server-bundle.cjs","size":1},{"path":"/lib/x.js","size":1}]})");
    // Objects merge key by key, but arrays are replaced whole. A row adding "gadgets" to the
    // requirements keeps the base's native list beside it, while a row giving "native" discards
    // the base's entry. A null deletes its key, so "migrations":null leaves an empty provides
    // object, which is then malformed.
    base.merge_patch(Value::parse(row));
    return base;
}

// The text is spliced in as raw JSON, so a row can also pass a bare string where an object
// belongs. The patch leaves the base's files in place: an admitted entry such as "lib/x.js" has to
// match a listed path without its leading slash.
std::string spawn_row(const std::string& spawn) {
    return R"({"compat":{"spawn":)" + spawn + "}}";
}

// The bracketed part of a verdict names what is at fault, so rows pin that down as well as the
// kind of refusal. Entries for other platforms are passed over: "linux:command.X" is admitted on
// this Windows host. An unknown set matters only when it asks for something, so "gadgets":[] is
// admitted and "gadgets":["x"] is not. Of two unknown sets written b then a, a is the one
// reported.
TEST(AdmitManifest, VerdictTable) {
    // What must be present depends on the kind. A theme may omit compat entirely, a ui-bundle
    // without requirements is refused, and a sidecar bundle needs both requires and provides. A
    // spawn is optional for a sidecar bundle but malformed on the other two kinds. A null requires
    // counts as absent, whereas an array in its place is malformed.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"{}", "admitted"},
        {"=[]", "malformed (kind)"},
        {"={}", "malformed (kind)"},
        {R"(={"kind":5})", "malformed (kind)"},
        {R"(={"kind":"sidecar-bundle","compat":null})", "malformed (compat)"},
        {R"(={"kind":"sidecar-bundle","compat":[]})", "malformed (compat)"},
        {R"(={"kind":"ui-bundle"})", "requires-absent (requires)"},
        {R"(={"kind":"sidecar-bundle","compat":{"requires":{}}})", "provides-absent (provides)"},
        {R"(={"kind":"sidecar-bundle","compat":{"requires":null,"provides":{"migrations":[]}}})",
         "requires-absent (requires)"},
        {R"(={"kind":"theme"})", "admitted"},
        {R"(={"kind":"theme","compat":{"spawn":{"entry":"a.js"}},"files":[{"path":"/a.js"}]})",
         "malformed (spawn)"},
        {R"(={"kind":"ui-bundle","compat":{"requires":{},"provides":{"migrations":["c1"]},
           "spawn":{"entry":"a.js"}},"files":[{"path":"/a.js"}]})",
         "malformed (spawn)"},
        {R"({"compat":{"requires":[]}})", "malformed (requires)"},
        {R"({"compat":{"requires":{"Native":[]}}})", "malformed (Native)"},
        {R"({"compat":{"requires":{"my_set":[]}}})", "malformed (my_set)"},
        {R"({"compat":{"requires":{"":[]}}})", "malformed ()"},
        {R"({"compat":{"requires":{"native":["command.STOP"]}}})", "malformed (native)"},
        {R"({"compat":{"requires":{"native":["Windows:x"]}}})", "malformed (native)"},
        {R"({"compat":{"requires":{"native":["windows:"]}}})", "malformed (native)"},
        {R"({"compat":{"requires":{"migrations":["a b"]}}})", "malformed (migrations)"},
        {"{\"compat\":{\"requires\":{\"migrations\":[\"\xC3\xA9\"]}}}", "malformed (migrations)"},
        {R"({"compat":{"requires":{"migrations":[""]}}})", "malformed (migrations)"},
        {R"({"compat":{"requires":{"migrations":"m1"}}})", "malformed (migrations)"},
        {R"({"compat":{"requires":{"native":["linux:command.X","macos:y"]}}})", "admitted"},
        {R"({"compat":{"requires":{"native":["windows:command.BROWSER_REGISTER"]}}})",
         "missing (native: windows:command.BROWSER_REGISTER)"},
        {R"({"compat":{"requires":{"gadgets":["x"]}}})", "unknown-set (gadgets)"},
        {R"({"compat":{"requires":{"gadgets":[]}}})", "admitted"},
        {R"({"compat":{"requires":{"externals":["ext-a","ext-b"]}}})",
         "missing (externals: ext-b)"},
        {R"({"compat":{"requires":{"migrations":["m2","m1"]}}})", "admitted"},
        {R"({"compat":{"minimums":[]}})", "malformed (minimums)"},
        {R"({"compat":{"minimums":{"linux:os":"99"}}})", "admitted"},
        {R"({"compat":{"minimums":{"windows:gpu":"1"}}})", "unknown-fact (windows:gpu: 1)"},
        {R"({"compat":{"minimums":{"windows:os":"10.0.22000"}}})",
         "below-minimum (windows:os: 10.0.22000)"},
        {R"({"compat":{"minimums":{"windows:os":"10.0.19045","windows:node":"20.11"}}})",
         "admitted"},
        {R"({"compat":{"minimums":{"windows:os":"10.x"}}})", "malformed (windows:os)"},
        {R"({"compat":{"minimums":{"Windows:os":"1"}}})", "malformed (Windows:os)"},
        {R"({"compat":{"minimums":{"windows:OS":"1"}}})", "malformed (windows:OS)"},
        {R"({"compat":{"minimums":{"windows":"1"}}})", "malformed (windows)"},
        {R"({"compat":{"minimums":{"windows:os":10}}})", "malformed (windows:os)"},
        {R"({"compat":{"provides":{"migrations":null}}})", "malformed (provides)"},
        {R"({"compat":{"provides":[]}})", "malformed (provides)"},
        {R"({"compat":{"provides":{"migrations":[]}}})", "not-provided (migrations: c1)"},
        {R"(={"kind":"theme","compat":{"requires":{"externals":["ext-a"]}}})", "admitted"},
        // Shape before comparison, then requires, minimums and provides in that order.
        {R"({"compat":{"requires":{"gadgets":["x"]},"minimums":{"windows:os":"x"}}})",
         "malformed (windows:os)"},
        {R"({"compat":{"requires":{"gadgets":["x"]},"minimums":{"windows:os":"11"}}})",
         "unknown-set (gadgets)"},
        {R"({"compat":{"minimums":{"windows:os":"11"},"provides":{"migrations":[]}}})",
         "below-minimum (windows:os: 11)"},
        {R"({"compat":{"requires":{"b":["x"],"a":["y"]}}})", "unknown-set (a)"},
        // Spawn objects.
        {spawn_row(R"({"entry":"server-bundle.cjs"})"), "admitted"},
        {spawn_row(R"({"entry":"lib/x.js","args":[]})"), "admitted"},
        {spawn_row(R"({"entry":"missing.js"})"), "malformed (spawn)"},
        {R"({"files":[{"path":"server-bundle.cjs"}],"compat":{"spawn":{"entry":"server-bundle.cjs"}}})",
         "malformed (spawn)"},
        {R"({"files":null,"compat":{"spawn":{"entry":"server-bundle.cjs"}}})", "malformed (spawn)"},
        {spawn_row(R"({"entry":"../x.js"})"), "malformed (spawn)"},
        {spawn_row(R"({"entry":"lib/./x.js"})"), "malformed (spawn)"},
        {spawn_row(R"({"entry":"/lib/x.js"})"), "malformed (spawn)"},
        {spawn_row(R"({"entry":"lib//x.js"})"), "malformed (spawn)"},
        {spawn_row(R"({"entry":"lib/"})"), "malformed (spawn)"},
        {spawn_row(R"({"entry":".hidden.js"})"), "malformed (spawn)"},
        {spawn_row(R"({"entry":""})"), "malformed (spawn)"},
        {spawn_row(R"({"entry":"server-bundle.cjs","cwd":"x"})"), "malformed (spawn)"},
        {R"(={"kind":"sidecar-bundle","compat":{"requires":{},"provides":{"migrations":["c1"]},
           "spawn":{"entry":"a.js","args":null}},"files":[{"path":"/a.js"}]})",
         "malformed (spawn)"},
        {spawn_row(R"("server-bundle.cjs")"), "malformed (spawn)"},
        {spawn_row(R"({"entry":"server-bundle.cjs","args":["--x="]})"), "admitted"},
        {spawn_row(R"({"entry":"server-bundle.cjs","args":["--max-old-space-size=4096"]})"),
         "admitted"},
        {spawn_row(R"({"entry":"server-bundle.cjs","args":["--disable-warning=a=b"]})"),
         "admitted"},
        {spawn_row(R"({"entry":"server-bundle.cjs","args":["--expose-gc","--inspect=0"]})"),
         "refused-option (spawn: --inspect, inspector)"},
        // A spawn that is malformed is reported so, whatever options it also holds.
        {spawn_row(R"({"entry":"missing.js","args":["--inspect"]})"), "malformed (spawn)"},
        {spawn_row(R"({"entry":"server-bundle.cjs","args":["--inspect","-x"]})"),
         "malformed (spawn)"},
    };
    const auto facts = host_facts();
    for (const auto& [row, expected] : rows) {
        // The manifest is built afresh for each row, so no patch carries over. The row text is
        // printed on failure because the verdict alone would not tell which row produced it.
        EXPECT_EQ(admission_result_text(admit_manifest(manifest_from(row), facts)), expected)
            << row;
    }
}

// The verdict on a sidecar bundle that passes `arg` alone: "admitted", "malformed" or the class
// of option that refuses it.
std::string spawn_verdict(const std::string& arg) {
    // Starts from a spawn that is admitted without arguments, so that the argument alone decides
    // the verdict.
    Value manifest = manifest_from(spawn_row(R"({"entry":"server-bundle.cjs"})"));
    // Set on the parsed value rather than spliced into JSON text, so an argument holding a tab or
    // non-ASCII bytes needs no escaping and reaches the check unchanged.
    manifest["compat"]["spawn"]["args"] = Value::array({arg});
    const auto refusal = admit_manifest(manifest, host_facts());
    const std::string text = admission_result_text(refusal);
    if (text == "admitted" || text == "malformed (spawn)") {
        // The validator has to accept exactly the arguments that the manifest check admits; this
        // covers the admitted and malformed cases.
        EXPECT_EQ(is_valid_spawn_arg(arg), text == "admitted") << arg;
        return text == "admitted" ? "admitted" : "malformed";
    }
    // A refused option such as "--inspect=0" must fail the validator too, so its false result does
    // not tell a refused option from a malformed one.
    EXPECT_FALSE(is_valid_spawn_arg(arg)) << arg;
    // Gives "--inspect" for "--inspect=0". Without an equals sign, find returns npos and the whole
    // argument is the name.
    const std::string name = arg.substr(0, arg.find('='));
    const std::string prefix = "refused-option (spawn: " + name + ", ";
    // A verdict of another shape is returned whole, so the caller's comparison fails and shows the
    // full text.
    if (!text.starts_with(prefix) || !text.ends_with(")")) return text;
    // For "--inspect=0" the text is 44 characters long and the prefix 34; taking off the closing
    // bracket as well leaves the 9 characters of "inspector".
    return text.substr(prefix.size(), text.size() - prefix.size() - 1);
}

// Short flags, capitals or underscores in the name, a third dash, and spaces, tabs or non-ASCII
// bytes in the value all fall outside the grammar. Underscores matter because Node.js reads them
// as dashes in option names, which would make "--inspect_brk" a second spelling of
// "--inspect-brk". A name is required, so "--=1" fails, but a value may be empty: the table above
// admits "--x=".
TEST(AdmitManifest, SpawnArgumentsOutsideTheGrammarAreMalformed) {
    for (const char* arg : {"-x",
                            "-e",
                            "-r",
                            "-p",
                            "-i",
                            "-c",
                            "-C",
                            "-",
                            "--",
                            "--=1",
                            "--Max",
                            "--a_b",
                            "--inspect_brk",
                            "--inspect_brk=0",
                            "--stack_size=1",
                            "--a=b c",
                            "--a=\xC3\xA9",
                            "--a=\t",
                            "---x",
                            "x",
                            "--a b",
                            "--Inspect",
                            ""}) {
        EXPECT_EQ(spawn_verdict(arg), "malformed") << arg;
    }
    // Collecting is all or nothing: either every argument comes back in its original order, or
    // there is no list.
    EXPECT_EQ(collect_spawn_args(Value::parse(R"(["--no-warnings","--stack-size=1"])")),
              (std::vector<std::string>{"--no-warnings", "--stack-size=1"}));
    // An empty array gives an empty list, which is a valid result and distinct from nullopt.
    EXPECT_EQ(collect_spawn_args(Value::array()), std::vector<std::string>{});
    // One element that is not a string rejects the whole list, including the good argument before
    // it.
    EXPECT_EQ(collect_spawn_args(Value::parse(R"(["--no-warnings",1])")), std::nullopt);
    // A refused option rejects the list just as a malformed one does; the caller gets no reason
    // from this helper.
    EXPECT_EQ(collect_spawn_args(Value::parse(R"(["--no-warnings","--inspect"])")), std::nullopt);
    // Null is not read as "no arguments", which agrees with the table row where "args":null makes
    // the spawn malformed.
    EXPECT_EQ(collect_spawn_args(Value()), std::nullopt);
}

TEST(AdmitManifest, SpawnOptionsAreAdmittedUnlessTheyReachBeyondTheBundle) {
    // These rows are shared with the test that runs against an installed Node.js, which also
    // checks that the refused names exist there. A row added for this loop has to hold in that
    // test as well.
    for (const auto& [arg, expected] : testing::kSpawnOptionRows) {
        EXPECT_EQ(spawn_verdict(arg), expected) << arg;
    }
}

TEST(AdmissionGrammar, DottedVersionsAndJsonIntegers) {
    using O = std::strong_ordering;
    // Parts compare as numbers from the left, and missing parts count as zero: 1.10 is above 1.9
    // because 10 exceeds 9, and 1.2 equals 1.2.0. An expected nullopt means that one side is
    // malformed, whichever it is: an empty part, a sign, a space or a letter. A nine-digit part
    // such as 999999999 still compares, while the ten-digit 1234567890 does not.
    const std::vector<std::tuple<std::string, std::string, std::optional<O>>> comparisons = {
        {"1.2", "1.2.0", O::equal},        {"01.2", "1.2", O::equal},
        {"1.10", "1.9", O::greater},       {"1.9", "1.10", O::less},
        {"2", "1.99.99", O::greater},      {"999999999", "999999999.0", O::equal},
        {"1..2", "1", std::nullopt},       {".1", "1", std::nullopt},
        {"1.", "1", std::nullopt},         {"", "1", std::nullopt},
        {"1", "1234567890", std::nullopt}, {"1.a", "1", std::nullopt},
        {"1", "-1", std::nullopt},         {" 1", "1", std::nullopt},
    };
    for (const auto& [left, right, expected] : comparisons) {
        EXPECT_EQ(compare_dotted_versions(left, right), expected) << left << " vs " << right;
    }
    // A valid version comes back as its own text. A malformed one and an absent one both give
    // nullopt, so callers cannot tell them apart.
    EXPECT_EQ(dotted_version(std::string_view("4.2")), "4.2");
    EXPECT_EQ(dotted_version(std::string_view("4.2-beta")), std::nullopt);
    EXPECT_EQ(dotted_version(std::nullopt), std::nullopt);

    // The numeric value counts, not the spelling: 1.0 and 1e3 are accepted because they have no
    // fractional part, while the string "4" is not converted. Although the result is unsigned, the
    // range ends at 2147483647, the largest signed 32-bit value, and one more gives nullopt.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> integers = {
        {"1", 1},
        {"1.0", 1},
        {"0", 0},
        {"2147483647", 2147483647u},
        {"2147483648", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"\"4\"", std::nullopt},
        {"null", std::nullopt},
        {"1e3", 1000},
        {"true", std::nullopt},
    };
    for (const auto& [text, expected] : integers) {
        // The parse result is dereferenced without a check, so each text in the table must be
        // valid JSON.
        EXPECT_EQ(json_u32(*json::parse(text)), expected) << text;
    }
    // Keys come back in byte order, not in the order written, which puts the capital "B" before
    // "a".
    EXPECT_EQ(object_entries(Value::parse(R"({"b":1,"B":2,"a":3})")),
              (std::vector<std::string>{"B", "a", "b"}));
}

TEST(AdmissionFacts, BuiltFromTheBuildRecordHostFactsAndDisclosure) {
    const Value build = Value::parse(R"({"admission":1,"version":"1.4.0","migrationIds":["m1"],
        "contractMigrationIds":["c1"]})");
    const Value host = Value::parse(R"({"externals":["ext-a"],"node":"20.11.0"})");
    // Versions passed this way are optional, one by one: "beta" is no dotted version and "Bad" is
    // no lower-case name, so both are left out while the facts are still built. A bad version in
    // the build record, such as "1.4a" below, fails the whole result instead.
    const std::map<std::string, std::string> versions = {
        {"os", "10.0.19045"}, {"webview", "beta"}, {"Bad", "1"}};
    const auto facts = build_admission_facts("windows", build, &host, {"windows:x"}, versions);
    // Ends the test when nothing was built, since the following lines dereference the result.
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->platform, "windows");
    EXPECT_EQ(facts->contract_migration_ids, std::vector<std::string>{"c1"});
    // Each set has its own source: externals from the host record, migrations from the build
    // record, and native from the list passed in. Comparing the whole map also catches a set that
    // should not be there.
    EXPECT_EQ(facts->sets,
              (std::map<std::string, std::vector<std::string>>{
                  {"externals", {"ext-a"}}, {"migrations", {"m1"}}, {"native", {"windows:x"}}}));
    // Names gain the platform as a prefix. The app version comes from the build record and the
    // node version from the host record.
    EXPECT_EQ(facts->facts, (std::map<std::string, std::string>{{"windows:app", "1.4.0"},
                                                                {"windows:node", "20.11.0"},
                                                                {"windows:os", "10.0.19045"}}));
    // An unknown platform word does not read the host facts at all.
    const auto other = build_admission_facts("plan9", build, nullptr, {}, {});
    ASSERT_TRUE(other);
    // Counting the key tells an absent set from one that is present but empty.
    EXPECT_EQ(other->sets.count("externals"), 0u);
    EXPECT_EQ(other->facts, (std::map<std::string, std::string>{{"plan9:app", "1.4.0"}}));

    // Each pair is a build record and a host record. An empty text stands for the good record used
    // above, so only one of the two is at fault in any row.
    const std::vector<std::pair<std::string, std::string>> incomplete = {
        {R"({"admission":"1"})", ""},
        {R"({"admission":2})", ""},
        {R"({"admission":1.0,"version":"1.4.0","migrationIds":[""],"contractMigrationIds":[]})",
         ""},
        {R"({"admission":1,"version":"1.4a","migrationIds":[],"contractMigrationIds":[]})", ""},
        {R"({"admission":1,"version":"1.4.0","migrationIds":[]})", ""},
        {"", R"({"externals":["ext-a"]})"},
        {"", R"({"externals":[],"node":"20"})"},
        {"", R"([])"},
        {"", "missing"},
    };
    for (const auto& [build_text, host_text] : incomplete) {
        const Value record = build_text.empty() ? build : Value::parse(build_text);
        // The word "missing" is a marker, not JSON, and must be caught before the parse. The null
        // value chosen for it is only a filler, as the pointer below does not refer to it.
        const Value host_value = host_text.empty()        ? host
                                 : host_text == "missing" ? Value()
                                                          : Value::parse(host_text);
        // A null pointer means that there is no host record. That fails for "windows", although
        // the same null pointer was accepted for "plan9" above.
        const Value* host_ptr = host_text == "missing" ? nullptr : &host_value;
        // A single absent or malformed field yields nullopt; partly filled facts are not returned.
        EXPECT_EQ(build_admission_facts("windows", record, host_ptr, {}, {}), std::nullopt)
            << build_text << " / " << host_text;
    }
}

}  // namespace
}  // namespace tovrel::admission
