/*
 * Checks the logger from a single formatted line up to the macros that write it. The first tests
 * call format_line, level_column, clip and the display and debug field makers directly, so
 * expected text can be compared byte for byte. The filter test feeds environment values to Filter
 * and asks whether a level and target pass. The last test joins these parts: a ScopedCapture holds
 * a filter, the macros log through it, and the captured lines show what was written.
 */
#include "base/log.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovrel::log {
namespace {

// Microseconds since the Unix epoch, so the last six digits are the fraction that the layout
// prints.
constexpr std::int64_t kSample = 1741340465123456;  // 2025-03-07T09:41:05.123456Z

TEST(LogLine, HasTheExactLayout) {
    // INFO is padded to five columns, hence two spaces after the Z. The display field is written
    // bare, while the debug field is quoted and its single backslash doubled.
    EXPECT_EQ(format_line(kSample, Level::Info, "tovrel_lib::sidecar", "Sidecar started",
                          {display("pid", 4242), debug("path", std::string("C:\\a b"))}),
              "2025-03-07T09:41:05.123456Z  INFO tovrel_lib::sidecar: Sidecar started pid=4242 "
              "path=\"C:\\\\a b\"\n");
    // A missing time has its own placeholder and is not the same as time 0, which is a valid
    // instant and prints as 1970. With no fields, the line ends right after the message.
    EXPECT_EQ(format_line(std::nullopt, Level::Error, "t", "m", {}), "<unknown time> ERROR t: m\n");
    EXPECT_EQ(format_line(0, Level::Trace, "t", "m", {}),
              "1970-01-01T00:00:00.000000Z TRACE t: m\n");
}

TEST(LogLine, LevelsAreRightAlignedInFiveColumns) {
    const std::pair<Level, std::string_view> table[] = {
        {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
        {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
    };
    for (const auto& [level, text] : table) EXPECT_EQ(level_column(level), text);
}

TEST(LogLine, OutsideTextCannotStartANewLine) {
    // A link or a sidecar line that carries a line break must not forge a second log line.
    const std::string forged = "x\n2025-01-01T00:00:00.000000Z ERROR tovrel_lib: fake\r\x1b[31m";
    // The same hostile text goes in through the message, a display field and a debug field, since
    // each must be escaped. Display leaves out the quotes but not the escaping.
    const std::string line = format_line(kSample, Level::Info, "tovrel_lib", "Deep link: " + forged,
                                         {display("url", forged), debug("q", forged),
                                          display("seps", std::string("a\u2028b\u2029c\u0085d"))});
    // The first line break found must also be the last character, which proves that the line holds
    // exactly one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_NE(line.find("x\\n2025"), std::string::npos);
    EXPECT_NE(line.find("\\u{1b}[31m"), std::string::npos);
    // These three code points count as line breaks in Unicode, so a viewer may split on them even
    // without a newline byte.
    EXPECT_NE(line.find("seps=a\\u{2028}b\\u{2029}c\\u{85}d"), std::string::npos);
}

TEST(LogLine, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // Launch arguments are raw bytes; the log file must stay UTF-8 whatever they hold.
    const std::string raw = "tovrel://x\xFF\xFEy\xE2\x82";
    const std::string line =
        format_line(kSample, Level::Info, "t", "m " + raw, {display("a", raw), debug("b", raw)});
    EXPECT_TRUE(text::is_valid_utf8(line)) << line;
    // FF and FE can never occur in UTF-8 and become one replacement each. E2 82 is the start of a
    // three-byte character cut short, and the pair becomes a single replacement.
    const std::string repaired = "tovrel://x\uFFFD\uFFFDy\uFFFD";
    EXPECT_NE(line.find("m " + repaired + " a=" + repaired + " b=\"" + repaired + "\""),
              std::string::npos)
        << line;
}

TEST(LogClip, KeepsShortTextsAndCutsLongOnesOnACharacterBoundary) {
    // The limit counts bytes and leaves out the appended note. In the third case the text has 8
    // bytes and byte 5 falls inside the two-byte character, so the cut moves back to 4 and 4 bytes
    // are reported.
    const struct {
        std::string text;
        std::size_t max;
        std::string expected;
    } table[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef\u2026 [1 bytes left out]"},
        // "é" is two bytes: a cut inside it keeps the character out whole.
        {"abcd\u00e9fg", 5, "abcd\u2026 [4 bytes left out]"},
        {std::string(15'000'000, 'x'), 4096,
         std::string(4096, 'x') + "\u2026 [14995904 bytes left out]"},
    };
    for (const auto& c : table) EXPECT_EQ(clip(c.text, c.max), c.expected) << c.max;
}

TEST(LogFields, DisplayAndDebugForms) {
    struct Case {
        Field field;
        std::string_view expected;
    };
    const std::optional<std::string> some = "ui";
    const std::optional<std::string> none;
    // Field values are compared as finished text. Redacted gives the same placeholder in both
    // forms, so choosing debug over display cannot reveal the secret.
    const Case table[] = {
        {display("s", std::string_view("plain \"text\"")), "plain \"text\""},
        {debug("s", std::string_view("say \"hi\"\\")), "\"say \\\"hi\\\"\\\\\""},
        {debug("tab", std::string_view("a\tb")), "\"a\\tb\""},
        {debug("o", some), "Some(\"ui\")"},
        {debug("o", none), "None"},
        {display("n", -17), "-17"},
        {display("b", true), "true"},
        {display("p", std::filesystem::path("/x/y")), "/x/y"},
        {debug("p", std::filesystem::path("/x/y")), "\"/x/y\""},
        {display("secret", Redacted<std::string>("hunter2")), "<redacted>"},
        {debug("secret", Redacted<std::string>("hunter2")), "<redacted>"},
    };
    for (const auto& c : table) EXPECT_EQ(c.field.value, c.expected) << c.field.name;
}

TEST(LogFilter, DecidesByLongestMatchingTargetPrefix) {
    struct Case {
        std::optional<std::string> env;
        Level level;
        std::string_view target;
        bool written;
    };
    // Prefixes match as plain text, so "tovrel" also covers "tovrel_lib::window". With
    // "tovrel=warn,tovrel_lib::sidecar=trace" the longer prefix lets a sidecar trace through,
    // while an info event from the window module meets only warn and is dropped. A bare level
    // applies to any target.
    const Case table[] = {
        // unset: the default keeps the program's own modules and the sidecar's stderr
        {std::nullopt, Level::Debug, "tovrel_lib::window", true},
        {std::nullopt, Level::Trace, "tovrel_lib::window", false},
        {std::nullopt, Level::Debug, "sidecar::stderr", true},
        {std::nullopt, Level::Error, "framework::webview", false},
        // a valid filter alone decides
        {"framework=info", Level::Info, "framework::webview", true},
        {"framework=info", Level::Error, "tovrel_lib", false},
        {"tovrel=warn,tovrel_lib::sidecar=trace", Level::Trace, "tovrel_lib::sidecar", true},
        {"tovrel=warn,tovrel_lib::sidecar=trace", Level::Info, "tovrel_lib::window", false},
        {"tovrel=off", Level::Error, "tovrel_lib", false},
        {"info", Level::Info, "anything", true},
        {" tovrel = error ,", Level::Error, "tovrel_lib", true},
        // garbage, empty and invalid UTF-8 fall back to the default
        {"tovrel=loud", Level::Debug, "tovrel_lib", true},
        {"tovrel=loud", Level::Debug, "other", false},
        {"", Level::Debug, "tovrel_lib", true},
        {"=debug", Level::Debug, "tovrel_lib", true},
        {"tovrel=debug\xff", Level::Debug, "tovrel_lib", true},
        {"\xff=trace", Level::Trace, "tovrel_lib", false},
    };
    for (const auto& c : table) {
        const Filter f = Filter::from_env_value(c.env);
        EXPECT_EQ(f.enabled(c.level, c.target), c.written)
            << (c.env ? *c.env : "<unset>") << " " << c.target;
    }
}

TEST(LogDispatch, DisabledEventsCostNoFormatting) {
    ScopedCapture capture(Filter::from_env_value("tovrel=info"));
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return 1;
    };
    // The macro has to ask the filter before it evaluates its arguments. A plain function call
    // would run expensive() first and the count would reach 2.
    LOG_DEBUG("tovrel_lib", "dropped", display("v", expensive()));
    LOG_INFO("tovrel_lib", "kept", display("v", expensive()));
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(capture.lines().size(), 1u);
    // Only the end is compared, because the line starts with the time of the call.
    EXPECT_TRUE(capture.lines()[0].ends_with(" INFO tovrel_lib: kept v=1\n"));
}

}  // namespace
}  // namespace tovrel::log
