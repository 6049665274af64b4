/*
 * Feeds raw sidecar output to the IPC line parser and checks both the events that come out and the
 * warnings logged for refused lines. parse_ipc_lines takes chunks and keeps an unfinished line in
 * the caller's carry string between calls, while read_ipc_line takes one line that is already cut.
 * Warnings are read through a log capture, which has to exist before the parser runs. Many of the
 * checks concern redaction: a refused line is logged with its strings replaced by their lengths,
 * or as a bare length when it cannot be decoded at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "ipc/ipc.hpp"

namespace tovrel::ipc {
namespace {

constexpr std::string_view kStopped = R"({"type":"STOPPED"})";
constexpr std::string_view kNavigate =
    R"({"type":"BROWSER_NAVIGATE","requestId":"r","tabId":"1","url":"u"})";

// Reduces events to their positions in the IpcEvent variant; in the checks below 3 is STOPPED and
// 11 is BROWSER_NAVIGATE. Reordering the variant's alternatives changes these numbers even if
// parsing stays the same.
std::vector<std::size_t> tags(const std::vector<IpcEvent>& events) {
    std::vector<std::size_t> out;
    for (const auto& e : events) out.push_back(e.index());
    return out;
}

// The copy of the line that the warning carries, or nothing when no warning was written.
std::optional<std::string> warned_copy(std::string_view line) {
    log::ScopedCapture capture;
    std::string carry;
    // The newline is needed: without it the line would wait in carry and give neither an event nor
    // a warning.
    const auto events = parse_ipc_lines(carry, std::string(line) + "\n");
    EXPECT_TRUE(events.empty()) << line;
    const auto lines = capture.lines();
    if (lines.empty()) return std::nullopt;
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN tovrel_lib::ipc: Failed to parse IPC event: "),
              std::string::npos)
        << lines[0];
    constexpr std::string_view kSeparator = " \u2014 line: ";
    const std::size_t at = lines[0].find(kSeparator);
    // With no separator the whole log line is returned, so the caller's comparison fails and
    // prints what was really written.
    if (at == std::string::npos) return lines[0];
    std::string copy = lines[0].substr(at + kSeparator.size());
    if (copy.ends_with('\n')) copy.pop_back();
    return copy;
}

TEST(IpcLines, CutsChunksIntoLines) {
    std::string carry;
    EXPECT_EQ(
        tags(parse_ipc_lines(carry, std::string(kStopped) + "\n" + std::string(kNavigate) + "\n")),
        (std::vector<std::size_t>{3, 11}));
    EXPECT_TRUE(carry.empty());

    // Ten characters without a newline give no event and stay in carry. The next call completes
    // the text but still not the line, so the event appears only with the newline after it, and
    // whatever follows that newline becomes the new carry.
    EXPECT_TRUE(parse_ipc_lines(carry, kNavigate.substr(0, 10)).empty());
    EXPECT_EQ(carry, kNavigate.substr(0, 10));
    EXPECT_TRUE(parse_ipc_lines(carry, kNavigate.substr(10)).empty());
    EXPECT_EQ(tags(parse_ipc_lines(carry, "\n{\"type\":")), (std::vector<std::size_t>{11}));
    EXPECT_EQ(carry, "{\"type\":");
    EXPECT_EQ(tags(parse_ipc_lines(carry, "\"STOPPED\"}\r\n")), (std::vector<std::size_t>{3}));
    EXPECT_TRUE(carry.empty());
}

TEST(IpcLines, TrimsUnicodeWhiteSpaceButNotTheByteOrderMark) {
    log::ScopedCapture capture;
    std::string carry;
    // Five lines go in: a padded STOPPED, an empty line, a blank one, a STOPPED between U+00A0,
    // U+3000 and U+2029, and one behind U+FEFF. Blank lines are skipped without a warning, and
    // U+FEFF is not trimmed, so two events and one warning come out.
    const std::string chunk = " \t" + std::string(kStopped) + " \r\n" +  // spaces, tab, CR LF
                              "\n \t\r\n" +                              // empty and blank lines
                              "\xC2\xA0\xE3\x80\x80" + std::string(kStopped) + "\xE2\x80\xA9\n" +
                              "\xEF\xBB\xBF" + std::string(kStopped) + "\n";
    EXPECT_EQ(tags(parse_ipc_lines(carry, chunk)), (std::vector<std::size_t>{3, 3}));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);  // only the line with the byte-order mark is reported
    EXPECT_NE(lines[0].find("byte-order mark"), std::string::npos) << lines[0];
}

TEST(IpcLines, RejectedLineDoesNotStopTheOthers) {
    log::ScopedCapture capture;
    std::string carry;
    // Three of the five lines are refused: plain text, a valid object with text after it, and a
    // READY whose port is negative. The events on either side of the READY keep their order.
    const std::string chunk = "hello\n" + std::string(kStopped) + " x\n" + std::string(kNavigate) +
                              "\n" + R"({"type":"READY","port":-1,"httpsPort":1})" + "\n" +
                              std::string(kStopped) + "\n";
    EXPECT_EQ(tags(parse_ipc_lines(carry, chunk)), (std::vector<std::size_t>{11, 3}));
    EXPECT_EQ(capture.lines().size(), 3u);
    // Column 40 is the end of the READY line, not the place of the bad number: 25 characters up to
    // and including -1, then 15 for the httpsPort member and the closing brace. The copy is
    // written from the parsed object, so its keys come out sorted.
    EXPECT_TRUE(capture.contains(
        "Failed to parse IPC event: invalid value: integer `-1`, expected u16 at line 1 column 40 "
        "\u2014 line: {\"httpsPort\":1,\"port\":-1,\"type\":\"READY\"}"));
}

TEST(IpcLines, WarningCarriesARedactedCopy) {
    // A line that parses as JSON keeps its keys, numbers and nulls, and its top-level type stays
    // readable, while a nested "type" is redacted like other strings. Lengths count characters,
    // not bytes: "sécret" is 6 although UTF-8 needs 7 bytes. The READY without its closing brace
    // does not parse, so only its 54 characters are reported.
    const struct {
        std::string_view line;
        std::string_view copy;
    } table[] = {
        // Not JSON at all: only its length, since a broken READY line holds the secret.
        {"hello", "<5 chars>"},
        {R"({"type":"READY","port":1,"relaySessionSecret":"s3cr3t")", "<54 chars>"},
        {R"({"type":"BROWSER_CLOSE_TAB","requestId":"r1"})",
         R"({"requestId":"<2 chars>","type":"BROWSER_CLOSE_TAB"})"},
        {R"({"type":"BROWSER_CLOSE_TAB","requestId":7,"extra":{"type":"inner","list":[1,"ab",null]}})",
         R"({"extra":{"list":[1,"<2 chars>",null],"type":"<5 chars>"},"requestId":7,"type":"BROWSER_CLOSE_TAB"})"},
        {R"({"type":"READY","port":1,"httpsPort":70000,"relaySessionSecret":"s3cr3t"})",
         R"({"httpsPort":70000,"port":1,"relaySessionSecret":"<6 chars>","type":"READY"})"},
        {R"({"type":5,"v":1.5e300})", R"({"type":5,"v":1.5e300})"},
        {R"([1,"x"])", R"([1,"<1 chars>"])"},
        {R"("sécret")", R"("<6 chars>")"},
        {R"({"type":"STOPPED"} {"a":1})", "<26 chars>"},
    };
    // A line that logs no warning yields nullopt, which equals no expected copy, so a missing
    // warning fails here too.
    for (const auto& c : table) EXPECT_EQ(warned_copy(c.line), c.copy) << c.line;

    // 128 levels fail both decodes, so the line is reported by its length.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(warned_copy(deep), "<256 chars>");
}

// A relay that puts its session secret into a member of the wrong kind: neither the error
// text nor the copy of the line may show it.
TEST(IpcLines, ASecretInTheWrongPlaceStaysOutOfTheWarning) {
    constexpr std::string_view kSecret = "s3cr3t-9f8e7d";
    // Each entry is valid JSON of the wrong shape, so it reaches the redacted copy instead of the
    // length-only form. The secret has 13 characters, hence the "<13 chars>" expected for each
    // line.
    const std::string lines[] = {
        R"({"type":"READY","port":"s3cr3t-9f8e7d","httpsPort":1})",
        R"({"type":"MCP_SERVERS","servers":"s3cr3t-9f8e7d"})",
        R"(["READY","s3cr3t-9f8e7d",1])",
        R"({"type":"STATUS","isRunning":"s3cr3t-9f8e7d","extensionConnected":true,)"
        R"("clientCount":0,"httpsEnabled":false})",
        R"({"type":"READY","port":{"inner":["s3cr3t-9f8e7d"]},"httpsPort":1})",
        R"({"type":{"value":"s3cr3t-9f8e7d"}})",
        R"({"type":["s3cr3t-9f8e7d"],"port":1})",
    };
    for (const auto& line : lines) {
        // A new capture for each line keeps the count of one warning from including earlier lines.
        log::ScopedCapture capture;
        std::string carry;
        EXPECT_TRUE(parse_ipc_lines(carry, line + "\n").empty()) << line;
        ASSERT_EQ(capture.lines().size(), 1u) << line;
        EXPECT_EQ(capture.lines()[0].find(kSecret), std::string::npos) << capture.lines()[0];
        EXPECT_NE(capture.lines()[0].find("<13 chars>"), std::string::npos) << capture.lines()[0];
    }
}

// The sidecar's reader hands over the lines it cut; decoding them, and every refusal, is here.
TEST(IpcLines, ALineCutByTheReaderIsDecodedOrRefusedHere) {
    log::ScopedCapture capture;
    // The reader has removed the newline but may leave a carriage return, which is trimmed here
    // with the other white space.
    const auto stopped = read_ipc_line(" " + std::string(kStopped) + "\r");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->index(), 3u);
    EXPECT_FALSE(read_ipc_line(" \t"));
    EXPECT_TRUE(capture.lines().empty());

    // Not text: only its length in bytes, since nothing of it can be trusted.
    const std::string bytes = R"({"type":"ERROR","error":")" + std::string("\xff\xfe") + R"("})";
    // 0xFF and 0xFE never occur in UTF-8, so there are no characters to count and the warning
    // gives the size in bytes.
    EXPECT_FALSE(read_ipc_line(bytes));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains(
        " WARN tovrel_lib::ipc: Failed to parse IPC event: line is not valid UTF-8 \u2014 line: <" +
        std::to_string(bytes.size()) + " bytes>"));
}

TEST(IpcLines, NothingIsReportedWhenWarningsAreOff) {
    // The filter admits only errors for this target. The bad line is still dropped and the good
    // one still decoded; only the report is missing.
    log::ScopedCapture capture(log::Filter::parse("tovrel_lib::ipc=error").value());
    std::string carry;
    EXPECT_EQ(tags(parse_ipc_lines(carry, "hello\n" + std::string(kStopped) + "\n")),
              (std::vector<std::size_t>{3}));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(IpcLines, RedactsEveryStringByItsScalarCount) {
    nlohmann::json value = nlohmann::json::parse(
        R"({"e":"","w":"caf\u00e9s","emoji":"\ud83d\ude00","n":[null,true,3,-1.5,{"deep":["x"]}]})");
    redact_json_strings(value);
    EXPECT_EQ(value,
              nlohmann::json::parse(R"({"e":"<0 chars>","w":"<5 chars>","emoji":"<1 chars>",)"
                                    R"("n":[null,true,3,-1.5,{"deep":["<1 chars>"]}]})"));
    // The value itself may be a string, with no object or array around it.
    nlohmann::json text = "ab";
    redact_json_strings(text);
    EXPECT_EQ(text, "<2 chars>");
}

}  // namespace
}  // namespace tovrel::ipc
