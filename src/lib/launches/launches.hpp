#pragma once
// Later launches of the program and the "tovrel://" links they and the link handler bring.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/framework.hpp"
#include "window/window.hpp"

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

/// `ShowWindow`, then one `ForwardHubLink` per argument after the program path whose first nine
/// bytes are "tovrel://", in order, then one `UseInstalledVersion` when any such argument is
/// exactly "--use-installed-version". Everything else is ignored.
std::vector<LaunchAction> launch_actions_from_args(const std::vector<std::string>& args);
/// Carries one action out; what goes wrong is logged.
void perform_launch_action(const framework::AppHandle& app, const LaunchAction& action);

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
