/*
 * Gives a tab's window its data directory, page scripts and guards, then has the framework create
 * it. The caller brings the label, URL, size and load handler; configure_tab_webview sets the rest
 * and overwrites whatever the description held there. Both guards ask the policy source again at
 * each check and refuse when it yields none.
 */
#include <fmt/format.h>

#include "base/log.hpp"
#include "browser/browser.hpp"
#include "browser/page_scripts.hpp"

namespace tovrel::browser {

// The data of the tabs goes beside the app's own directory, not inside it: /data/app gives
// /data/app.browser-tabs.
std::filesystem::path tab_data_directory(const std::filesystem::path& app_local_data_dir) {
    std::filesystem::path base = app_local_data_dir;
    // "a/b/" names the folder b as well.
    if (!base.has_filename() && base.has_parent_path()) base = base.parent_path();
    std::string name = base.filename().string() + ".browser-tabs";
    return base.parent_path() / name;
}

std::string_view eval_runtime_script() {
    return page_scripts::eval_runtime_js;
}
std::string_view content_script() {
    return page_scripts::content_script_js;
}

std::expected<framework::WebviewWindow, std::string> configure_tab_webview(
    const framework::AppHandle& app, framework::WebviewWindowDescription description,
    const std::filesystem::path& data_directory, TabPolicySource policy, bool incognito) {
    description.data_directory = data_directory;
    description.incognito = incognito;
    description.additional_browser_args = std::string(kTabBrowserArgs);
    description.initialization_scripts = {{std::string(eval_runtime_script()), true},
                                          {std::string(content_script()), true}};
    // Captures a copy of the policy source, because the connection guard below still needs it and
    // takes the original by move.
    description.on_navigation = [policy](const std::string& url) {
        const auto current = policy();
        if (!current) {
            LOG_WARN(kLogTarget,
                     fmt::format("Blocked a built-in browser navigation: {}", url::log_text(url)));
            return false;
        }
        return on_tab_navigation(*current, url);
    };
    // The navigation guard sees URLs; this sees where each connection really goes, so names
    // that resolve to this machine, rebinding and every subresource are judged as well.
    description.connection_guard = [policy = std::move(policy)](const platform::IpAddress& address,
                                                                std::uint16_t port) {
        // Without a policy the connection is refused before an address is looked at, just as a
        // navigation is.
        const auto current = policy();
        return current && allow_tab_connection(*current, address, port);
    };
    description.app_pages = false;
    description.on_new_window = deny_tab_popup;
    description.on_download = [](const framework::WebviewWindow&,
                                 const framework::DownloadEvent& event) {
        return refuse_tab_download(event);
    };
    // Pages from anywhere never reach the program's commands.
    description.command_bridge = false;
    // Set here and not left to the caller, like the other limits above, so each tab window gets
    // them whatever description came in.
    description.guard_every_frame = true;
    description.web_process_sandbox = true;
    return app.create_webview_window(std::move(description));
}

}  // namespace tovrel::browser
