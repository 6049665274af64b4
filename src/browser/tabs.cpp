#include <fmt/format.h>

#include "base/log.hpp"
#include "browser/browser.hpp"

namespace tovrel::browser {

namespace {
constexpr std::string_view kLogTarget = "tovrel_lib::browser";
}  // namespace

std::vector<std::string> TabRegistry::drain() {
    std::vector<std::string> ids;
    ids.reserve(order.size());
    for (auto id : order) ids.push_back(std::to_string(id));
    tabs.clear();
    order.clear();
    active.reset();
    return ids;
}

std::string tab_window_label(std::string_view tab_id) {
    return fmt::format("browser_tab_{}", tab_id);
}

std::optional<std::vector<ipc::IpcCommand>> decline_tab_request(const ipc::IpcEvent& event) {
    using namespace ipc::event;
    const std::string error(kTabsUnavailable);
    return std::visit(
        [&]<class E>(const E& e) -> std::optional<std::vector<ipc::IpcCommand>> {
            if constexpr (std::is_same_v<E, BrowserCaptureScreenshot>) {
                ipc::command::BrowserScreenshotResult answer;
                answer.request_id = e.request_id;
                answer.tab_id = e.tab_id;
                answer.error = error;
                return std::vector<ipc::IpcCommand>{std::move(answer)};
            } else if constexpr (std::is_same_v<E, BrowserCreateTab> ||
                                 std::is_same_v<E, BrowserCloseTab> ||
                                 std::is_same_v<E, BrowserNavigate> ||
                                 std::is_same_v<E, BrowserGoBack> ||
                                 std::is_same_v<E, BrowserGoForward> ||
                                 std::is_same_v<E, BrowserReload> ||
                                 std::is_same_v<E, BrowserActivateTab> ||
                                 std::is_same_v<E, BrowserGetTabs>) {
                // These answers carry no error member; an answer would claim a tab that does
                // not exist, so none is sent.
                LOG_WARN(kLogTarget, fmt::format("Declining a browser tab request: {}", error),
                         log::display("request_id", e.request_id));
                return std::vector<ipc::IpcCommand>{};
            } else {
                return std::nullopt;
            }
        },
        event);
}

ipc::IpcCommand run_tab_script(std::string request_id, std::string tab_id,
                               const std::string& script) {
    (void)script;
    LOG_WARN(kLogTarget, fmt::format("Built-in browser script failed: {}", kTabsUnavailable));
    return ipc::command::BrowserEvalResult{std::move(request_id), std::move(tab_id), std::nullopt,
                                           std::string(kTabsUnavailable)};
}

}  // namespace tovrel::browser
