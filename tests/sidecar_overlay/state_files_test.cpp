/*
 * Checks the building blocks under the state files: loading and atomic saving of JSON, UTC time
 * stamps, joining of manifest paths and strict JSON equality. Most tests are tables of input and
 * expected result, where a refused input gives an empty optional or a fallback value. The save
 * test works on a real folder and looks at what is left behind after success and after failure.
 * Loading and saving take the file layer as an argument, while the other functions are plain
 * calculations on their arguments.
 */
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "bundle_fixture.hpp"
#include "platform/sim/faulty_files.hpp"

namespace tovrel::sidecar_overlay {
namespace {

using json::Value;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The machine's files; the adapter has no state.
const platform::StandardFiles disk;

TEST(StateFiles, LoadingFallsBackToAnEmptyBadList) {
    TempDir dir;
    const Value fallback = Value::parse(R"({"bad":[]})");
    EXPECT_EQ(load_ota_state(disk, dir.path()), fallback);
    std::filesystem::create_directories(dir / "sidecar-ota");
    // In turn: valid JSON that is not an object, no JSON at all, text after a complete object, a
    // byte that is not valid UTF-8, and an empty file.
    for (const char* text : {"[1,2]", "not json", "{\"a\":1} x", "\"\xff\"", ""}) {
        write_file(dir / "sidecar-ota/state.json", text);
        EXPECT_EQ(load_ota_state(disk, dir.path()), fallback) << text;
    }
    write_file(dir / "sidecar-ota/state.json", R"({"current":null,"x":1.0})");
    // A readable object comes back as it is, without a `bad` list being filled in. Code that uses
    // a loaded state must therefore cope with the key being absent.
    const Value loaded = load_ota_state(disk, dir.path());
    EXPECT_TRUE(loaded["x"].is_number_float());
    EXPECT_FALSE(loaded.contains("bad"));
}

TEST(StateFiles, WritesSortedTwoSpaceJsonThroughATempFileInAMissingFolder) {
    TempDir dir;
    const auto target = dir / "sidecar-ota" / "state.json";
    // The keys are out of order on purpose. The value also covers the empty array and object,
    // which stay on one line, a float that keeps its `.0`, and a non-ASCII letter that is written
    // as UTF-8 and not escaped.
    const Value value =
        Value::parse("{\"b\":1,\"a\":{\"d\":[],\"c\":true},\"e\":{},\"f\":2.0,\"g\":\"\xC3\xA9\"}");
    ASSERT_TRUE(write_json_atomic(disk, target, value).has_value());
    EXPECT_EQ(read_file(target),
              "{\n  \"a\": {\n    \"c\": true,\n    \"d\": []\n  },\n  \"b\": 1,\n  \"e\": {},\n"
              "  \"f\": 2.0,\n  \"g\": \"\xC3\xA9\"\n}");
    // The process id is part of the name, so two processes saving the same file do not share a
    // temporary file. A target without an extension gets `.json` as well.
    EXPECT_EQ(temp_path_for(target, 4242), dir / "sidecar-ota" / "state.json.4242.tmp");
    EXPECT_EQ(temp_path_for(dir / "state", 7), dir / "state.json.7.tmp");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "sidecar-ota")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"state.json"});

    // A failed write leaves the old document and no temporary file.
    platform::sim::FaultyFiles faulty{disk};
    const auto temp = temp_path_for(target, process::current_process_id());
    // A folder stands where the document should go, and a file cannot replace a folder, so the
    // save has to fail.
    std::filesystem::create_directory(target.parent_path() / "blocker");
    const auto blocked = write_json_atomic(disk, target.parent_path() / "blocker", value);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_FALSE(std::filesystem::exists(
        temp_path_for(target.parent_path() / "blocker", process::current_process_id())));
    faulty.fail(platform::sim::FileOp::PrivateDir);
    EXPECT_FALSE(write_json_atomic(faulty, target, Value::object()).has_value());
    EXPECT_FALSE(std::filesystem::exists(temp));
    // These seven characters begin the document saved first. The failed save carried an empty
    // object, which would have left `{}`.
    EXPECT_EQ(read_file(target).substr(0, 7), "{\n  \"a\"");
}

