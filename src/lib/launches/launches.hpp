#pragma once
// Later launches of the program and the "tovrel://" links they and the link handler bring.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/framework.hpp"
#include "window/window.hpp"

// Only held by pointer here; the hub link parser is built without the shared state's modules.
namespace tovrel::lib {
struct AppState;
}  // namespace tovrel::lib

namespace tovrel::lib {

/// One thing a later launch asks for.
struct ShowWindow {
    bool operator==(const ShowWindow&) const = default;
};
struct ForwardHubLink {
    /// One whole argument that begins with "tovrel://".
    std::string link;
    bool operator==(const ForwardHubLink&) const = default;
};
struct UseInstalledVersion {
    bool operator==(const UseInstalledVersion&) const = default;
};
using LaunchAction = std::variant<ShowWindow, ForwardHubLink, UseInstalledVersion>;
/// "ShowWindow", "ForwardHubLink(\"...\")", "UseInstalledVersion".
std::string log_debug(const LaunchAction& action);
/// The actions between square brackets, separated by ", ".
std::string launch_actions_debug(const std::vector<LaunchAction>& actions);

inline constexpr std::string_view kUseInstalledVersionFlag = "--use-installed-version";
/// True when an argument after the program path is exactly "--use-installed-version".
bool has_use_installed_version_flag(const std::vector<std::string>& args);

/// `ShowWindow`, then one `ForwardHubLink` per argument after the program path whose first nine
/// bytes are "tovrel://", in order, then one `UseInstalledVersion` when any such argument is
/// exactly "--use-installed-version". Everything else is ignored.
std::vector<LaunchAction> launch_actions_from_args(const std::vector<std::string>& args);
/// Carries one action out; what goes wrong is logged.
void perform_launch_action(const framework::AppHandle& app, const LaunchAction& action);

// The framework's handlers of later launches, the shortcut and links.

/// The side-panel shortcut's handler.
void on_toggle_shortcut(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
                        framework::ShortcutState shortcut_state);
/// The handler of links opened through the "tovrel" scheme: the URLs of one opening. When any
/// of them is not an absolute URL the whole opening is dropped; of the others, those whose
/// serialisation begins with "tovrel://" go to `handle_deep_link`.
void on_deep_link_event(const framework::AppHandle& app, const std::vector<std::string>& urls);
/// The single-instance callback: a later launch's arguments (program path first) and folder.
void on_second_instance(framework::AppHandle& app, framework::SecondLaunch launch);

// Hub install links.

inline constexpr std::string_view kLinkPrefix = "tovrel://";

/// The value of the first "name=" piece of a query, "+" and "%XX" decoded; the raw value when
/// the decoded bytes are not UTF-8.
std::optional<std::string> parse_hub_install_name(std::string_view query);
/// The request a link asks for, or none when it is not "tovrel://hub/install/<id>[...]".
std::optional<window::HubInstallRequest> parse_hub_install_link(std::string_view link);
/// Checks a link, brings the side panel up, records the request and delivers it when the page
/// is ready. Nothing is installed here: the page decides.
void handle_deep_link(const framework::AppHandle& app, std::string_view link);

}  // namespace tovrel::lib
