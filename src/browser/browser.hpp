#pragma once
// The built-in browser tabs. The tabs' windows, policy and scripts come with their own work;
// the registry that `AppState` holds is here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/ipc.hpp"

namespace tovrel::browser {

struct Tab {
    std::string label;
    std::string url;
    std::string title;
};

/// The open tabs by id, their order in the strip and the active one.
struct TabRegistry {
    std::map<std::uint64_t, Tab> tabs;
    std::vector<std::uint64_t> order;
    std::optional<std::uint64_t> active;
    std::uint64_t next_tab_id = 1;

    /// Empties the registry and gives the tab ids, as texts, in strip order. The next id is
    /// kept, so later tabs get new ids.
    std::vector<std::string> drain();
};

/// The window label of a tab.
std::string tab_window_label(std::string_view tab_id);

/// Why every tab request is declined: the tabs come with their own work.
inline constexpr std::string_view kTabsUnavailable =
    "built-in browser tabs are not available in this build of Tovrel yet";

/// The answers to one of the nine tab requests (BROWSER_CREATE_TAB ... BROWSER_GET_TABS);
/// nothing for every other event. Every request is declined: with an error where the answer
/// has room for one, otherwise with no answer and a WARN line.
std::optional<std::vector<ipc::IpcCommand>> decline_tab_request(const ipc::IpcEvent& event);

/// The answer to BROWSER_EVAL_SCRIPT: the script is not run, and the error says why.
ipc::IpcCommand run_tab_script(std::string request_id, std::string tab_id,
                               const std::string& script);

}  // namespace tovrel::browser
