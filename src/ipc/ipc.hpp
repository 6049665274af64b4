#pragma once
// The sidecar's line protocol: events it writes on its standard output (`IpcEvent`) and
// commands the shell writes to its standard input (`IpcCommand`), one compact JSON object per
// line in each direction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrel::ipc {

/// The relay session secret. It has no printed form but "SessionSecret(<redacted>)"; code that
/// needs the text asks for it by name.
class SessionSecret {
  public:
    explicit SessionSecret(std::string text) : text_(std::move(text)) {}
    const std::string& expose_secret() const { return text_; }
    bool operator==(const SessionSecret&) const = default;

  private:
    std::string text_;
};
std::string log_debug(const SessionSecret&);
std::string log_display(const SessionSecret&);

namespace event {

struct Ready {
    std::uint16_t port;
    std::uint16_t https_port;
    std::optional<std::string> data_dir;
    std::optional<SessionSecret> relay_session_secret;
};
struct Status {
    bool is_running;
    bool extension_connected;
    std::uint32_t client_count;
    bool https_enabled;
    std::optional<std::uint16_t> https_port;
    std::optional<std::string> cert_fingerprint;
};
struct SyncStatus {
    std::optional<std::string> extension_build;
    std::uint64_t last_sync_timestamp;
    std::uint32_t threads_count;
    std::uint32_t skills_count;
    std::uint32_t attachments_count;
    bool has_settings;
    bool has_ui_assets;
    bool has_agent_bundle;
    std::optional<std::string> ui_assets_version;
    std::optional<std::string> agent_bundle_version;
    bool operator==(const SyncStatus&) const = default;
};
struct Stopped {};
struct Error {
    std::string error;
};
struct VoiceTranscription {
    std::string text;
    float confidence = 0.0f;
};
struct WindowControl {
    std::string action;
};
struct McpServers {
    std::vector<nlohmann::json> servers;
};
struct McpAllServersStopped {};
struct BrowserCreateTab {
    std::string request_id;
    std::string url;
    bool active;
    bool incognito;
    bool headless = false;
};
struct BrowserCloseTab {
    std::string request_id;
    std::string tab_id;
};
struct BrowserNavigate {
    std::string request_id;
    std::string tab_id;
    std::string url;
};
struct BrowserGoBack {
    std::string request_id;
    std::string tab_id;
};
struct BrowserGoForward {
    std::string request_id;
    std::string tab_id;
};
struct BrowserReload {
    std::string request_id;
    std::string tab_id;
};
struct BrowserEvalScript {
    std::string request_id;
    std::string tab_id;
    std::string script;
};
struct BrowserCaptureScreenshot {
    std::string request_id;
    std::string tab_id;
};
struct BrowserActivateTab {
    std::string request_id;
    std::string tab_id;
};
struct BrowserGetTabs {
    std::string request_id;
};
struct NotifyUser {
    std::string title;
    std::string body;
    std::optional<std::string> thread_id;
};
struct ComputerUseAction {
    std::string request_id;
    nlohmann::json action;  // decoded later into a desktop action
};
struct ComputerUseSession {
    bool active;
    std::optional<std::string> thread_id;
    std::optional<std::string> primary_color;
};
struct Unknown {};

}  // namespace event

/// A message from the sidecar. The alternatives stand in their wire order: the index of an
/// alternative is its variant number.
using IpcEvent =
    std::variant<event::Ready, event::Status, event::SyncStatus, event::Stopped, event::Error,
                 event::VoiceTranscription, event::WindowControl, event::McpServers,
                 event::McpAllServersStopped, event::BrowserCreateTab, event::BrowserCloseTab,
                 event::BrowserNavigate, event::BrowserGoBack, event::BrowserGoForward,
                 event::BrowserReload, event::BrowserEvalScript, event::BrowserCaptureScreenshot,
                 event::BrowserActivateTab, event::BrowserGetTabs, event::NotifyUser,
                 event::ComputerUseAction, event::ComputerUseSession, event::Unknown>;

