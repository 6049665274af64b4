// Which offered releases count as updates: version precedence, the equal-precedence rules
// (publication date against build time, build metadata against the build label), the dotted
// label order and the UTC timestamp reader.

#include <gtest/gtest.h>

#include "updater/updater.hpp"

namespace tovrel::updater {
namespace {

// A text that does not parse is reported with its content and replaced by a default version, so
// the remaining cases of a table still run.
semver::Version v(std::string_view text) {
    auto parsed = semver::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(semver::Version{});
}

// Serves as build time and reference point; the tables below give publication times as seconds
// after it.
constexpr std::int64_t kBuild = 1'740'823'200;  // 2025-03-01T10:00:00Z

TEST(ParseRfc3339, ReadsUtcTimesOnly) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> expected;
    };
    // Surrounding white space, a lower-case t or z and a fraction of a second are accepted, and
    // the fraction is dropped. Second 60 is allowed for leap seconds and simply adds 60, while 61
    // is refused. Only the letter Z marks UTC: even +00:00 gives nothing. A leading plus is part
    // of a number, but a plus alone is not one.
    const Case cases[] = {
        {"2025-03-01T10:00:00Z", kBuild},
        {"2025-03-01T10:00:00.123Z", kBuild},
        {"  2025-03-01t10:00:00z \n", kBuild},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"+2025-+03-01T10:00:00Z", kBuild},
        // The day is not checked against the month: February 31st is March 3rd.
        {"2025-02-31T00:00:00Z", 1'740'960'000},
        {"2025-03-01T10:00:60Z", kBuild + 60},
        {"2024-02-29T00:00:00Z", 1'709'164'800},
        {"2025-03-01T10:00:00+00:00", std::nullopt},
        {"2025-03-01 10:00:00Z", std::nullopt},
        {"2025-13-01T10:00:00Z", std::nullopt},
        {"2025-00-01T10:00:00Z", std::nullopt},
        {"2025-03-32T10:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T10:60:00Z", std::nullopt},
        {"2025-03-01T10:00:61Z", std::nullopt},
        {"2025-03-01T10:00Z", std::nullopt},
        {"2025-03T10:00:00Z", std::nullopt},
        {"2025-03-01T10:00:-1Z", std::nullopt},
        {"2025-03-01T+:00:00Z", std::nullopt},
        {"Z", std::nullopt},
        {"", std::nullopt},
        // Years far out of range give nothing rather than a wrapped value.
        {"9223372036854775807-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

TEST(DottedLabels, CompareNumbersNumericallyAndTextByBytes) {
    struct Case {
        std::string_view first;
        std::string_view second;
        std::strong_ordering expected;
    };
    // Labels are compared part by part between the dots. Two numbers compare by value, so 10 beats
    // 9 and 01 equals 1; otherwise the bytes decide. When one label runs out first, the shorter is
    // less. 18446744073709551616 is 2^64, one more than fits, so it is compared as text and '1'
    // sorts before '9'.
    const Case cases[] = {
        {"1.10", "1.9", std::strong_ordering::greater},
        {"1.2", "1.2.0", std::strong_ordering::less},
        {"1.2.0", "1.2", std::strong_ordering::greater},
        {"A", "a", std::strong_ordering::less},
        {"01", "1", std::strong_ordering::equal},
        {"+7", "7", std::strong_ordering::equal},
        {"abc", "abd", std::strong_ordering::less},
        {"ab", "abc", std::strong_ordering::less},
        {"+", "5", std::strong_ordering::less},  // a lone "+" is text: '+' sorts before '5'
        {"18446744073709551616", "9", std::strong_ordering::less},  // no number past 64 bits
        {"", "", std::strong_ordering::equal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_prerelease(c.first, c.second), c.expected)
            << c.first << " vs " << c.second;
    }
    // Every part between the dots must be non-empty and of one kind. The numeric test is stricter
    // than the comparison above: "+7" compares as 7, yet "+1" does not pass as a numeric part.
    EXPECT_TRUE(is_alphabetic_label("abc.DEF"));
    EXPECT_FALSE(is_alphabetic_label("abc.d1"));
    EXPECT_FALSE(is_alphabetic_label("abc..d"));
    EXPECT_FALSE(is_alphabetic_label(""));
    EXPECT_TRUE(is_numeric_label("20250301.2"));
    EXPECT_FALSE(is_numeric_label("2025.+1"));
    EXPECT_FALSE(is_numeric_label(""));
}

TEST(CompareUpdateVersions, FollowsPrecedenceThenDatesThenBuildLabels) {
    const std::optional<std::int64_t> none;
    struct Case {
        std::string_view current;
        std::string_view remote;
        std::optional<std::int64_t> published;
        std::optional<std::int64_t> build_time;
        std::optional<std::string> label;
        bool expected;
    };
    // Precedence settles the matter first: 1.3.9 stays refused although published 999 seconds
    // after the build. For equal versions without metadata both times must be known. With metadata
    // the label may decide alone, but when both times are known the date must pass as well:
    // 1.4.0+7 over 1.4.0+6 is refused at 5 seconds and accepted at 6. Labels of one kind must be
    // greater; a number against letters, or a mix such as a0 against a1, only has to differ.
    const Case cases[] = {
        {"1.4.0", "1.4.1", none, none, {}, true},
        {"1.4.0", "1.3.9", kBuild + 999, kBuild, {}, false},
        {"1.4.0", "1.4.0-beta.1", none, none, {}, false},
        {"1.4.0-beta.1", "1.4.0", none, none, {}, true},
        // Equal precedence, no metadata: only a publication more than 5 s after the build.
        {"1.4.0", "1.4.0", kBuild + 5, kBuild, {}, false},
        {"1.4.0", "1.4.0", kBuild + 6, kBuild, {}, true},
        {"1.4.0", "1.4.0", none, kBuild, {}, false},
        {"1.4.0", "1.4.0", kBuild + 6, none, {}, false},
        // Remote metadata against the current version's own metadata.
        {"1.4.0+6", "1.4.0+7", none, kBuild, {}, true},
        {"1.4.0+6", "1.4.0+7", kBuild + 6, kBuild, {}, true},
        {"1.4.0+6", "1.4.0+7", kBuild + 5, kBuild, {}, false},
        {"1.4.0+9", "1.4.0+10", none, none, {}, true},
        {"1.4.0+abd", "1.4.0+abc", none, none, {}, false},
        {"1.4.0+abc", "1.4.0+5", none, none, {}, true},
        {"1.4.0+7", "1.4.0+7", none, none, {}, false},
        {"1.4.0+a1", "1.4.0+a0", none, none, {}, true},  // letters and digits mixed
        // The build label stands in for missing metadata.
        {"1.4.0", "1.4.0+20250301.2", none, none, "20250301.2", false},
        {"1.4.0", "1.4.0+20250302.1", none, none, "20250301.2", true},
        {"1.4.0", "1.4.0+20250302.1", kBuild + 1, kBuild, "20250301.2", false},
        {"1.4.0", "1.4.0+20250228.1", none, none, "20250301.2", false},
        {"1.4.0", "1.4.0+anything", none, none, {}, true},
        {"1.4.0", "1.4.0+anything", none, none, "", true},
        {"1.4.0", "1.4.0+anything", kBuild, kBuild, {}, false},
        // Extreme times cannot overflow the slack.
        {"1.4.0",
         "1.4.0",
         std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::min(),
         {},
         true},
        {"1.4.0",
         "1.4.0",
         std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max() - 5,
         {},
         false},
    };
    for (const auto& c : cases) {
        // The second argument pairs the offered version with its publication time; build time and
        // label describe the running program.
        EXPECT_EQ(compare_update_versions(v(c.current), {v(c.remote), c.published}, c.build_time,
                                          c.label),
                  c.expected)
            << c.current << " -> " << c.remote << " label " << c.label.value_or("<none>");
    }
}

TEST(BuildFacts, TakeTheLabelAfterTheVersionAndTheBuildDate) {
    const auto current = v("1.4.0");
    struct Case {
        std::optional<BuildRecord> record;
        std::optional<std::string> label;
        std::optional<std::int64_t> time;
    };
    // The label is what follows the running version and a dash. A record for 1.4.1 gives no label
    // to 1.4.0, and neither does a dash with nothing after it. Label and time are read
    // independently: an unreadable date such as "yesterday" costs only the time, and a missing
    // version text only the label.
    const Case cases[] = {
        {std::nullopt, {}, {}},
        {BuildRecord{"1.4.0-20250301.2", "2025-03-01T10:00:00Z"}, "20250301.2", kBuild},
        {BuildRecord{"1.4.0", std::nullopt}, {}, {}},
        {BuildRecord{"1.4.0-", "yesterday"}, {}, {}},
        {BuildRecord{"1.4.1-20250301.2", std::nullopt}, {}, {}},
        {BuildRecord{std::nullopt, "2025-03-01T10:00:00Z"}, {}, kBuild},
    };
    for (const auto& c : cases) {
        const auto facts = build_facts(current, c.record);
        EXPECT_EQ(facts.build_label, c.label);
        EXPECT_EQ(facts.build_time, c.time);
    }
    // The running version contains a dash itself, so the whole version text has to be taken off
    // first. Cutting at the first dash would give "rc.1+7-x" instead of "x".
    EXPECT_EQ(
        build_facts(v("1.4.0-rc.1+7"), BuildRecord{"1.4.0-rc.1+7-x", std::nullopt}).build_label,
        "x");
}

}  // namespace
}  // namespace tovrel::updater
