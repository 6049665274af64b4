#pragma once
// The built-in browser tabs: the registry of the agent's tabs, the URL policy that keeps them
// away from the program's own relay and pages, the settings of a tab webview, and the script
// bridge that runs the agent's expressions in a tab's page. `Tabs` (browser/tabs.hpp) carries
// out the sidecar's requests with them on the framework's windows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/runtime.hpp"
#include "base/url.hpp"
#include "framework/framework.hpp"
#include "ipc/ipc.hpp"
#include "platform/random_bytes.hpp"
#include "platform/system_facts.hpp"

namespace tovrel::browser {

inline constexpr std::uint32_t kMaxTabs = 10;
inline constexpr std::string_view kLogTarget = "tovrel_lib::browser";
/// The target of the lines about the agent's requests and scripts: the program's own, where
/// they were written before this module carried them out and where log readers look for them.
inline constexpr std::string_view kRequestsLogTarget = "tovrel_lib";

// ---- registry ---------------------------------------------------------------------------------

struct TabRecord {
    std::string id;
    std::string url;
    std::string title;
    bool loading = true;
    bool headless = false;
    bool operator==(const TabRecord&) const = default;
};

struct TabError {
    enum class Kind : std::uint8_t { LimitReached, NotFound };
    Kind kind = Kind::NotFound;
    std::string tab_id;  // NotFound only
    std::string display() const;
    bool operator==(const TabError&) const = default;
};

struct TabSummary {
    std::string id;
    std::string url;
    std::string title;
    bool active = false;
    std::string status;
    std::uint64_t index = 0;
    bool operator==(const TabSummary&) const = default;
};

/// The bookkeeping of the open tabs. It holds no window: windows are found by label. Callers
/// hold the registry's lock for each call.
class TabRegistry {
  public:
    std::expected<TabRecord, TabError> insert(std::string url, bool activate, bool headless);
    /// The new active tab when the removed one was active and another is left.
    std::expected<std::optional<std::string>, TabError> remove(const std::string& id);
    /// Takes back a tab whose window could not be built, and gives the active tab back to the
    /// one that was active before: the window shown is still that one's. The id stays used.
    void roll_back(const std::string& id, const std::optional<std::string>& previous_active);
    std::expected<void, TabError> activate(const std::string& id);
    /// Whether the tab's window is to be visible: only the active tab's, never a headless one.
    bool should_show(const std::string& id) const;
    std::expected<void, TabError> update_page(const std::string& id, std::string url,
                                              std::string title, bool loading);
    /// Empties the registry and gives the ids in creation order; ids go on from where they were.
    std::vector<std::string> drain();
    std::vector<TabSummary> summarize_tabs() const;

    const std::optional<std::string>& active_id() const { return active_id_; }
    std::optional<TabRecord> record(const std::string& id) const;

