/*
 * Writes an IPC command as one JSON object whose first member is its type. serialize_ipc_command
 * takes the type name from a table by the variant's index, then lets std::visit pick the
 * write_members overload that adds the command's own members through a CommandWriter. The writer's
 * methods return the writer, so members come out in the order of the chained calls. A failure of
 * the JSON writer surfaces at finish(), as its display text.
 */
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/json.hpp"
#include "ipc/ipc.hpp"

namespace tovrel::ipc {

namespace {

// What an absent optional member becomes: results answer a request and always name every
// member, the other commands leave the member out.
enum class Absent : bool { Null, Omitted };

// Holds an open JSON object from construction to finish(); members may be added only in between.
class CommandWriter {
  public:
    explicit CommandWriter(std::string_view type) {
        writer_.begin_object().key("type").string(type);
    }

    CommandWriter& text(std::string_view name, std::string_view value) {
        writer_.key(name).string(value);
        return *this;
    }
    CommandWriter& boolean(std::string_view name, bool value) {
        writer_.key(name).boolean(value);
        return *this;
    }
    template <class T>
    CommandWriter& number(std::string_view name, T value) {
        writer_.key(name).number(value);
        return *this;
    }
    // With Absent::Null a missing value still gives the member, as null; with Omitted neither key
    // nor value is written. The key must not be written before this choice, or it would stand
    // without a value.
    CommandWriter& text(std::string_view name, const std::optional<std::string>& value,
                        Absent absent) {
        if (value) return text(name, *value);
        if (absent == Absent::Null) writer_.key(name).null();
        return *this;
    }
    CommandWriter& number(std::string_view name, const std::optional<std::uint32_t>& value,
                          Absent absent) {
        if (value) return number(name, *value);
        if (absent == Absent::Null) writer_.key(name).null();
        return *this;
    }
    // Opens a nested object under `name`; the boolean() calls land in it until end_object()
    // returns to the command's own level.
    CommandWriter& capabilities(std::string_view name, const BrowserCapabilities& c) {
        writer_.key(name).begin_object();
        boolean("supportsTabGroups", c.supports_tab_groups);
        boolean("supportsCDP", c.supports_cdp);
        boolean("supportsStandaloneMode", c.supports_standalone_mode);
        boolean("supportsSidebar", c.supports_sidebar);
        boolean("hasSidePanel", c.has_side_panel);
        boolean("supportsScreenshots", c.supports_screenshots);
        boolean("supportsScripting", c.supports_scripting);
        writer_.end_object();
        return *this;
    }

    // Closes the object that the constructor opened and moves the writer out to get its text, so
    // it may be called once, as the last step.
    std::expected<std::string, std::string> finish() {
        auto text = std::move(writer_.end_object()).finish();
        if (!text) return std::unexpected(text.error().display());
        return std::move(*text);
    }

  private:
    // A large text member reserves its own room when it is written.
    json::Writer writer_;
};

// In the order of the variants.
constexpr std::array<std::string_view, 15> kCommandTypes = {"STOP",
                                                            "GET_STATUS",
                                                            "GET_SYNC_STATUS",
                                                            "SYSTEM_WAKE",
                                                            "LIST_MCP_SERVERS",
                                                            "STOP_ALL_MCP_SERVERS",
                                                            "BROWSER_REGISTER",
                                                            "BROWSER_TAB_CREATED",
                                                            "BROWSER_EVAL_RESULT",
                                                            "BROWSER_SCREENSHOT_RESULT",
                                                            "BROWSER_NAVIGATION_EVENT",
                                                            "BROWSER_TAB_CLOSED",
                                                            "BROWSER_TAB_ACTIVATED",
                                                            "COMPUTER_USE_RESULT",
                                                            "CANCEL_RUN"};
// Compares the counts only: a name put in the wrong place still compiles and would label a command
// with another one's type.
static_assert(std::variant_size_v<IpcCommand> == kCommandTypes.size());

// The commands without members write nothing after their type.
template <class C>
requires std::is_empty_v<C>
void write_members(CommandWriter&, const C&) {}

void write_members(CommandWriter& w, const command::BrowserRegister& c) {
    w.text("browserId", c.browser_id).capabilities("capabilities", c.capabilities);
}
void write_members(CommandWriter& w, const command::BrowserTabCreated& c) {
    w.text("requestId", c.request_id)
        .text("tabId", c.tab_id)
        .text("url", c.url)
        .text("title", c.title)
        .boolean("active", c.active)
        .number("index", c.index);
}
void write_members(CommandWriter& w, const command::BrowserEvalResult& c) {
    w.text("requestId", c.request_id)
        .text("tabId", c.tab_id)
        .text("result", c.result, Absent::Null)
        .text("error", c.error, Absent::Null);
}
// A result holding just an error still names dataUrl, width and height, each as null.
void write_members(CommandWriter& w, const command::BrowserScreenshotResult& c) {
    w.text("requestId", c.request_id)
        .text("tabId", c.tab_id)
        .text("dataUrl", c.data_url, Absent::Null)
        .number("width", c.width, Absent::Null)
        .number("height", c.height, Absent::Null)
        .text("error", c.error, Absent::Null);
}
void write_members(CommandWriter& w, const command::BrowserNavigationEvent& c) {
    w.text("tabId", c.tab_id)
        .text("url", c.url)
        .text("title", c.title)
        .boolean("isLoading", c.is_loading);
    // Without an error the member is left out, not written as null as in the results above.
    if (c.error) w.text("error", *c.error);
}
void write_members(CommandWriter& w, const command::BrowserTabClosed& c) {
    w.text("tabId", c.tab_id);
}
void write_members(CommandWriter& w, const command::BrowserTabActivated& c) {
    w.text("tabId", c.tab_id);
}
// Here absent members leave no trace: a result with just an output gives type, requestId and
// output, and no null.
void write_members(CommandWriter& w, const command::ComputerUseResult& c) {
    w.text("requestId", c.request_id)
        .text("output", c.output, Absent::Omitted)
        .text("error", c.error, Absent::Omitted)
        .text("base64Image", c.base64_image, Absent::Omitted)
        .number("width", c.width, Absent::Omitted)
        .number("height", c.height, Absent::Omitted);
}
void write_members(CommandWriter& w, const command::CancelRun& c) {
    w.text("threadId", c.thread_id, Absent::Omitted);
}

}  // namespace

std::expected<std::string, std::string> serialize_ipc_command(const IpcCommand& command) {
    CommandWriter writer(kCommandTypes[command.index()]);
    // A new command with members needs its own write_members, since the overload for empty
    // commands does not accept it and the build stops here. A CancelRun without a thread id adds
    // nothing, which leaves {"type":"CANCEL_RUN"}.
    std::visit([&](const auto& c) { write_members(writer, c); }, command);
    return writer.finish();
}

}  // namespace tovrel::ipc
