/*
 * Checks the pure text side of the debug log, with no relay, clock or files: the request token,
 * the relay's JSON turned into text, the fallback text and the redaction. The time is passed in as
 * a number, so whole outputs can be compared. Bad input is expected to shrink the text, not to
 * fail: a member of the wrong type counts as missing.
 */
#include <gtest/gtest.h>

#include "tray/tray.hpp"

namespace tovrel::tray {
namespace {

constexpr std::uint64_t kNow = 1'738'364'709'000;  // 2025-01-31T23:05:09Z

// Text that does not parse is reported as a failure of the test, which then goes on with an empty
// value instead of stopping.
std::string unified(std::string_view json_text) {
    auto value = json::parse(json_text);
    EXPECT_TRUE(value) << json_text;
    return unified_debug_log_text(value.value_or(json::Value()), kNow);
}

TEST(DebugLogText, TheTokenIsTheRelaysFormat) {
    // The integration tests expect the same literal from the relay's side, so a change to the
    // format has to be made in both places.
    EXPECT_EQ(relay_request_token("tovrel2_", "test-secret", "native-shell", ""),
              "tovrel2_bmF0aXZlLXNoZWxs:_e8d4c5f7aad0addf91aec5e07e579985");
    EXPECT_EQ(utc_stamp(kNow), "2025-01-31T23:05:09Z");
    EXPECT_EQ(utc_stamp(0), "1970-01-01T00:00:00Z");
}

TEST(DebugLogText, TheRelaysJsonIsReadMemberByMemberWithDefaults) {
    const std::string head = "=== Tovrel Unified Debug Log ===\nTimestamp: 2025-01-31T23:05:09Z\n";
    struct Case {
        const char* json;
        std::string rest;  // after the heading and the timestamp
    };
    // A total that is negative, fractional or 2^64 loses its line, while 2^64 - 1 is kept. Sources
    // that are not strings are skipped, and the line goes when none remain. Log entries are never
    // dropped: even the bare 5 prints with time 0, INFO and an empty source. Times wrap at a day:
    // 86401002 ms is one day plus 1.002 s, so 00:00:01.002.
    const std::vector<Case> cases = {
        {"[1,2]", "\n"},
        {"null", "\n"},
        {R"({"totalCount":-1})", "\n"},
        {R"({"totalCount":2.5})", "\n"},
        {R"({"totalCount":18446744073709551616})", "\n"},
        {R"({"totalCount":18446744073709551615})", "Total entries: 18446744073709551615\n\n"},
        {R"({"sources":["relay",7,"agent"]})", "Sources: relay, agent\n\n"},
        {R"({"sources":[]})", "\n"},
        {R"({"sources":[1,2]})", "\n"},
        {R"({"logs":[{"timestamp":1000,"args":"x"}]})", "\n00:00:01.000 [INFO] [] x\n"},
        {R"({"logs":[{"timestamp":86401002,"level":"warn","source":"agent","args":"y"}]})",
         "\n00:00:01.002 [WARN] [agent] y\n"},
        {R"({"logs":[5,{"timestamp":-3,"level":7,"source":null,"args":["z"]}]})",
         "\n00:00:00.000 [INFO] [] \n00:00:00.000 [INFO] [] \n"},
        {R"({"totalCount":2,"sources":["relay"],"logs":[]})",
         "Total entries: 2\nSources: relay\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(unified(c.json), head + c.rest) << c.json;
}

TEST(DebugLogText, TheFallbackKeepsTheLast200LinesOfEachSection) {
    std::string thousand;
    for (int i = 1; i <= 1000; ++i) thousand += "line " + std::to_string(i) + "\n";
    // The cut applies to each section by itself. "\r\n" becomes "\n", but a lone "\r" neither ends
    // a line nor disappears. An empty section keeps its heading.
    const auto text = fallback_debug_log_text(
        {{"desktop.log", thousand}, {"desktop.log.1", "a\r\nb\rc\n"}, {"empty", ""}}, kNow);
    std::string expected = "=== Tovrel Debug Log ===\nTimestamp: 2025-01-31T23:05:09Z\n\n";
    expected += "=== desktop.log ===\n";
    // The last line goes without its newline here because the next literal starts with it.
    for (int i = 801; i <= 1000; ++i)
        expected += "line " + std::to_string(i) + (i < 1000 ? "\n" : "");
    expected += "\n\n=== desktop.log.1 ===\na\nb\rc\n\n=== empty ===\n\n\n";
    EXPECT_EQ(text, expected);
}

TEST(DebugLogText, RedactionCoversSecretsHeadersMembersAndQueries) {
    const std::vector<std::string> secrets = {"s3cr3t", "tovrel2_abc:_0123"};
    struct Case {
        const char* in;
        const char* out;
    };
    // How far a value reaches depends on its form: a header's runs to the end of the line, a JSON
    // member's to the closing quote past escaped ones, a query's to "&" or "#". The known secrets
    // are replaced wherever they stand. Names must match whole, so "tokens=3" stays.
    const std::vector<Case> cases = {
        {"key is s3cr3t and s3cr3t", "key is <redacted> and <redacted>"},
        {"GET /x x-relay-auth: tovrel2_abc:_0123", "GET /x x-relay-auth: <redacted>"},
        {"Authorization: Bearer abc.def\nnext", "Authorization: <redacted>\nnext"},
        {"cookie=sid=1; other=2", "cookie=<redacted>"},
        {R"({"relaySessionSecret":"x\"y","token":"t","password":"p","apiKey":"k","ok":"v"})",
         R"({"relaySessionSecret":"<redacted>","token":"<redacted>","password":"<redacted>","apiKey":"<redacted>","ok":"v"})"},
        {R"({"headers":{"authorization":"Basic QQ=="}})",
         R"({"headers":{"authorization":"<redacted>"}})"},
        {"GET /a?token=abc&x=1&key=k2#f and ?secret=s&password=p",
         "GET /a?token=<redacted>&x=1&key=<redacted>#f and ?secret=<redacted>&password=<redacted>"},
        {"nothing to hide here: tokens=3", "nothing to hide here: tokens=3"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_debug_log(c.in, secrets), c.out) << c.in;
}

// Lines as long as a page's state dump: the redaction walks them once, in constant stack.
TEST(DebugLogText, RedactionOfVeryLongLinesKeepsItsRules) {
    const std::string big(100'000, 'a');
    struct Case {
        std::string in;
        std::string out;
    };
    // An empty query value is still replaced, and spaces after a header's colon are kept. "cookie"
    // followed by spaces but no separator is plain text. A name may follow a hyphen, as in
    // "my-cookie", but not a letter, as in "precookie".
    const std::vector<Case> cases = {
        {R"({"token":")" + big + R"("})", R"({"token":"<redacted>"})"},
        {R"({"Token" : ")" + big + R"(\"x"} tail)", R"({"Token" : "<redacted>"} tail)"},
        // A value cut off by the log's own clipping still hides what it shows.
        {R"(x {"secret":")" + big + "\nnext", R"(x {"secret":"<redacted>)" + std::string("\nnext")},
        {"cookie: " + big + "\r\nok", "cookie: <redacted>\r\nok"},
        {"Authorization:" + std::string(100'000, ' ') + "Bearer x",
         "Authorization:" + std::string(100'000, ' ') + "<redacted>"},
        {"GET /?key=" + big + "&z=1", "GET /?key=<redacted>&z=1"},
        {"cookie " + std::string(100'000, ' ') + "none",
         "cookie " + std::string(100'000, ' ') + "none"},
        {big + "\"" + big, big + "\"" + big},
        {std::string(50'000, '"') + "token", std::string(50'000, '"') + "token"},
        {"&token=&" + big, "&token=<redacted>&" + big},
        {"precookie: kept; my-cookie: v", "precookie: kept; my-cookie: <redacted>"},
    };
    for (const auto& c : cases) {
        // Prints the first 60 characters, since a failing input can be over 100,000 long.
        EXPECT_EQ(redact_debug_log(c.in, {}), c.out) << c.in.substr(0, 60);
    }
}

}  // namespace
}  // namespace tovrel::tray