  private:
    std::vector<std::string> order_;
    std::optional<std::string> active_id_;
    std::unordered_map<std::string, TabRecord> tabs_;
    std::atomic<std::uint32_t> next_id_{1};
};

/// The window label of a tab.
std::string tab_window_label(std::string_view tab_id);

// ---- replies ----------------------------------------------------------------------------------

/// The value text of a script (none when it has no JSON form), or a failure.
using EvalOutcome = std::expected<std::optional<std::string>, std::string>;

/// The 16 characters most successful commands answer with.
inline constexpr std::string_view kSuccessResult = R"({"success":true})";
inline constexpr std::string_view kScreenshotUnsupported = "Screenshot capture not yet implemented";

ipc::IpcCommand eval_result_command(std::string request_id, std::string tab_id,
                                    EvalOutcome outcome);
/// The JSON array of the tab summaries, compact, keys in their fixed order.
std::string tab_summaries_json(const std::vector<TabSummary>& summaries);
ipc::IpcCommand tab_summaries_reply(const TabRegistry& registry, std::string request_id);
/// `url` is the text the request sent, not its parsed form.
ipc::IpcCommand tab_created_command(const TabRegistry& registry, std::string request_id,
                                    std::string tab_id, std::string url);
ipc::IpcCommand screenshot_unsupported_reply(std::string request_id, std::string tab_id);

// ---- URL policy -------------------------------------------------------------------------------

struct TabUrlPolicy {
    std::vector<std::uint16_t> relay_ports;
    /// IPv4-mapped IPv6 addresses are held as IPv4.
    std::vector<platform::IpAddress> machine_addresses;
    std::vector<std::string> host_aliases;
    std::optional<url::Url> app_url;
};

/// Gathers the machine's addresses and host name from `facts`.
TabUrlPolicy build_tab_policy(const platform::SystemFacts& facts,
                              std::vector<std::uint16_t> relay_ports,
                              std::optional<url::Url> app_url);
/// A failed address listing is logged and leaves the policy without machine addresses.
TabUrlPolicy new_tab_policy(
    std::vector<std::uint16_t> relay_ports,
    const std::expected<std::vector<platform::IpAddress>, std::string>& addresses,
    const std::optional<std::string>& host_name, std::optional<url::Url> app_url);
std::vector<std::string> host_name_aliases(std::string_view host_name);
/// The configured frontend location when it is a URL.
std::optional<url::Url> app_own_url(std::string_view frontend_location);

/// The parsed URL a tab may open, or the sentence that refuses it.
std::expected<url::Url, std::string> tab_url_policy(std::string_view text,
                                                    const TabUrlPolicy& policy);
/// What the agent asks a tab to open, beyond `tab_url_policy`: a name on a relay port that
/// resolves to a loopback, unspecified or own address is refused like those addresses. Only
/// names on relay ports are looked up; a name that does not resolve passes (its connections
/// are judged again when they are made).
std::expected<void, std::string> refuse_names_of_this_machine(const url::Url& u,
                                                              const TabUrlPolicy& policy,
                                                              const platform::SystemFacts& facts);
/// The test for every connection a tab's network session opens, by the address a name resolved
/// to: none reaches a relay port on a loopback, unspecified or own address.
bool allow_tab_connection(const TabUrlPolicy& policy, const platform::IpAddress& address,
                          std::uint16_t port);
/// The test for navigations a page starts: frames' own documents (about:srcdoc, data:, blob:)
/// pass, everything else as `tab_url_policy` decides.
bool allow_tab_navigation(std::string_view text, const TabUrlPolicy& policy);
/// The tab webview's navigation handler: a refusal is logged and cancels the navigation.
bool on_tab_navigation(const TabUrlPolicy& policy, const std::string& url);
framework::NewWindowResponse deny_tab_popup(const std::string& url);
/// False for a requested download (logged); true for a finished one.
bool refuse_tab_download(const framework::DownloadEvent& event);

// ---- tab webviews -----------------------------------------------------------------------------

inline constexpr std::string_view kTabWindowTitle = "Tovrel Browser";
inline constexpr std::string_view kTabBrowserArgs = "--disable-features=msWebOOUI,msPdfOOUI";

/// The folder shared by every tab: a sibling of the app's local data folder, named after it
/// with ".browser-tabs" added, so that tabs never share the side panel's cookies or storage.
std::filesystem::path tab_data_directory(const std::filesystem::path& app_local_data_dir);

/// Gives the policy a navigation is judged by; asked afresh for every navigation, so that relay
/// ports that changed after the tab was opened are the ones refused. None (the program is
/// ending) refuses every navigation.
using TabPolicySource = std::function<std::optional<TabUrlPolicy>()>;

/// Adds the tab settings to a description that already holds the label, start URL, title, size,
/// visibility and page-load handler, and builds the window.
std::expected<framework::WebviewWindow, std::string> configure_tab_webview(
    const framework::AppHandle& app, framework::WebviewWindowDescription description,
    const std::filesystem::path& data_directory, TabPolicySource policy, bool incognito);

/// The page scripts every tab document runs first, in this order.
std::string_view eval_runtime_script();
std::string_view content_script();

// ---- script evaluation bridge ------------------------------------------------------------------

inline constexpr std::chrono::seconds kScriptLimit{90};
inline constexpr std::chrono::seconds kEvalReplyLimit{5};
inline constexpr std::chrono::milliseconds kPollInterval{100};

std::string begin_script(std::string_view key, std::string_view script);
std::string read_script(std::string_view key);
std::string forget_script(std::string_view key);

/// The doc the page reported (none when the begin got no reply), or the failure sentence.
std::expected<std::optional<std::string>, std::string> parse_begin_result(
    const std::optional<std::string>& reply);

struct ScriptReadState {
    enum class Kind : std::uint8_t { Pending, Done, Error, Missing, Unreadable, NoReply };
    Kind kind = Kind::NoReply;
    std::optional<std::string> doc;
    std::optional<std::string> value;  // Done
    std::string text;                  // Error: the page's error; Unreadable: the raw reply
};
ScriptReadState parse_read_result(std::string_view reply);

struct ScriptVerdict {
    enum class Kind : std::uint8_t { Finished, Failed, KeepWaiting };
    Kind kind = Kind::KeepWaiting;
    std::optional<std::string> value;  // Finished
    std::string error;                 // Failed
};
ScriptVerdict judge_script_state(const ScriptReadState& state, bool doc_matches,
                                 std::int64_t elapsed_seconds);

/// One evaluation in a tab: the reply text, no reply in time, or no window for the tab.
struct TabEvalReply {
    enum class Kind : std::uint8_t { Reply, NoReply, TabMissing };
    Kind kind = Kind::NoReply;
    std::string text;
};

/// How a script task reaches its tab and its time.
struct TabScriptEnv {
    runtime::Clock* clock = nullptr;
    platform::RandomBytes* random = nullptr;
    /// Evaluates a snippet in the tab and waits for its reply until the deadline on `clock`.
    std::function<TabEvalReply(const std::string& snippet, runtime::SteadyTime deadline)> eval;
    /// Hands a snippet to the tab without waiting; false when the tab has no window.
    std::function<bool(const std::string& snippet)> eval_detached;
};

/// Runs one agent script in a tab to its end and gives the one answer to send.
ipc::IpcCommand run_tab_script(std::string request_id, std::string tab_id,
                               const std::string& script, const TabScriptEnv& env);

/// A text in JSON string form, as a failure sentence quotes a page's raw reply.
std::string debug_quoted(std::string_view text);

}  // namespace tovrel::browser
