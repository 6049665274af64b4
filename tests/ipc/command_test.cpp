/*
 * Pins the exact JSON text that serialize_ipc_command gives for each command in a table, then its
 * string escaping and its error path. The expected values are whole strings, so member order,
 * spacing and the choice between null and an absent member are all part of the contract. Most
 * checks go through one helper that reports a failed write and carries on; the invalid UTF-8 case
 * calls the serializer directly because it needs the error.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ipc/ipc.hpp"

namespace tovrel::ipc {
namespace {

// Gives an empty string after a failed write, so the caller's comparison fails as well instead of
// reading a missing value. gtest evaluates the streamed error() just on failure, when there is an
// error to read.
std::string written(const IpcCommand& command) {
    auto text = serialize_ipc_command(command);
    EXPECT_TRUE(text.has_value()) << text.error();
    return text.value_or("");
}

TEST(IpcCommandWrite, GivesTheExactBytes) {
    using namespace command;
    // Flags start out false, which the expected text for scripting_only relies on: six false
    // members and one true.
    BrowserCapabilities all;
    all.supports_tab_groups = all.supports_cdp = all.supports_standalone_mode = true;
    all.supports_sidebar = all.has_side_panel = all.supports_screenshots = true;
    all.supports_scripting = true;
    BrowserCapabilities scripting_only;
    scripting_only.supports_scripting = true;
    // Absent optionals are treated in two ways. CancelRun and ComputerUseResult leave the member
    // out, while the eval and screenshot results write null. Presence decides, not value, so a
    // width of 0 is still written. The largest 32-bit and 64-bit integers must appear with all
    // their digits, not rounded through a floating-point number.
    const struct {
        IpcCommand command;
        std::string_view text;
    } table[] = {
        {Stop{}, R"({"type":"STOP"})"},
        {GetStatus{}, R"({"type":"GET_STATUS"})"},
        {GetSyncStatus{}, R"({"type":"GET_SYNC_STATUS"})"},
        {SystemWake{}, R"({"type":"SYSTEM_WAKE"})"},
        {ListMcpServers{}, R"({"type":"LIST_MCP_SERVERS"})"},
        {StopAllMcpServers{}, R"({"type":"STOP_ALL_MCP_SERVERS"})"},
        {CancelRun{}, R"({"type":"CANCEL_RUN"})"},
        {CancelRun{"t1"}, R"({"type":"CANCEL_RUN","threadId":"t1"})"},
        {ComputerUseResult{"r1", "done", {}, {}, {}, {}},
         R"({"type":"COMPUTER_USE_RESULT","requestId":"r1","output":"done"})"},
        {ComputerUseResult{"r1", "done", {}, {}, 1920, 1080},
         R"({"type":"COMPUTER_USE_RESULT","requestId":"r1","output":"done","width":1920,"height":1080})"},
        {ComputerUseResult{"r1", {}, "failed", "QUJD", 0, {}},
         R"({"type":"COMPUTER_USE_RESULT","requestId":"r1","error":"failed","base64Image":"QUJD","width":0})"},
        {BrowserEvalResult{"r", "t", "42", {}},
         R"({"type":"BROWSER_EVAL_RESULT","requestId":"r","tabId":"t","result":"42","error":null})"},
        {BrowserScreenshotResult{"r", "t", {}, {}, {}, "no tab"},
         R"({"type":"BROWSER_SCREENSHOT_RESULT","requestId":"r","tabId":"t","dataUrl":null,"width":null,"height":null,"error":"no tab"})"},
        {BrowserScreenshotResult{"r", "t", "data:x", 4294967295u, 1, {}},
         R"({"type":"BROWSER_SCREENSHOT_RESULT","requestId":"r","tabId":"t","dataUrl":"data:x","width":4294967295,"height":1,"error":null})"},
        {BrowserTabCreated{"r", "7", "https://a/", "A", true, 0},
         R"({"type":"BROWSER_TAB_CREATED","requestId":"r","tabId":"7","url":"https://a/","title":"A","active":true,"index":0})"},
        {BrowserTabCreated{"r", "7", "u", "t", false, 18446744073709551615u},
         R"({"type":"BROWSER_TAB_CREATED","requestId":"r","tabId":"7","url":"u","title":"t","active":false,"index":18446744073709551615})"},
        {BrowserNavigationEvent{"7", "u", "line\n\"q\" \xC3\xA9", true},
         "{\"type\":\"BROWSER_NAVIGATION_EVENT\",\"tabId\":\"7\",\"url\":\"u\",\"title\":"
         "\"line\\n\\\"q\\\" \xC3\xA9\",\"isLoading\":true}"},
        {BrowserTabClosed{"7"}, R"({"type":"BROWSER_TAB_CLOSED","tabId":"7"})"},
        {BrowserTabActivated{"7"}, R"({"type":"BROWSER_TAB_ACTIVATED","tabId":"7"})"},
        {BrowserRegister{"builtin-desktop", scripting_only},
         R"({"type":"BROWSER_REGISTER","browserId":"builtin-desktop","capabilities":{"supportsTabGroups":false,"supportsCDP":false,"supportsStandaloneMode":false,"supportsSidebar":false,"hasSidePanel":false,"supportsScreenshots":false,"supportsScripting":true}})"},
        {BrowserRegister{"b", all},
         R"({"type":"BROWSER_REGISTER","browserId":"b","capabilities":{"supportsTabGroups":true,"supportsCDP":true,"supportsStandaloneMode":true,"supportsSidebar":true,"hasSidePanel":true,"supportsScreenshots":true,"supportsScripting":true}})"},
    };
    for (const auto& c : table) EXPECT_EQ(written(c.command), c.text);
}

TEST(IpcCommandWrite, EscapesTextsAndKeepsOneLine) {
    // The length 11 counts the bytes of the first literal. The rest is U+2028 and an emoji, both
    // expected to pass through as raw UTF-8.
    const std::string text =
        std::string("\"\\/\b\t\n\f\r\x1b\x01\x7f", 11) + "\xE2\x80\xA8\xF0\x9F\x98\x80";
    // Quote, backslash and control characters below 0x20 are escaped, with the short form where
    // JSON has one and lowercase hex otherwise. The slash and 0x7f stay as they are.
    const std::string line = written(command::CancelRun{text});
    EXPECT_EQ(line,
              "{\"type\":\"CANCEL_RUN\",\"threadId\":\"\\\"\\\\/\\b\\t\\n\\f\\r\\u001b\\u0001\x7f"
              "\xE2\x80\xA8\xF0\x9F\x98\x80\"}");
    // A newline inside a text becomes a backslash and an n, which leaves the real newline free to
    // separate messages.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The explicit length keeps the zero byte; built from a plain literal, the string would end
    // after the a.
    EXPECT_EQ(written(command::CancelRun{std::string("a\0b", 3)}),
              R"({"type":"CANCEL_RUN","threadId":"a\u0000b"})");
}

TEST(IpcCommandWrite, PassesTheWritersErrorOn) {
    // The byte 0xFF cannot occur in UTF-8, so no JSON text is produced and the writer's message
    // comes back unchanged.
    const auto result = serialize_ipc_command(command::BrowserTabClosed{"\xFF"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "string is not valid UTF-8");
}

}  // namespace
}  // namespace tovrel::ipc