/// The variant number (0..22) of a "type" string; anything unknown is `Unknown` (22).
std::size_t ipc_event_tag(std::string_view type);

/// Decodes one trimmed, non-empty line. The error is the display text of the first fault.
std::expected<IpcEvent, std::string> parse_ipc_event(std::string_view line);

/// The debug text that event log lines carry; never shows the session secret, and shows the
/// MCP server list only by its number of entries (they often hold keys and tokens). Dictated
/// text, notification texts, scripts and desktop actions show as `length_text`, and URLs in
/// their `url::Url::log_form`.
std::string describe_ipc_event(const IpcEvent& event);

/// "<N chars>", N the Unicode scalar values of `text`: how a log line shows what a person
/// wrote or dictated.
std::string length_text(std::string_view text);

/// What the built-in browser tells the sidecar it can do.
struct BrowserCapabilities {
    bool supports_tab_groups = false;
    bool supports_cdp = false;
    bool supports_standalone_mode = false;
    bool supports_sidebar = false;
    bool has_side_panel = false;
    bool supports_screenshots = false;
    bool supports_scripting = false;
};

namespace command {

struct Stop {};
struct GetStatus {};
struct GetSyncStatus {};
struct SystemWake {};
struct ListMcpServers {};
struct StopAllMcpServers {};
struct BrowserRegister {
    std::string browser_id;
    BrowserCapabilities capabilities;
};
struct BrowserTabCreated {
    std::string request_id;
    std::string tab_id;
    std::string url;
    std::string title;
    bool active;
    std::uint64_t index;
};
struct BrowserEvalResult {
    std::string request_id;
    std::string tab_id;
    std::optional<std::string> result;
    std::optional<std::string> error;
};
struct BrowserScreenshotResult {
    std::string request_id;
    std::string tab_id;
    std::optional<std::string> data_url;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> error;
};
struct BrowserNavigationEvent {
    std::string tab_id;
    std::string url;
    std::string title;
    bool is_loading;
    /// Why a load failed; then `url` and `title` are those of the page the tab still shows.
    /// Written only when set.
    std::optional<std::string> error = std::nullopt;
};
struct BrowserTabClosed {
    std::string tab_id;
};
struct BrowserTabActivated {
    std::string tab_id;
};
struct ComputerUseResult {
    std::string request_id;
    std::optional<std::string> output;
    std::optional<std::string> error;
    std::optional<std::string> base64_image;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
};
struct CancelRun {
    std::optional<std::string> thread_id;
};

}  // namespace command

/// A message to the sidecar, alternatives in wire order.
using IpcCommand =
    std::variant<command::Stop, command::GetStatus, command::GetSyncStatus, command::SystemWake,
                 command::ListMcpServers, command::StopAllMcpServers, command::BrowserRegister,
                 command::BrowserTabCreated, command::BrowserEvalResult,
                 command::BrowserScreenshotResult, command::BrowserNavigationEvent,
                 command::BrowserTabClosed, command::BrowserTabActivated,
                 command::ComputerUseResult, command::CancelRun>;

/// The command's JSON text, without the line feed.
std::expected<std::string, std::string> serialize_ipc_command(const IpcCommand& command);

/// Decodes one line of the sidecar's output, cut by the reader of that output (without its line
/// feed). Every refusal is this module's and is logged here, showing only a redacted copy or a
/// length: a line that is not UTF-8 or does not decode. Blank lines are passed over silently.
std::optional<IpcEvent> read_ipc_line(std::string_view line);

/// Appends `chunk` to `carry` and reads every complete line in it with `read_ipc_line`, in
/// order; the text after the last line feed stays in `carry`. For callers that get the output
/// in arbitrary pieces; the sidecar's reader cuts lines itself.
std::vector<IpcEvent> parse_ipc_lines(std::string& carry, std::string_view chunk);

/// Replaces every string inside `value` by "<N chars>" (N counts Unicode scalars).
void redact_json_strings(nlohmann::json& value);

}  // namespace tovrel::ipc