TEST(StateFiles, TimeStamps) {
    EXPECT_EQ(parse_utc_millis("2024-02-29T23:59:59.999Z"), 1'709'251'199'999u);
    EXPECT_EQ(parse_utc_millis("1970-01-01T00:00:00.000Z"), 0u);
    // The format is fixed in width and strict: three digits of milliseconds, a capital `T` and
    // `Z`, digits alone in each field. `+024` and `+2` are there because a lenient number parser
    // would take the sign. Dates before 1970, hour 24 and second 60 are refused too.
    for (const char* text :
         {"2023-02-29T00:00:00.000Z", "1969-12-31T23:59:59.999Z", "2024-02-29T23:59:59.999z",
          "2024-02-29T23:59:59.99Z", "2024-02-29T23:59:59.9999Z", "+024-02-29T23:59:59.999Z",
          "2024-+2-29T23:59:59.999Z", "2024-02-29T24:00:00.000Z", "2024-13-01T00:00:00.000Z",
          "2024-00-01T00:00:00.000Z", "2024-04-31T00:00:00.000Z", "2024-02-29 23:59:59.999Z",
          "2024-02-29T23:60:00.000Z", "2024-02-29T23:59:60.000Z", ""}) {
        EXPECT_EQ(parse_utc_millis(text), std::nullopt) << text;
    }
    EXPECT_EQ(format_utc_millis(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_utc_millis(1'709'251'199'999), "2024-02-29T23:59:59.999Z");
    // The last millisecond that fits a four-digit year.
    EXPECT_EQ(format_utc_millis(253'402'300'799'999), "9999-12-31T23:59:59.999Z");
    // Round trips over the first days, then over four centuries in uneven steps.
    for (std::uint64_t ms = 0; ms < 3 * 86'400'000ull; ms += 997'331) {
        ASSERT_EQ(parse_utc_millis(format_utc_millis(ms)), ms) << ms;
    }
    // Steps of about 92 days run from 1970 to about 2369, past 2000, which is a leap year, and
    // past 2100, 2200 and 2300, which are not.
    for (std::uint64_t ms = 0; ms < 12'600'000'000'000ull; ms += 7'919'191'919) {
        ASSERT_EQ(parse_utc_millis(format_utc_millis(ms)), ms) << ms;
    }
    // The day after a leap day: 10,957 days to the start of 2000, then 31 and 29 more. The next
    // line checks that a negative day count also works.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
    EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
    // A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number. Part
    // milliseconds are dropped, so 1,999 microseconds give 1.
    EXPECT_EQ(unix_millis(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
    EXPECT_EQ(unix_millis(std::chrono::system_clock::time_point(std::chrono::microseconds(1'999))),
              1u);
}

TEST(StateFiles, ManifestPathsJoinOnlyAsPlainNames) {
    const std::filesystem::path root = "/data/relay";
    // A path needs a leading slash and then non-empty parts, none of them exactly `.` or `..`,
    // though `.hidden` is fine. Backslash and colon are refused because Windows reads them as a
    // separator and a drive mark. The last row gives its length, as the string would otherwise end
    // at the NUL.
    const std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> rows = {
        {"/a/b", root / "a" / "b"},
        {"/server-bundle.cjs", root / "server-bundle.cjs"},
        {"/.hidden", root / ".hidden"},
        {"/a/../b", std::nullopt},
        {"/.", std::nullopt},
        {"/..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"a/b", std::nullopt},
        {"/a//b", std::nullopt},
        {"/a/", std::nullopt},
        {"/a\\b", std::nullopt},
        {"/C:x", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& [path, expected] : rows) {
        EXPECT_EQ(safe_relative_join(root, path), expected) << path;
    }
}

TEST(StateFiles, JsonEqualityKeepsNumberKindsApart) {
    const std::vector<std::tuple<std::string, std::string, bool>> rows = {
        {"1", "1", true},
        {"1", "1.0", false},
        {"1.0", "1.0", true},
        {"-1", "-1", true},
        {"18446744073709551615", "18446744073709551615", true},
        {"null", "null", true},
        {"null", "false", false},
        {"[1,[2]]", "[1,[2]]", true},
        {"[1,[2]]", "[1,[2.0]]", false},
        {"{\"a\":1}", "{\"a\":1}", true},
        {"{\"a\":1}", "{\"a\":1,\"b\":1}", false},
        {"\"x\"", "\"x\"", true},
        {"\"1\"", "1", false},
    };
    for (const auto& [a, b, equal] : rows) {
        // The parse results are used unchecked, so each text in the table must be valid JSON.
        EXPECT_EQ(json_equal(*json::parse(a), *json::parse(b)), equal) << a << " " << b;
        // The swapped order matters for the object with an extra key: a comparison that walks the
        // keys of one side alone would find `{"a":1}` equal in one direction.
        EXPECT_EQ(json_equal(*json::parse(b), *json::parse(a)), equal) << b << " " << a;
    }
}

}  // namespace
}  // namespace tovrel::sidecar_overlay
