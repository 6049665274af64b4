#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "ipc/ipc.hpp"

namespace tovrel::ipc {

namespace {

// What an absent optional member becomes: results answer a request and always name every
// member, the other commands leave the member out.
enum class Absent : bool { Null, Omitted };

class CommandWriter {
  public:
    CommandWriter(std::string_view type, std::size_t reserve) : writer_({}, reserve) {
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
    CommandWriter& capabilities(std::string_view name, const BrowserCapabilities& c) {
        writer_.key(name)
            .begin_object()
            .key("supportsTabGroups")
            .boolean(c.supports_tab_groups)
            .key("supportsCDP")
            .boolean(c.supports_cdp)
            .key("supportsStandaloneMode")
            .boolean(c.supports_standalone_mode)
            .key("supportsSidebar")
            .boolean(c.supports_sidebar)
            .key("hasSidePanel")
            .boolean(c.has_side_panel)
            .key("supportsScreenshots")
            .boolean(c.supports_screenshots)
            .key("supportsScripting")
            .boolean(c.supports_scripting)
            .end_object();
        return *this;
    }

    std::expected<std::string, std::string> finish() {
        auto text = std::move(writer_.end_object()).finish();
        if (!text) return std::unexpected(text.error().display());
        return std::move(*text);
    }

  private:
    json::Writer writer_;
};

constexpr std::size_t kSmall = 96;

std::size_t size_of(const std::optional<std::string>& text) {
    return text ? text->size() : 0;
}

std::expected<std::string, std::string> write(const command::Stop&) {
    return CommandWriter("STOP", kSmall).finish();
}
std::expected<std::string, std::string> write(const command::GetStatus&) {
    return CommandWriter("GET_STATUS", kSmall).finish();
}
std::expected<std::string, std::string> write(const command::GetSyncStatus&) {
    return CommandWriter("GET_SYNC_STATUS", kSmall).finish();
}
std::expected<std::string, std::string> write(const command::SystemWake&) {
    return CommandWriter("SYSTEM_WAKE", kSmall).finish();
}
std::expected<std::string, std::string> write(const command::ListMcpServers&) {
    return CommandWriter("LIST_MCP_SERVERS", kSmall).finish();
}
std::expected<std::string, std::string> write(const command::StopAllMcpServers&) {
    return CommandWriter("STOP_ALL_MCP_SERVERS", kSmall).finish();
}
std::expected<std::string, std::string> write(const command::BrowserRegister& c) {
    return CommandWriter("BROWSER_REGISTER", 256 + c.browser_id.size())
        .text("browserId", c.browser_id)
        .capabilities("capabilities", c.capabilities)
        .finish();
}
std::expected<std::string, std::string> write(const command::BrowserTabCreated& c) {
    return CommandWriter("BROWSER_TAB_CREATED", kSmall + c.request_id.size() + c.tab_id.size() +
                                                    c.url.size() + c.title.size())
        .text("requestId", c.request_id)
        .text("tabId", c.tab_id)
        .text("url", c.url)
        .text("title", c.title)
        .boolean("active", c.active)
        .number("index", c.index)
        .finish();
}
std::expected<std::string, std::string> write(const command::BrowserEvalResult& c) {
    return CommandWriter("BROWSER_EVAL_RESULT", kSmall + c.request_id.size() + c.tab_id.size() +
                                                    size_of(c.result) + size_of(c.error))
        .text("requestId", c.request_id)
        .text("tabId", c.tab_id)
        .text("result", c.result, Absent::Null)
        .text("error", c.error, Absent::Null)
        .finish();
}
std::expected<std::string, std::string> write(const command::BrowserScreenshotResult& c) {
    return CommandWriter("BROWSER_SCREENSHOT_RESULT", kSmall * 2 + c.request_id.size() +
                                                          c.tab_id.size() + size_of(c.data_url) +
                                                          size_of(c.error))
        .text("requestId", c.request_id)
        .text("tabId", c.tab_id)
        .text("dataUrl", c.data_url, Absent::Null)
        .number("width", c.width, Absent::Null)
        .number("height", c.height, Absent::Null)
        .text("error", c.error, Absent::Null)
        .finish();
}
std::expected<std::string, std::string> write(const command::BrowserNavigationEvent& c) {
    return CommandWriter("BROWSER_NAVIGATION_EVENT",
                         kSmall + c.tab_id.size() + c.url.size() + c.title.size())
        .text("tabId", c.tab_id)
        .text("url", c.url)
        .text("title", c.title)
        .boolean("isLoading", c.is_loading)
        .finish();
}
std::expected<std::string, std::string> write(const command::BrowserTabClosed& c) {
    return CommandWriter("BROWSER_TAB_CLOSED", kSmall + c.tab_id.size())
        .text("tabId", c.tab_id)
        .finish();
}
std::expected<std::string, std::string> write(const command::BrowserTabActivated& c) {
    return CommandWriter("BROWSER_TAB_ACTIVATED", kSmall + c.tab_id.size())
        .text("tabId", c.tab_id)
        .finish();
}
std::expected<std::string, std::string> write(const command::ComputerUseResult& c) {
    return CommandWriter("COMPUTER_USE_RESULT", kSmall * 2 + c.request_id.size() +
                                                    size_of(c.output) + size_of(c.error) +
                                                    size_of(c.base64_image))
        .text("requestId", c.request_id)
        .text("output", c.output, Absent::Omitted)
        .text("error", c.error, Absent::Omitted)
        .text("base64Image", c.base64_image, Absent::Omitted)
        .number("width", c.width, Absent::Omitted)
        .number("height", c.height, Absent::Omitted)
        .finish();
}
std::expected<std::string, std::string> write(const command::CancelRun& c) {
    return CommandWriter("CANCEL_RUN", kSmall + size_of(c.thread_id))
        .text("threadId", c.thread_id, Absent::Omitted)
        .finish();
}

}  // namespace

std::expected<std::string, std::string> serialize_ipc_command(const IpcCommand& command) {
    return std::visit([](const auto& c) { return write(c); }, command);
}

}  // namespace tovrel::ipc
