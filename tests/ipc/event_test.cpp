/*
 * Checks how one line of JSON becomes a typed event, which fault is reported when it cannot, and
 * how an event is rendered as text for logs. Parsing tests cover the object and array forms,
 * member order, number ranges, nesting depth and error positions. Rendering tests feed parsed
 * events to describe_ipc_event and require that private text shows up as a length and the session
 * secret as a fixed placeholder. The two halves meet where a rendered event serves to compare the
 * outcomes of two parses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "ipc/ipc.hpp"

namespace tovrel::ipc {
namespace {

// For lines that should parse. After a failure it returns Unknown, so a caller's std::get for
// another event throws and gtest reports it, rather than the test reading a value that is not
// there.
IpcEvent parsed(std::string_view line) {
    auto event = parse_ipc_event(line);
    EXPECT_TRUE(event.has_value()) << line << " -> " << event.error();
    return event.value_or(IpcEvent{event::Unknown{}});
}

// Builds a line whose total depth is levels: the event object counts as one and the brackets
// supply the rest, so nested(3) has the action [[]]. It needs at least 2, since with 1 the action
// would have no value.
std::string nested(std::size_t levels) {
    std::string inner;
    for (std::size_t i = 1; i < levels; ++i) inner += "[";
    for (std::size_t i = 1; i < levels; ++i) inner += "]";
    return R"({"type":"COMPUTER_USE_ACTION","requestId":"r","action":)" + inner + "}";
}

TEST(IpcEventParse, ReadyInEveryForm) {
    for (std::string_view line : {
             R"({"type":"READY","port":3847,"httpsPort":3848})",
             R"({"type":"READY","port":3847,"httpsPort":3848,"relaySessionSecret":null})",
             R"({"port":3847,"type":"READY","httpsPort":3848})",
             R"({"\u0074ype":"RE\u0041DY","port":3847,"httpsPort":3848})",
             R"(["READY",3847,3848,null,null])",
             " \t{\"type\":\"READY\",\"port\":3847,\"httpsPort\":3848}\r\n ",
         }) {
        const IpcEvent event = parsed(line);
        ASSERT_TRUE(std::holds_alternative<event::Ready>(event)) << line;
        const auto& ready = std::get<event::Ready>(event);
        EXPECT_EQ(ready.port, 3847) << line;
        EXPECT_EQ(ready.https_port, 3848) << line;
        // Absent and null both mean no value.
        EXPECT_FALSE(ready.data_dir) << line;
        EXPECT_FALSE(ready.relay_session_secret) << line;
    }
}

TEST(IpcEventParse, FillsEveryVariantFromItsMembers) {
    const auto ready = std::get<event::Ready>(
        parsed(R"({"type":"READY","port":1,"httpsPort":2,"dataDir":"d","relaySessionSecret":""})"));
    EXPECT_EQ(ready.data_dir, "d");
    // An empty string is a value, unlike null or an absent member, so the secret is present here.
    ASSERT_TRUE(ready.relay_session_secret);
    EXPECT_EQ(ready.relay_session_secret->expose_secret(), "");

    const auto status = std::get<event::Status>(
        parsed(R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":0,)"
               R"("httpsEnabled":false})"));
    EXPECT_TRUE(status.is_running);
    EXPECT_FALSE(status.https_port);
    EXPECT_FALSE(status.cert_fingerprint);

    const auto sync = std::get<event::SyncStatus>(
        parsed(R"({"type":"SYNC_STATUS","lastSyncTimestamp":18446744073709551615,"threadsCount":1,)"
               R"("skillsCount":2,"attachmentsCount":3,"hasSettings":true,"hasUIAssets":false,)"
               R"("hasAgentBundle":true,"uiAssetsVersion":"1.2","agentBundleVersion":null})"));
    // The largest 64-bit value must survive exactly; a double could not hold it.
    EXPECT_EQ(sync.last_sync_timestamp, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(sync.attachments_count, 3u);
    EXPECT_FALSE(sync.has_ui_assets);
    EXPECT_EQ(sync.ui_assets_version, "1.2");
    EXPECT_FALSE(sync.agent_bundle_version);

    const auto tab = std::get<event::BrowserCreateTab>(parsed(
        R"({"type":"BROWSER_CREATE_TAB","requestId":"r1","url":"x","active":true,"incognito":false})"));
    EXPECT_EQ(tab.url, "x");
    // This member was left out of the line and falls back to false.
    EXPECT_FALSE(tab.headless);

    const auto action = std::get<event::ComputerUseAction>(
        parsed(R"({"type":"COMPUTER_USE_ACTION","requestId":"r2","action":null})"));
    // The action may be any JSON value, null included, but it has to be there: the table of
    // refused lines has the same event without it.
    EXPECT_TRUE(action.action.is_null());

    EXPECT_TRUE(std::get<event::McpServers>(parsed(R"({"type":"MCP_SERVERS","servers":[]})"))
                    .servers.empty());
    EXPECT_FALSE(
        std::get<event::NotifyUser>(parsed(R"({"type":"NOTIFY_USER","title":"t","body":"b"})"))
            .thread_id);
    // Nested objects are generic values: only the event's own members are judged for duplicates.
    const auto nested_dup = std::get<event::ComputerUseAction>(
        parsed(R"({"type":"COMPUTER_USE_ACTION","requestId":"r","action":{"a":1,"a":2}})"));
    // The later of two equal names wins inside a nested value, where the event's own members would
    // be refused as duplicates.
    EXPECT_EQ(nested_dup.action["a"], 2);
}

TEST(IpcEventParse, UnknownAndBareVariantsIgnoreTheirMembers) {
    // Type names are compared exactly, so lowercase, an empty name and a leading space are all
    // unknown. That is an accepted event, not a fault, and its members are ignored.
    for (std::string_view line :
         {R"({"type":"ready","port":3847,"httpsPort":3848})",
          R"({"type":"STOP","x":[1,{"y":null}]})", R"({"type":""})", R"({"type":" READY"})"}) {
        // 22 is the position of Unknown, directly after the known types 0 to 21.
        EXPECT_EQ(parsed(line).index(), 22u) << line;
    }
    // An event without fields ignores extra members in the object form. The array form is
    // stricter: an extra element there is a fault.
    EXPECT_TRUE(std::holds_alternative<event::Stopped>(parsed(R"({"type":"STOPPED","reason":5})")));
    EXPECT_TRUE(std::holds_alternative<event::McpAllServersStopped>(
        parsed(R"(["MCP_ALL_SERVERS_STOPPED"])")));
}

TEST(IpcEventParse, TagsFollowTheTable) {
    // The first, a middle and the last known name fix the numbering, so a reordered table shows up
    // here. Names that are not found give 22.
    EXPECT_EQ(ipc_event_tag("READY"), 0u);
    EXPECT_EQ(ipc_event_tag("BROWSER_NAVIGATE"), 11u);
    EXPECT_EQ(ipc_event_tag("COMPUTER_USE_SESSION"), 21u);
    EXPECT_EQ(ipc_event_tag("Ready"), 22u);
    EXPECT_EQ(ipc_event_tag("READY "), 22u);
}

TEST(IpcEventParse, IntegerMembersTakeOnlyIntegersInRange) {
    // The value is spliced in as raw JSON, so a row can hold a string with its quotes or a number
    // in any notation. The httpsPort before it is valid, which leaves port as the sole cause of a
    // fault.
    const auto port = [](std::string_view value) {
        return parse_ipc_event(std::string(R"({"type":"READY","httpsPort":1,"port":)") +
                               std::string(value) + "}");
    };
    EXPECT_EQ(std::get<event::Ready>(port("0").value()).port, 0);
    EXPECT_EQ(std::get<event::Ready>(port("65535").value()).port, 65535);
    // The kind of number is judged before its range. 3847.0 and 1e3 are whole numbers but written
    // as floating point, so they are refused by type. The last value is 2 to the power of 64, one
    // more than a 64-bit integer holds, so it too is read as floating point; its row stops before
    // the printed number.
    const struct {
        std::string_view value;
        std::string_view error;
    } refused[] = {
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"70000", "invalid value: integer `70000`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"3847.0", "invalid type: floating point `3847.0`, expected u16"},
        {"1e3", "invalid type: floating point `1000.0`, expected u16"},
        {"\"3847\"", "invalid type: string <4 chars>, expected u16"},
        {"18446744073709551616", "invalid type: floating point"},
    };
    for (const auto& c : refused) {
        auto result = port(c.value);
        ASSERT_FALSE(result) << c.value;
        EXPECT_TRUE(result.error().starts_with(c.error)) << c.value << ": " << result.error();
    }
    // Same method for a 32-bit field: 4294967295 is accepted and one more is refused.
    const auto count = [](std::string_view value) {
        return parse_ipc_event(
            std::string(R"({"type":"STATUS","isRunning":true,"extensionConnected":true,)"
                        R"("httpsEnabled":true,"clientCount":)") +
            std::string(value) + "}");
    };
    EXPECT_EQ(std::get<event::Status>(count("4294967295").value()).client_count, 4294967295u);
    ASSERT_FALSE(count("4294967296"));
    EXPECT_TRUE(count("4294967296")
                    .error()
                    .starts_with("invalid value: integer `4294967296`, expected u32"));
}

TEST(IpcEventParse, ConfidenceTakesAnyNumber) {
    // Reads just the confidence, so the rows can differ in how that one number is written.
    const auto confidence = [](std::string_view line) {
        return std::get<event::VoiceTranscription>(parsed(line)).confidence;
    };
    // An absent confidence counts as 0, while a null one is refused in the table further down.
    EXPECT_EQ(confidence(R"({"type":"VOICE_TRANSCRIPTION","text":"hello"})"), 0.0f);
    // An integer is accepted for a floating-point field, although the reverse is not.
    EXPECT_EQ(confidence(R"({"type":"VOICE_TRANSCRIPTION","text":"h","confidence":1})"), 1.0f);
    EXPECT_EQ(confidence(R"({"type":"VOICE_TRANSCRIPTION","text":"h","confidence":0.93})"), 0.93f);
    // There is no clamping to the range 0 to 1.
    EXPECT_EQ(confidence(R"({"type":"VOICE_TRANSCRIPTION","text":"h","confidence":-2})"), -2.0f);
    // 1e39 is above the largest float, about 3.4e38, and becomes infinity instead of a fault.
    EXPECT_TRUE(
        std::isinf(confidence(R"({"type":"VOICE_TRANSCRIPTION","text":"h","confidence":1e39})")));
    // The array form may also leave out this trailing field because it has a default. The optional
    // fields of READY have to be written as null there.
    EXPECT_EQ(confidence(R"(["VOICE_TRANSCRIPTION","hi"])"), 0.0f);
}

// Every refused line, with the start of the error it must give (the position follows).
TEST(IpcEventParse, RefusesWithTheFirstFaultInReadingOrder) {
    // The order of checks decides which fault is reported when a line has several. A bad type ends
    // reading at once, ahead of later syntax errors. Syntax errors in the members come before
    // wrong types and missing members, and those come before trailing text. Among repeated members
    // the first is converted before the second counts as a duplicate, so error 1 followed by "b"
    // is a type fault. In arrays the reported length leaves out the type: READY with one port has
    // length 1.
    const struct {
        std::string_view line;
        std::string_view error;
    } table[] = {
        {"hello", "expected value"},
        {"\xEF\xBB\xBF{\"type\":\"STOPPED\"}", "byte-order mark is not allowed"},
        {R"({"type":"READY","port":1)", "EOF while parsing"},
        {R"("READY")", "invalid type: string <5 chars>, expected internally tagged enum IpcEvent"},
        {"null", "invalid type: null, expected internally tagged enum IpcEvent"},
        {"5", "invalid type: integer `5`, expected internally tagged enum IpcEvent"},
        {"{}", "missing member `type`"},
        {"[]", "missing member `type`"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"([5,1])", "invalid type: integer `5`, expected variant identifier"},
        // The tag is judged as soon as it is read, before a later syntax fault.
        {R"({"type":5,"x":})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"type":"ERROR","type":"ERROR","error":"a"})", "duplicate member `type`"},
        // Every member is read before any is converted.
        {R"({"type":"READY","port":"x","httpsPort":})", "expected value"},
        {R"({"type":"ERROR","error":"a","error":"b"})", "duplicate member `error`"},
        {R"({"type":"ERROR","error":1,"error":"b"})",
         "invalid type: integer `1`, expected a string"},
        {R"({"type":"READY","port":3847})", "missing member `httpsPort`"},
        {R"({"type":"READY"})", "missing member `port`"},
        {R"({"type":"READY"} x)", "missing member `port`"},
        {R"({"type":"STOPPED"} x)", "trailing characters"},
        {R"({"type":"STOPPED"}{"type":"STOPPED"})", "trailing characters"},
        {R"({"type":"STATUS","isRunning":1,"extensionConnected":false,"clientCount":0,"httpsEnabled":false})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"VOICE_TRANSCRIPTION","text":"h","confidence":null})",
         "invalid type: null, expected f32"},
        {R"({"type":"BROWSER_CREATE_TAB","requestId":"r1","url":"x","active":true})",
         "missing member `incognito`"},
        {R"({"type":"BROWSER_CREATE_TAB","requestId":"r1","url":"x","active":true,"incognito":false,"headless":null})",
         "invalid type: null, expected a boolean"},
        {R"({"type":"COMPUTER_USE_ACTION","requestId":"r2"})", "missing member `action`"},
        {R"({"type":"MCP_SERVERS","servers":{}})", "invalid type: object, expected an array"},
        {R"({"type":"NOTIFY_USER","title":"t","body":"b","threadId":7})",
         "invalid type: integer `7`, expected a string"},
        {R"({"type":"READY","port":1,"httpsPort":2,"relaySessionSecret":{}})",
         "invalid type: object, expected a string"},
        {R"(["READY",3847])",
         "invalid length 1, expected struct variant IpcEvent::Ready with 4 elements"},
        {R"(["ERROR"])",
         "invalid length 0, expected struct variant IpcEvent::Error with 1 element"},
        {R"(["READY",3847,3848,null])",
         "invalid length 3, expected struct variant IpcEvent::Ready with 4 elements"},
        {R"(["STOPPED",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["nope",1,2])", "invalid length 2, expected 0 elements in sequence"},
        {R"(["ERROR","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["READY","3847",3848,null,null])", "invalid type: string <4 chars>, expected u16"},
        {R"(["STOPPED"] x)", "trailing characters"},
        {"{\"type\":\"ERROR\",\"error\":\"\\ud800\"}", "lone leading surrogate"},
    };
    for (const auto& c : table) {
        const auto result = parse_ipc_event(c.line);
        ASSERT_FALSE(result) << c.line;
        // Compares the start only, because the position that follows differs from row to row.
        EXPECT_TRUE(result.error().starts_with(c.error))
            << c.line << "\n  got: " << result.error() << "\n want: " << c.error;
        EXPECT_NE(result.error().find(" at line 1 column "), std::string::npos) << result.error();
    }
}

// A line whose type comes first is read straight into its fields; one whose type comes later
// is held member by member until the type is known. Both must give the same event, or the same
// fault at the same place, whatever the members hold.
TEST(IpcEventParse, TheTypeFirstOrLastGivesTheSameOutcome) {
    // The rows mix complete events with missing, mistyped, repeated, out-of-range and unknown
    // members, because both ways of reading have to agree on faults as well as on values.
    const struct {
        std::string_view type;
        std::string_view members;  // without braces; the type goes before or after them
    } table[] = {
        {"READY", R"("port":3847,"httpsPort":3848,"dataDir":"/d","relaySessionSecret":"s")"},
        {"READY", R"("port":3847,"httpsPort":3848,"dataDir":null,"extra":{"a":[1,{"b":2}]})"},
        {"READY", R"("port":3847)"},
        {"READY", R"("port":"3847","httpsPort":3848)"},
        {"READY", R"("port":70000,"httpsPort":3848)"},
        {"READY", R"("port":1,"httpsPort":2,"relaySessionSecret":{})"},
        {"STATUS", R"("isRunning":true,"extensionConnected":false,"clientCount":2,)"
                   R"("httpsEnabled":true,"httpsPort":null,"certFingerprint":"ab\u00e9\n")"},
        {"ERROR", R"("error":1,"error":"b")"},
        {"ERROR", R"("error":"a","error":1)"},
        {"ERROR", R"("error":"a\"b","error":"c")"},
        {"ERROR", R"("Error":"a")"},
        {"VOICE_TRANSCRIPTION", R"("text":"hi","confidence":0.5)"},
        {"VOICE_TRANSCRIPTION", R"("confidence":null,"text":"hi")"},
        {"BROWSER_NAVIGATE", R"("requestId":"r-1042","tabId":"17","url":"https://a.example/?q=1")"},
        {"BROWSER_NAVIGATE", R"("requestId":"r","tabId":17,"url":"u","tabId":"x")"},
        {"BROWSER_CREATE_TAB", R"("requestId":"r1","url":"x","active":true,"incognito":false)"},
        {"NOTIFY_USER", R"("title":"t","body":"b","threadId":7)"},
        {"MCP_SERVERS", R"("servers":[{"k":"v"},2])"},
        {"COMPUTER_USE_ACTION", R"("requestId":"r2","action":{"action":"click","x":[1,2]})"},
        {"COMPUTER_USE_SESSION", R"("active":true,"primaryColor":"#fff","threadId":null)"},
        {"STOPPED", R"("anything":[1,"x"],"else":null)"},
        {"NO_SUCH_TYPE", R"("a":1)"},
    };
    // Reduces either result to one string. The prefixes keep an event from matching a fault, and
    // the fault text includes its column, so places are compared too.
    const auto outcome = [](const std::string& line) {
        auto event = parse_ipc_event(line);
        return event ? "event " + describe_ipc_event(*event) : "fault " + event.error();
    };
    for (const auto& c : table) {
        const std::string type = R"("type":")" + std::string(c.type) + "\"";
        // Both lines are made of the same pieces and one comma, so they have equal length and
        // their closing braces share a column. A mistyped member sits at different columns in the
        // two, so the results match only because such faults are placed at the end of the object.
        const std::string first = "{" + type + "," + std::string(c.members) + "}";
        const std::string last = "{" + std::string(c.members) + "," + type + "}";
        EXPECT_EQ(outcome(first), outcome(last)) << first;
    }
    // The column counts from 1 and is that of the closing brace: 13 characters up to the comma, 14
    // for the type, then the brace at 28.
    EXPECT_EQ(parse_ipc_event(R"({"port":3847,"type":"READY"})").error(),
              "missing member `httpsPort` at line 1 column 28");
}

TEST(IpcEventParse, NestingStopsAt127Levels) {
    // The limit includes the event object itself: 126 arrays inside it are accepted and 127 are
    // not.
    const auto deep = parse_ipc_event(nested(127));
    ASSERT_TRUE(deep) << deep.error();
    const auto deeper = parse_ipc_event(nested(128));
    ASSERT_FALSE(deeper);
    EXPECT_TRUE(deeper.error().starts_with("recursion limit exceeded")) << deeper.error();
}

TEST(IpcEventParse, ErrorsNameWhereTheReaderStood) {
    // A missing member is known once the object closes, so the position is the closing brace.
    // Trailing text is reported at its first character that is not a space, here the x at column
    // 20.
    EXPECT_EQ(parse_ipc_event(R"({"type":"READY","port":3847})").error(),
              "missing member `httpsPort` at line 1 column 28");
    EXPECT_EQ(parse_ipc_event(R"({"type":"STOPPED"} x)").error(),
              "trailing characters at line 1 column 20");
}

TEST(IpcEventDescribe, RendersFieldsInTableOrder) {
    // The text uses the field names of the C++ types, not those of the JSON, and shows optionals
    // as None or Some. Quotes, backslashes and control characters are escaped, and so is the
    // invisible U+200B, while é stays readable. The server list shrinks to a count, which keeps
    // the environment values inside it out of the text.
    const struct {
        std::string_view line;
        std::string_view text;
    } table[] = {
        {R"({"type":"READY","port":3847,"httpsPort":3848,"relaySessionSecret":"s3cr3t-value"})",
         "Ready { port: 3847, https_port: 3848, data_dir: None, relay_session_secret: "
         "Some(SessionSecret(<redacted>)) }"},
        {R"({"type":"STOPPED"})", "Stopped"},
        {R"({"type":"whatever"})", "Unknown"},
        {R"({"type":"ERROR","error":"a\"b\\c\n\r\t\u0000\u001b\u200b é"})",
         R"(Error { error: "a\"b\\c\n\r\t\0\u{1b}\u{200b} é" })"},
        {R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":2,"httpsEnabled":true,"httpsPort":3848})",
         "Status { is_running: true, extension_connected: false, client_count: 2, https_enabled: "
         "true, https_port: Some(3848), cert_fingerprint: None }"},
        {R"({"type":"MCP_SERVERS","servers":[{"name":"a","env":{"TOKEN":"tk-123"}},2]})",
         "McpServers { servers: <2 entries> }"},
    };
    for (const auto& c : table) EXPECT_EQ(describe_ipc_event(parsed(c.line)), c.text) << c.line;
}

// Identifiers stay readable so that log lines can be matched up. Lengths count characters, not
// bytes or JSON escapes: the second row has five letters, a space and one emoji written as a
// surrogate pair, so 7. The action is measured as compact JSON, 34 characters. A URL keeps scheme,
// lowercased host, port and path, drops the user and password, and gives query and fragment by
// length. A data URL keeps just its scheme, and text that is not a URL shows its length alone.
TEST(IpcEventDescribe, ShowsWhatPeopleWriteOnlyByItsLength) {
    // Every event with a member that may hold dictated speech, a notification, a script, typed
    // text or a URL with a query. `hidden` must not appear in the text.
    const struct {
        std::string_view line;
        std::string_view text;
        // Usually a piece of the private value. In the row with an empty query it is a quote
        // followed by the scheme, which checks that a URL is printed without quotes.
        std::string_view hidden;
    } table[] = {
        {R"({"type":"VOICE_TRANSCRIPTION","text":"my pin is 4711","confidence":0.5})",
         "VoiceTranscription { text: <14 chars>, confidence: 0.5 }", "4711"},
        {R"({"type":"VOICE_TRANSCRIPTION","text":"gr\u00fc\u00dfe \ud83d\ude00"})",
         "VoiceTranscription { text: <7 chars>, confidence: 0.0 }", "gr"},
        {R"({"type":"NOTIFY_USER","title":"Bank","body":"Code 55123","threadId":"t"})",
         R"(NotifyUser { title: <4 chars>, body: <10 chars>, thread_id: Some("t") })", "55123"},
        {R"({"type":"NOTIFY_USER","title":"Bank","body":""})",
         "NotifyUser { title: <4 chars>, body: <0 chars>, thread_id: None }", "Bank"},
        {R"({"type":"BROWSER_EVAL_SCRIPT","requestId":"r","tabId":"2","script":"pw.value='hunter2'"})",
         R"(BrowserEvalScript { request_id: "r", tab_id: "2", script: <18 chars> })", "hunter2"},
        {R"({"type":"COMPUTER_USE_ACTION","requestId":"r","action":{"action":"type","text":"hunter2"}})",
         R"(ComputerUseAction { request_id: "r", action: <34 chars> })", "hunter2"},
        {R"({"type":"BROWSER_CREATE_TAB","requestId":"r1","url":"https://u:pw@Example.com:8443/a/b?token=xyz#frag","active":true,"incognito":false})",
         R"(BrowserCreateTab { request_id: "r1", url: https://example.com:8443/a/b?<9 chars>#<4 chars>, active: true, incognito: false, headless: false })",
         "xyz"},
        {R"({"type":"BROWSER_NAVIGATE","requestId":"r","tabId":"1","url":"http://a.test/?#"})",
         R"(BrowserNavigate { request_id: "r", tab_id: "1", url: http://a.test/?<0 chars>#<0 chars> })",
         "\"http"},
        {R"({"type":"BROWSER_NAVIGATE","requestId":"r","tabId":"1","url":"data:text/plain,secret"})",
         R"(BrowserNavigate { request_id: "r", tab_id: "1", url: data:<17 chars> })", "secret"},
        {R"({"type":"BROWSER_NAVIGATE","requestId":"r","tabId":"1","url":"not a url secret"})",
         R"(BrowserNavigate { request_id: "r", tab_id: "1", url: <16 chars> })", "secret"},
    };
    for (const auto& c : table) {
        const std::string text = describe_ipc_event(parsed(c.line));
        EXPECT_EQ(text, c.text) << c.line;
        // Looks redundant after the exact comparison, but still fails if someone updates the
        // expected text to one that shows the value.
        EXPECT_EQ(text.find(c.hidden), std::string::npos) << text;
    }
}

TEST(IpcEventDescribe, NeverShowsTheSessionSecret) {
    // READY is the only event that carries a secret; every way it can arrive is checked.
    for (
        std::string_view line : {
            R"({"type":"READY","port":1,"httpsPort":2,"relaySessionSecret":"s3cr3t-value"})",
            R"({"type":"READY","port":1,"httpsPort":2,"dataDir":"d","relaySessionSecret":"s3cr3t-value"})",
            R"(["READY",1,2,null,"s3cr3t-value"])",
        }) {
        const std::string text = describe_ipc_event(parsed(line));
        // Searches for the first part of the value, so a shortened secret would be caught as well.
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
        // The text still tells that a secret was present, which helps when a connection is being
        // diagnosed.
        EXPECT_NE(text.find("Some(SessionSecret(<redacted>))"), std::string::npos) << text;
    }
    // An empty secret renders like any other, so the placeholder gives away neither the length nor
    // whether there was content. The debug and display forms use the same text.
    const SessionSecret empty("");
    EXPECT_EQ(log_debug(empty), "SessionSecret(<redacted>)");
    EXPECT_EQ(log_display(SessionSecret("s3cr3t-value")), "SessionSecret(<redacted>)");
}

}  // namespace
}  // namespace tovrel::ipc
